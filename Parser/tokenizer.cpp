// The tokenizer: source input (strings, streams, the terminal), source decoding (byte-order
// mark, coding declarations, UTF-8 checks, other encodings through a reader) and token
// recognition with the indentation tokens.
#include "tokenizer.hpp"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "services.hpp"
#include "zv_codecs.h"

namespace zv {

// The result is a byte count, at most max. For the bytes 61 C3 A9 and max 2, s[2] is a
// continuation byte, so cut moves to 1 and the split character is left out whole.
size_t utf8_prefix(const char* s, size_t max) {
    size_t n = std::strlen(s);
    if (n <= max) return n;
    // Step back over continuation bytes so the cut falls before a lead byte.
    size_t cut = max;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

}  // namespace zv

namespace {

// Lies outside 0 to 255, so no source byte can be taken for it as long as characters pass through
// charmask.
constexpr int kEOF = -1;
constexpr int kBufSize = 1024;

// Where char is signed, a byte such as 0xC3 would come out negative, and the tests for c >= 128
// would miss it.
int charmask(char c) { return static_cast<unsigned char>(c); }

// calloc leaves the pointers null, the counters zero and the bottom of both indentation stacks at
// column 0. atbol starts at 1 so that the first line is measured for indentation too.
ZvTokenizerState* tok_new() {
    auto* tok = static_cast<ZvTokenizerState*>(std::calloc(1, sizeof(ZvTokenizerState)));
    if (!tok) return nullptr;
    tok->done = PARSE_OK;
    tok->tabsize = 8;
    tok->atbol = 1;
    tok->alterror = 1;
    tok->altwarning = 1;
    tok->alttabsize = 1;
    return tok;
}

// Uses the C allocator, so results are released with std::free, never with ZvObject_Free.
char* new_string(const char* s, size_t len) {
    char* r = static_cast<char*>(std::malloc(len + 1));
    if (r) {
        std::memcpy(r, s, len);
        r[len] = '\0';
    }
    return r;
}

// Returns the fixed spelling for the names every UTF-8 or Latin-1 alias maps to, else s.
const char* get_normal_name(const char* s) {
    // Holds 12 characters and the terminator, because the longest prefix compared below,
    // "iso-latin-1-", has 12. "Latin_1" becomes "latin-1" here and yields "iso-8859-1", while
    // "iso-8859-15" matches nothing and comes back as the same pointer.
    char buf[13];
    int i;
    for (i = 0; i < 12 && s[i]; ++i) {
        int c = std::tolower(static_cast<unsigned char>(s[i]));
        buf[i] = c == '_' ? '-' : static_cast<char>(c);
    }
    buf[i] = '\0';
    if (std::strcmp(buf, "utf-8") == 0 || std::strncmp(buf, "utf-8-", 6) == 0) return "utf-8";
    if (std::strcmp(buf, "latin-1") == 0 || std::strcmp(buf, "iso-8859-1") == 0 ||
        std::strcmp(buf, "iso-latin-1") == 0 || std::strncmp(buf, "latin-1-", 8) == 0 ||
        std::strncmp(buf, "iso-8859-1-", 11) == 0 || std::strncmp(buf, "iso-latin-1-", 12) == 0)
        return "iso-8859-1";
    return s;
}

// The normalised name declared in a comment line of size bytes, or NULL (C allocator).
char* get_coding_spec(const char* s, Zv_ssize_t size) {
    // The bound size - 6 leaves room for "coding" and one more byte. Only blanks may precede the
    // '#'; a line with code before its comment declares nothing.
    Zv_ssize_t i = 0;
    for (; i < size - 6; ++i) {
        if (s[i] == '#') break;
        if (s[i] != ' ' && s[i] != '\t' && s[i] != '\014') return nullptr;
    }
    // The word may sit anywhere in the comment, even inside "fileencoding=". If no ':' or '='
    // follows, or no name after that, the scan goes on. "# coding: latin-1" matches at offset 2
    // and gives "iso-8859-1".
    for (; i < size - 6; ++i) {
        const char* t = s + i;
        if (std::strncmp(t, "coding", 6) != 0) continue;
        t += 6;
        if (t[0] != ':' && t[0] != '=') continue;
        do {
            ++t;
        } while (t[0] == ' ' || t[0] == '\t');
        const char* begin = t;
        while (std::isalnum(static_cast<unsigned char>(t[0])) || t[0] == '-' || t[0] == '_' ||
               t[0] == '.')
            ++t;
        if (begin < t) {
            char* r = new_string(begin, static_cast<size_t>(t - begin));
            if (!r) return nullptr;
            const char* q = get_normal_name(r);
            // A different pointer means a fixed spelling was chosen; it is a literal, so it is
            // copied to give the caller something to free.
            if (q != r) {
                std::free(r);
                r = new_string(q, std::strlen(q));
            }
            return r;
        }
    }
    return nullptr;
}

using SetReadline = int (*)(ZvTokenizerState*, const char*);
using GetChar = int (*)(ZvTokenizerState*);
using UngetChar = void (*)(int, ZvTokenizerState*);

// 1 when the line holds no declaration or an acceptable one, 0 with SyntaxError set.
int check_coding_spec(const char* line, Zv_ssize_t size, ZvTokenizerState* tok,
                      SetReadline set_readline) {
    // After a backslash continuation a '#' need not start a comment line, so such a line is not
    // searched.
    if (tok->cont_line) return 1;
    char* cs = get_coding_spec(line, size);
    if (!cs) return 1;
    // Set for any declaration found, so that a later line is no longer searched.
    tok->read_coding_spec = 1;
    // The first source to name an encoding wins. UTF-8 needs no conversion; another name is
    // adopted only if set_readline accepts it, and state 2 then sends later stream reads through
    // the decoder. tok takes ownership of cs.
    if (tok->encoding == nullptr) {
        if (std::strcmp(cs, "utf-8") == 0 || set_readline(tok, cs)) {
            if (std::strcmp(cs, "utf-8") != 0) tok->decoding_state = 2;
            tok->encoding = cs;
            return 1;
        }
        // A reader that could not be set up says why (an unknown encoding, say); keep that.
        if (!ZvErr_Occurred()) ZvErr_Format(ZvExc_SyntaxError, "encoding problem: %s", cs);
        std::free(cs);
        return 0;
    }
    // The encoding is already known from a byte-order mark or the caller, and the declaration must
    // agree. A UTF-8 mark followed by "# coding: latin-1" therefore fails with "encoding problem:
    // utf-8".
    if (std::strcmp(tok->encoding, cs) == 0) {
        std::free(cs);
        return 1;
    }
    std::free(cs);
    ZvErr_Format(ZvExc_SyntaxError, "encoding problem: %s", tok->encoding);
    return 0;
}

// The two function pointers let the same test serve a C stream and a string. It returns 0 only
// when memory runs out; an absent mark is a normal result.
int check_bom(GetChar get_char, UngetChar unget_char, ZvTokenizerState* tok) {
    int ch1 = get_char(tok);
    // Set before any return, so the loop in decoding_fgets moves on to plain reading and does not
    // test for a mark again.
    tok->decoding_state = 1;
    if (ch1 == kEOF) return 1;
    if (ch1 != 0xEF) {
        unget_char(ch1, tok);
        return 1;
    }
    int ch2 = get_char(tok);
    if (ch2 != 0xBB) {
        // The last character read goes back first, undoing the reads in reverse order. An end of
        // input among them is ignored by both unget functions.
        unget_char(ch2, tok);
        unget_char(ch1, tok);
        return 1;
    }
    int ch3 = get_char(tok);
    if (ch3 != 0xBF) {
        unget_char(ch3, tok);
        unget_char(ch2, tok);
        unget_char(ch1, tok);
        return 1;
    }
    // The three bytes EF BB BF stay consumed, so they never reach the token stream.
    std::free(tok->encoding);
    tok->encoding = new_string("utf-8", 5);
    if (!tok->encoding) return 0;
    return 1;
}

// Always returns null, so callers can return its result directly. Stream input owns its buffer and
// frees it; string input belongs to the caller, so only the pointer is cleared.
char* error_ret(ZvTokenizerState* tok) {
    tok->decoding_erred = 1;
    if (tok->fp) {
        // Nothing may point into the freed buffer, and reading must not start again.
        std::free(tok->buf);
        tok->cur = tok->inp = tok->end = tok->start = tok->line_start = nullptr;
        tok->done = PARSE_DECODE_ERROR;
    }
    tok->buf = nullptr;
    return nullptr;
}

// ---- Stream input through a decoding reader ------------------------------------------

void drop_held(ZvTokenizerState* tok) {
    // held_valid false means that a line must still be fetched. That differs from a valid line of
    // length 0, which means end of input.
    std::free(tok->held);
    tok->held = nullptr;
    tok->held_len = 0;
    tok->held_valid = false;
}

// A NUL byte would end the line early and the rest of it would be lost without a word.
char* null_byte_error(ZvTokenizerState* tok) {
    ZvErr_SetString(ZvExc_TypeError, "source code string cannot contain null bytes");
    return error_ret(tok);
}

ZvObject* translate_into_utf8(const char* str, size_t len, const char* enc);

// Reads one line (up to and including its '\n', or to the end of input) from the C stream,
// converts it from the declared encoding to UTF-8 and keeps it in held. 0 on failure.
int fetch_translated_line(ZvTokenizerState* tok) {
    // A full buffer without a line end is doubled and reading goes on. The first read takes at
    // most 1023 bytes; after growth to 2048 the room is 2048 - 1023 = 1025, including the
    // terminator.
    size_t cap = kBufSize, len = 0;
    char* raw = static_cast<char*>(std::malloc(cap));
    if (!raw) {
        ZvErr_NoMemory();
        return 0;
    }
    for (;;) {
        size_t room = cap - len, got = 0;
        if (!zv::universal_fgets(raw + len, static_cast<int>(room), tok->fp, &got)) break;
        len += got;
        if (raw[len - 1] == '\n' || got < room - 1) break;   // line end, or end of input
        char* grown = static_cast<char*>(std::realloc(raw, cap * 2));
        if (!grown) {
            std::free(raw);
            ZvErr_NoMemory();
            return 0;
        }
        raw = grown;
        cap *= 2;
    }
    // Tested on the raw bytes before conversion, so text in an encoding that uses zero bytes, such
    // as UTF-16, is refused.
    if (std::memchr(raw, '\0', len)) {
        std::free(raw);
        ZvErr_SetString(ZvExc_TypeError, "source code string cannot contain null bytes");
        return 0;
    }
    // Stays null at end of input; n is then 0 and held becomes a valid empty line, the end mark
    // that fp_readl and decoding_feof look for.
    ZvObject* utf8 = nullptr;
    if (len > 0) {
        utf8 = translate_into_utf8(raw, len, tok->encoding);
        std::free(raw);
        if (!utf8) return 0;
    } else {
        std::free(raw);
    }
    size_t n = utf8 ? static_cast<size_t>(ZvBytes_GET_SIZE(utf8)) : 0;
    char* copy = static_cast<char*>(std::malloc(n + 1));
    if (!copy) {
        Zv_XDECREF(utf8);
        ZvErr_NoMemory();
        return 0;
    }
    if (utf8) std::memcpy(copy, ZvBytes_AS_STRING(utf8), n);
    copy[n] = '\0';
    Zv_XDECREF(utf8);
    // The previous line is released only now that its replacement is complete.
    drop_held(tok);
    tok->held = copy;
    tok->held_len = n;
    tok->held_valid = true;
    return 1;
}

// Calls readline() of the reader and keeps its UTF-8 text in held. 0 on failure.
int fetch_reader_line(ZvTokenizerState* tok) {
    if (tok->translate_lines) return fetch_translated_line(tok);
    ZvObject* r = ZvObject_CallObject(tok->decoding_readline, nullptr);
    if (!r) return 0;
    // The exact type is required; a subclass of str is refused as well.
    if (Zv_TYPE(r) != &ZvUnicode_Type) {
        ZvErr_SetString(ZvExc_SyntaxError, "codec did not return a str object");
        Zv_DECREF(r);
        return 0;
    }
    Zv_ssize_t n = 0;
    const char* s = _ZvUnicode_AsStringAndSize(r, &n);
    if (!s) {
        Zv_DECREF(r);
        return 0;
    }
    // The callers find the line's end with strchr and strlen, so an embedded NUL has to be caught
    // while the true length is known.
    if (std::memchr(s, '\0', static_cast<size_t>(n))) {
        Zv_DECREF(r);
        ZvErr_SetString(ZvExc_TypeError, "source code string cannot contain null bytes");
        return 0;
    }
    char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (!copy) {
        Zv_DECREF(r);
        ZvErr_NoMemory();
        return 0;
    }
    // Copied while the reference to r is still held, so the text outlives the reader's object.
    std::memcpy(copy, s, static_cast<size_t>(n));
    copy[n] = '\0';
    Zv_DECREF(r);
    drop_held(tok);
    tok->held = copy;
    tok->held_len = static_cast<size_t>(n);
    tok->held_valid = true;
    return 1;
}

// Works like fgets on the held line: at most size - 1 bytes and a terminator. With size 1024, a
// line of 2500 bytes is handed out as 1023, 1023 and 454.
char* fp_readl(char* s, int size, ZvTokenizerState* tok) {
    if (!tok->held_valid && !fetch_reader_line(tok)) return error_ret(tok);
    size_t n = tok->held_len;
    // Null without decoding_erred set means end of input; with it set, a failure. Callers tell the
    // two apart that way.
    if (n == 0) {
        drop_held(tok);
        return nullptr;   // end of input
    }
    size_t room = static_cast<size_t>(size) - 1;
    if (n > room) {
        std::memcpy(s, tok->held, room);
        s[room] = '\0';
        // The rest moves to the front and held stays valid, so the next call continues the same
        // line instead of fetching another.
        std::memmove(tok->held, tok->held + room, n - room);
        tok->held_len = n - room;
        return s;
    }
    std::memcpy(s, tok->held, n);
    s[n] = '\0';
    drop_held(tok);
    return s;
}

// Switches the stream to a reader that decodes the declared encoding. The reader starts
// at the beginning of the file, so the lines already handed out are skipped in it: they
// must not reach the token stream twice.
int fp_setreadl(ZvTokenizerState* tok, const char* enc) {
    if (tok->filename && tok->filename[0] == '<') {
        // A stream such as standard input cannot be opened again by name, and a reader on
        // its descriptor would miss what the C stream has already buffered: its lines are
        // converted one by one as they are read, from the line after the declaration on.
        ZvObject* codec = _ZvCodec_Lookup(enc);
        if (!codec) return 0;
        Zv_DECREF(codec);
        tok->translate_lines = true;
        return 1;
    }
    ZvObject* io = ZvImport_ImportModuleNoBlock("io");
    if (!io) return 0;
    ZvObject* stream;
    int skip = tok->lineno + 1;
    if (tok->filename) {
        stream = ZvObject_CallMethod(io, "open", "ssis", tok->filename, "r", -1, enc);
    } else {
        // Without a name the reader shares the descriptor: move it to where the C
        // stream has got to, so nothing is read twice.
        int fd = fileno(tok->fp);
        // The C stream has usually read ahead of what it handed out, so the descriptor stands too
        // far on. ftell gives the logical position; if the seek succeeds nothing needs skipping,
        // and otherwise the skip count stays.
        long pos = std::ftell(tok->fp);
        if (pos >= 0 && lseek(fd, pos, SEEK_SET) != static_cast<off_t>(-1)) skip = 0;
        // The final 0 is closefd: the descriptor belongs to the C stream and must survive the
        // reader.
        stream = ZvObject_CallMethod(io, "open", "isiszzi", fd, "r", -1, enc, nullptr, nullptr, 0);
    }
    Zv_DECREF(io);
    if (!stream) return 0;
    // The bound method keeps the stream alive, so the stream reference itself can be dropped.
    ZvObject* readline = ZvObject_GetAttrString(stream, "readline");
    Zv_DECREF(stream);
    if (!readline) return 0;
    if (tok->decoding_readline) Zv_DECREF(tok->decoding_readline);
    tok->decoding_readline = readline;
    drop_held(tok);
    for (int i = 0; i < skip; ++i) {
        if (!fetch_reader_line(tok)) return 0;
        // The empty line is kept on purpose: still valid, it makes the next read report end of
        // input at once.
        if (tok->held_len == 0) break;
        drop_held(tok);
    }
    return 1;
}

int fp_getc(ZvTokenizerState* tok) { return std::getc(tok->fp); }
void fp_ungetc(int c, ZvTokenizerState* tok) { std::ungetc(c, tok->fp); }

// Offset of the first invalid sequence of the line, or -1 when it is valid UTF-8.
Zv_ssize_t invalid_utf8(const unsigned char* s, size_t n) {
    size_t i = 0;
    while (i < n) {
        unsigned c = s[i];
        size_t len;
        if (c < 0x80) len = 1;
        else if (c >= 0xC0 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) len = 3;
        else if (c >= 0xF0 && c <= 0xF7) len = 4;
        else return static_cast<Zv_ssize_t>(i);
        if (i + len > n) return static_cast<Zv_ssize_t>(i);
        for (size_t k = 1; k < len; ++k)
            if (s[i + k] < 0x80 || s[i + k] > 0xBF) return static_cast<Zv_ssize_t>(i);
        i += len;
    }
    return -1;
}

// decoding_state drives the loop: 0 tests for a byte-order mark, 1 reads the stream directly, 2
// goes through the decoder. check_bom changes 0 to 1, so the second pass always reads.
char* decoding_fgets(char* s, int size, ZvTokenizerState* tok) {
    char* line = nullptr;
    for (;;) {
        if (tok->decoding_state == 2) {
            // An encoding given by the caller gets its reader at the first read.
            if (!tok->decoding_readline && !tok->translate_lines && !fp_setreadl(tok, tok->encoding))
                return error_ret(tok);
            line = fp_readl(s, size, tok);
            break;
        }
        if (tok->decoding_state == 1) {
            size_t len = 0;
            line = zv::universal_fgets(s, size, tok->fp, &len);
            if (line && std::memchr(line, '\0', len)) return null_byte_error(tok);
            break;
        }
        if (!check_bom(fp_getc, fp_ungetc, tok)) return error_ret(tok);
    }
    // Only the first two lines may declare an encoding, and lineno is 0 and 1 while they are read.
    // If the reader is switched here, the line at hand is still returned as it was read.
    if (line && tok->lineno < 2 && !tok->read_coding_spec) {
        if (!check_coding_spec(line, static_cast<Zv_ssize_t>(std::strlen(line)), tok,
                               fp_setreadl))
            return error_ret(tok);
    }
    // Without a known encoding the source counts as UTF-8, and each piece read is checked before
    // any of it becomes a token.
    if (line && !tok->encoding) {
        Zv_ssize_t bad = invalid_utf8(reinterpret_cast<unsigned char*>(line), std::strlen(line));
        if (bad >= 0) {
            // The name is cut to 200 bytes at a character boundary.
            const char* name = tok->filename ? tok->filename : "<unknown>";
            char msg[512];
            std::snprintf(msg, sizeof msg,
                          "Non-UTF-8 code starting with '\\x%.2x' in file %.*s on line %i, "
                          "but no encoding declared; see the section on source code encoding "
                          "in the language reference for details",
                          static_cast<unsigned>(static_cast<unsigned char>(line[bad])),
                          static_cast<int>(zv::utf8_prefix(name, 200)), name, tok->lineno + 1);
            ZvErr_SetString(ZvExc_SyntaxError, msg);
            return error_ret(tok);
        }
    }
    return line;
}

// In state 2 the answer comes from fetching the next line and leaving it in held, where fp_readl
// picks it up, so nothing is lost. feof is true only after a read has hit the end, which is why
// next_stream_line must also handle an end found later. A failure returns 1 with decoding_erred
// set.
int decoding_feof(ZvTokenizerState* tok) {
    if (tok->decoding_state != 2) return std::feof(tok->fp);
    if (!tok->held_valid && !fetch_reader_line(tok)) {
        error_ret(tok);
        return 1;
    }
    return tok->held_len == 0;
}

// ---- String input ------------------------------------------------------------------

int buf_getc(ZvTokenizerState* tok) {
    int c = charmask(*tok->str);
    if (c == 0) return kEOF;
    ++tok->str;
    return c;
}

// End of input was never stepped over, so it is not put back.
void buf_ungetc(int c, ZvTokenizerState* tok) {
    if (c != kEOF) --tok->str;
}

// Only records the name; decode_str converts the whole text afterwards. enc is the same string
// that check_coding_spec stores in tok->encoding, so it lives as long as tok.
int buf_setreadl(ZvTokenizerState* tok, const char* enc) {
    tok->enc = enc;
    return 1;
}

// The text decoded from enc and encoded as UTF-8, as a bytes object; NULL with the codec's
// error.
ZvObject* translate_into_utf8(const char* str, size_t len, const char* enc) {
    ZvObject* text = ZvUnicodeUCS2_Decode(str, static_cast<Zv_ssize_t>(len), enc, nullptr);
    if (!text) return nullptr;
    ZvObject* utf8 = ZvUnicodeUCS2_AsUTF8String(text);
    Zv_DECREF(text);
    return utf8;
}

// Returns the text to tokenize: the input itself, past any byte-order mark, or a converted copy
// owned by tok. Null means failure with an exception set, unless memory ran out for the encoding
// name.
const char* decode_str(const char* input, ZvTokenizerState* tok) {
    tok->str = input;
    tok->enc = nullptr;
    if (!check_bom(buf_getc, buf_ungetc, tok)) return error_ret(tok);
    const char* str = tok->str;
    const char* newl[2] = {nullptr, nullptr};
    const char* s = str;
    // Each line needs its own '\n' to be searched, so a text without newlines is never checked for
    // a declaration.
    for (int lineno = 0; lineno < 2; ++lineno) {
        newl[lineno] = std::strchr(s, '\n');
        if (!newl[lineno]) break;
        s = newl[lineno] + 1;
    }
    tok->enc = nullptr;
    if (newl[0]) {
        if (!check_coding_spec(str, newl[0] - str, tok, buf_setreadl)) return error_ret(tok);
        // The second line counts only if the first declared nothing.
        if (tok->enc == nullptr && !tok->read_coding_spec && newl[1]) {
            if (!check_coding_spec(newl[0] + 1, newl[1] - newl[0], tok, buf_setreadl))
                return error_ret(tok);
        }
    }
    if (tok->enc != nullptr) {
        ZvObject* utf8 = translate_into_utf8(str, std::strlen(str), tok->enc);
        if (!utf8) return error_ret(tok);
        char* data = nullptr;
        Zv_ssize_t n = 0;
        if (ZvBytes_AsStringAndSize(utf8, &data, &n) < 0) {
            Zv_DECREF(utf8);
            return error_ret(tok);
        }
        // data points into this bytes object, so the reference is kept until ZvTokenizer_Free.
        tok->decoding_buffer = utf8;
        return data;
    }
    return str;
}

// ---- Reading characters ------------------------------------------------------------

int next_interactive_line(ZvTokenizerState* tok) {
    // Null means interrupted and an empty string means end of input; a blank line still arrives as
    // "\n". The result is owned here and released with std::free.
    char* newtok = ZvOS_Readline(stdin, stdout, tok->prompt);
    if (newtok && zv::readline_had_nul()) {
        // The rest of the line is gone, and an empty result would read as end of input.
        std::free(newtok);
        ++tok->lineno;
        ZvErr_SetString(ZvExc_TypeError, "source code string cannot contain null bytes");
        tok->done = PARSE_DECODE_ERROR;
        return 0;
    }
    if (newtok && tok->encoding && newtok[0] != '\0') {
        ZvObject* utf8 = translate_into_utf8(newtok, std::strlen(newtok), tok->encoding);
        std::free(newtok);
        newtok = nullptr;
        char* data = nullptr;
        Zv_ssize_t n = 0;
        // The conditions run in order: conversion, access to the bytes, then the copy. Any failure
        // leaves through the same exit, where utf8 may still be null.
        if (!utf8 || ZvBytes_AsStringAndSize(utf8, &data, &n) < 0 ||
            !(newtok = new_string(data, static_cast<size_t>(n)))) {
            if (utf8) Zv_DECREF(utf8);
            tok->done = PARSE_DECODE_ERROR;
            return 0;
        }
        Zv_DECREF(utf8);
    }
    // From the first line on, the continuation prompt is shown, if one was given.
    if (tok->nextprompt) tok->prompt = tok->nextprompt;
    if (!newtok) {
        tok->done = PARSE_INTERRUPTED;
    } else if (*newtok == '\0') {
        std::free(newtok);
        tok->done = PARSE_END_OF_FILE;
    } else if (tok->start) {
        size_t start = static_cast<size_t>(tok->start - tok->buf);
        size_t oldlen = static_cast<size_t>(tok->cur - tok->buf);
        size_t linestart = static_cast<size_t>(tok->line_start - tok->buf);
        size_t newlen = oldlen + std::strlen(newtok);
        char* buf = static_cast<char*>(std::realloc(tok->buf, newlen + 1));
        ++tok->lineno;
        if (!buf) {
            std::free(tok->buf);
            tok->buf = nullptr;
            std::free(newtok);
            tok->done = PARSE_NO_MEMORY;
            return 0;
        }
        tok->buf = buf;
        tok->cur = buf + oldlen;
        tok->line_start = buf + linestart;
        std::strcpy(buf + oldlen, newtok);
        std::free(newtok);
        tok->inp = buf + newlen;
        tok->end = tok->inp + 1;
        tok->start = buf + start;
    } else {
        // Between tokens nothing points into the old line any more; it is freed and the buffer
        // takes over newtok.
        ++tok->lineno;
        std::free(tok->buf);
        tok->buf = newtok;
        tok->line_start = tok->cur = tok->buf;
        tok->inp = std::strchr(tok->buf, '\0');
        tok->end = tok->inp + 1;
    }
    return 1;
}

// Leaves a whole line, ending in '\n', between cur and inp. With no token open it overwrites the
// buffer from the start; otherwise it appends behind the open token. The outcome is in done and
// decoding_erred.
void next_stream_line(ZvTokenizerState* tok) {
    bool complete = false;
    bool read_line = true;
    Zv_ssize_t cur = 0;
    if (tok->start == nullptr) {
        if (tok->buf == nullptr) {
            tok->buf = static_cast<char*>(std::malloc(kBufSize));
            if (!tok->buf) {
                tok->done = PARSE_NO_MEMORY;
                return;
            }
            tok->end = tok->buf + kBufSize;
        }
        if (decoding_fgets(tok->buf, static_cast<int>(tok->end - tok->buf), tok) == nullptr) {
            if (tok->decoding_erred) {
                ++tok->lineno;   // the error names the line that could not be read
                return;
            }
            tok->done = PARSE_END_OF_FILE;
            complete = true;
        } else {
            tok->done = PARSE_OK;
            tok->inp = std::strchr(tok->buf, '\0');
            // False when the line did not fit or the file ends without a newline; the loop below
            // then reads on or adds the newline.
            complete = tok->inp > tok->buf && tok->inp[-1] == '\n';
        }
    } else {
        cur = tok->cur - tok->buf;
        if (decoding_feof(tok)) {
            if (tok->decoding_erred) return;
            // End of input where a further line of a token was wanted: no line is read,
            // so none is counted, and an error names the token's last real line.
            tok->done = PARSE_END_OF_FILE;
            complete = true;
            read_line = false;
        } else {
            tok->done = PARSE_OK;
        }
    }
    if (read_line) ++tok->lineno;
    // Each pass adds 1024 bytes behind the valid text, reads into them and stops once the text
    // ends in '\n'.
    while (!complete) {
        if (!tok->buf) return;   // decoding failed
        // The buffer may move, so an open token's start is kept as an offset, with -1 for none.
        Zv_ssize_t curstart = tok->start == nullptr ? -1 : tok->start - tok->buf;
        Zv_ssize_t curvalid = tok->inp - tok->buf;
        Zv_ssize_t newsize = curvalid + kBufSize;
        char* newbuf = static_cast<char*>(std::realloc(tok->buf, static_cast<size_t>(newsize)));
        if (!newbuf) {
            tok->done = PARSE_NO_MEMORY;
            tok->cur = tok->inp;
            return;
        }
        tok->buf = newbuf;
        tok->inp = newbuf + curvalid;
        tok->end = newbuf + newsize;
        tok->start = curstart < 0 ? nullptr : newbuf + curstart;
        if (decoding_fgets(tok->inp, static_cast<int>(tok->end - tok->inp), tok) == nullptr) {
            if (tok->decoding_erred) return;
            if (tok->inp > tok->buf && tok->inp[-1] == '\n') {
                // The same end of input, found only by trying to read: no line is counted.
                --tok->lineno;
                tok->done = PARSE_END_OF_FILE;
                break;
            }
            // A last line without a newline gets one.
            std::strcpy(tok->inp, "\n");
        }
        tok->inp = std::strchr(tok->inp, '\0');
        complete = tok->inp > tok->buf && tok->inp[-1] == '\n';
    }
    if (tok->buf) {
        // cur is 0 for a fresh line, or the old end of the text when a line was appended, so
        // reading resumes with the first new character.
        tok->cur = tok->buf + cur;
        tok->line_start = tok->cur;
        // Turns a final "\r\n" into "\n". For "x\r\n" the '\r' at index 1 becomes '\n', index 2
        // becomes the terminator, and inp drops from 3 to 2.
        if (tok->inp - tok->buf >= 2 && tok->inp[-2] == '\r') {
            tok->inp[-2] = '\n';
            tok->inp[-1] = '\0';
            --tok->inp;
        }
    }
}

// Hands out the characters between cur and inp and fetches a line when they run out. Once done is
// no longer PARSE_OK, an exhausted buffer gives kEOF on every further call.
int tok_nextc(ZvTokenizerState* tok) {
    for (;;) {
        if (tok->cur != tok->inp) return charmask(*tok->cur++);
        if (tok->done != PARSE_OK) return kEOF;
        // Neither stream nor prompt means string input: nothing is copied, and inp just moves past
        // the next line. For "a\nb" it goes to 2, then to 3, and then the end is found.
        if (tok->fp == nullptr && tok->prompt == nullptr) {
            char* end = std::strchr(tok->inp, '\n');
            if (end) {
                ++end;
            } else {
                end = std::strchr(tok->inp, '\0');
                if (end == tok->inp) {
                    tok->done = PARSE_END_OF_FILE;
                    return kEOF;
                }
            }
            // While a token is open buf stays put, so backing up and error text can still reach
            // the token's first line.
            if (tok->start == nullptr) tok->buf = tok->cur;
            tok->line_start = tok->cur;
            ++tok->lineno;
            tok->inp = end;
            return charmask(*tok->cur++);
        }
        if (tok->prompt != nullptr) {
            next_interactive_line(tok);
        } else {
            next_stream_line(tok);
        }
        if (tok->done != PARSE_OK) {
            // Moves the terminal off the prompt line before any message follows.
            if (tok->prompt != nullptr) ZvSys_WriteStderr("\n");
            tok->cur = tok->inp;
            return kEOF;
        }
    }
}

// End of input was never consumed, so it is not given back.
void tok_backup(ZvTokenizerState* tok, int c) {
    if (c == kEOF) return;
    if (--tok->cur < tok->buf) {
        std::fputs("Fatal Zelvan error: tok_backup: beginning of buffer\n", stderr);
        std::abort();
    }
    // Written only when the byte differs. Putting back the character just read changes nothing,
    // which keeps the caller's const string untouched.
    if (charmask(*tok->cur) != c) *tok->cur = static_cast<char>(c);
}

int indenterror(ZvTokenizerState* tok) {
    tok->done = PARSE_TABS_SPACES;
    // Drops the rest of the line; the error offset then points at its end.
    tok->cur = tok->inp;
    return ERRORTOKEN;
}

// Called only for names with bytes of 128 and above. A decoding failure is cleared because tok_get
// reports both cases as PARSE_BAD_IDENTIFIER.
bool verify_identifier(ZvTokenizerState* tok) {
    ZvObject* s = ZvUnicodeUCS2_DecodeUTF8(tok->start, tok->cur - tok->start, nullptr);
    if (!s) {
        ZvErr_Clear();
        return false;
    }
    int ok = ZvUnicodeUCS2_IsIdentifier(s);
    Zv_DECREF(s);
    return ok != 0;
}

// Any byte of a multi-byte UTF-8 character is let through here; verify_identifier judges the
// complete name later.
bool is_name_start(int c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 128;
}

bool is_name_char(int c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

bool is_digit(int c) { return c >= '0' && c <= '9'; }

bool is_xdigit(int c) {
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Measures the indentation of a new line and queues INDENT/DEDENT tokens. Returns
// ERRORTOKEN on an indentation error, else 0; *blank tells whether the line is blank.
int measure_indent(ZvTokenizerState* tok, bool* blank) {
    // The indentation is measured twice, with tabs to multiples of 8 in col and of 1 in altcol,
    // and both must compare alike. One tab gives 8 and 1, eight spaces give 8 and 8: equal in col
    // but not in altcol, so mixing them is an error.
    int col = 0, altcol = 0, c;
    for (;;) {
        c = tok_nextc(tok);
        if (c == ' ') {
            ++col;
            ++altcol;
        } else if (c == '\t') {
            col = (col / tok->tabsize + 1) * tok->tabsize;
            altcol = (altcol / tok->alttabsize + 1) * tok->alttabsize;
        } else if (c == '\014') {
            col = altcol = 0;
        } else {
            break;
        }
    }
    // Puts back the first character after the indentation, so tok_get can start a token with it.
    tok_backup(tok, c);
    *blank = false;
    if (c == '#' || c == '\n') {
        // An entirely empty line at the prompt ends a compound statement there.
        *blank = !(col == 0 && c == '\n' && tok->prompt != nullptr);
    }
    // Blank lines, comment lines and lines inside brackets leave the indentation stack alone.
    if (*blank || tok->level != 0) return 0;
    if (col == tok->indstack[tok->indent]) {
        if (altcol != tok->altindstack[tok->indent]) return indenterror(tok);
    } else if (col > tok->indstack[tok->indent]) {
        // The new level is written at index indent + 1, which must stay below kMaxIndent.
        if (tok->indent + 1 >= kMaxIndent) {
            tok->done = PARSE_TOO_DEEP;
            tok->cur = tok->inp;
            return ERRORTOKEN;
        }
        if (altcol <= tok->altindstack[tok->indent]) return indenterror(tok);
        // A deeper line opens one block, however many columns it adds.
        ++tok->pendin;
        ++tok->indent;
        tok->indstack[tok->indent] = col;
        tok->altindstack[tok->indent] = altcol;
    } else {
        // One DEDENT is queued for each level closed. With levels 0, 4 and 8, a line at column 0
        // sets pendin to -2.
        while (tok->indent > 0 && col < tok->indstack[tok->indent]) {
            --tok->pendin;
            --tok->indent;
        }
        // The line must land on an enclosing level. With 0, 4 and 8, column 6 closes the 8, meets
        // 4 and is an error.
        if (col != tok->indstack[tok->indent]) {
            tok->done = PARSE_BAD_DEDENT;
            tok->cur = tok->inp;
            return ERRORTOKEN;
        }
        if (altcol != tok->altindstack[tok->indent]) return indenterror(tok);
    }
    return 0;
}

// Rest of a number from its fraction on (c is the character after the '.'), or from its
// exponent (c is the 'e') or its imaginary suffix (c is the 'j').
enum class NumPart { Fraction, Exponent, Imaginary, End };

// The parts fall through in the order a number is written. In "1.5e-3j" it is entered with '5',
// finds 'e', steps over '-', reads '3', finds 'j', and then puts back the character after it.
int finish_number(ZvTokenizerState* tok, int c, NumPart part) {
    if (part == NumPart::Fraction) {
        while (is_digit(c)) c = tok_nextc(tok);
        part = (c == 'e' || c == 'E') ? NumPart::Exponent
               : (c == 'j' || c == 'J') ? NumPart::Imaginary
                                        : NumPart::End;
    }
    if (part == NumPart::Exponent) {
        c = tok_nextc(tok);
        if (c == '+' || c == '-') c = tok_nextc(tok);
        // An exponent needs at least one digit, so "1e" and "1e+" are errors.
        if (!is_digit(c)) {
            tok->done = PARSE_BAD_TOKEN;
            tok_backup(tok, c);
            return ERRORTOKEN;
        }
        do {
            c = tok_nextc(tok);
        } while (is_digit(c));
        part = (c == 'j' || c == 'J') ? NumPart::Imaginary : NumPart::End;
    }
    if (part == NumPart::Imaginary) c = tok_nextc(tok);
    tok_backup(tok, c);
    return NUMBER;
}

NumPart part_after_digits(int c) {
    if (c == '.') return NumPart::Fraction;
    if (c == 'e' || c == 'E') return NumPart::Exponent;
    if (c == 'j' || c == 'J') return NumPart::Imaginary;
    return NumPart::End;
}

int number(ZvTokenizerState* tok, int c) {
    if (c == '0') {
        c = tok_nextc(tok);
        if (c == 'x' || c == 'X' || c == 'o' || c == 'O' || c == 'b' || c == 'B') {
            int radix = (c == 'x' || c == 'X') ? 16 : (c == 'o' || c == 'O') ? 8 : 2;
            // Accepts one digit of the chosen radix. At least one must follow the prefix, so "0x"
            // alone fails; "0b12" stops before the '2' and yields the number "0b1".
            auto ok = [radix](int d) {
                return radix == 16 ? is_xdigit(d) : radix == 8 ? (d >= '0' && d <= '7')
                                                                : (d == '0' || d == '1');
            };
            c = tok_nextc(tok);
            if (!ok(c)) {
                tok->done = PARSE_BAD_TOKEN;
                tok_backup(tok, c);
                return ERRORTOKEN;
            }
            do {
                c = tok_nextc(tok);
            } while (ok(c));
            tok_backup(tok, c);
            return NUMBER;
        }
        // Records a digit after the leading zeros. "00" is accepted and "007" is not, while
        // "007.5" and "09j" pass because a fraction or suffix follows.
        bool nonzero = false;
        while (c == '0') c = tok_nextc(tok);
        while (is_digit(c)) {
            nonzero = true;
            c = tok_nextc(tok);
        }
        NumPart part = part_after_digits(c);
        if (part == NumPart::End && nonzero) {
            // Leading zeros are allowed only in front of a fraction, exponent or 'j'.
            tok->done = PARSE_BAD_TOKEN;
            tok_backup(tok, c);
            return ERRORTOKEN;
        }
        // finish_number expects the character after the '.', but the 'e' or 'j' itself, hence the
        // extra read for a fraction alone.
        if (part == NumPart::Fraction) c = tok_nextc(tok);
        return finish_number(tok, c, part);
    }
    do {
        c = tok_nextc(tok);
    } while (is_digit(c));
    NumPart part = part_after_digits(c);
    if (part == NumPart::Fraction) c = tok_nextc(tok);
    return finish_number(tok, c, part);
}

// Entered after the opening quote. Two more quotes open a triple-quoted string; one more followed
// by anything else is the empty string, where end_quote_size already equals quote_size and the
// loop does not run.
int string_literal(ZvTokenizerState* tok, int quote) {
    int quote_size = 1;
    int end_quote_size = 0;
    int c = tok_nextc(tok);
    if (c == quote) {
        c = tok_nextc(tok);
        if (c == quote) quote_size = 3;
        else end_quote_size = 1;   // the empty string
    }
    if (c != quote) tok_backup(tok, c);
    while (end_quote_size != quote_size) {
        c = tok_nextc(tok);
        if (c == kEOF || (quote_size == 1 && c == '\n')) {
            tok->done = quote_size == 3 ? PARSE_EOF_IN_TRIPLE : PARSE_EOL_IN_STRING;
            tok->cur = tok->inp;
            return ERRORTOKEN;
        }
        // Closing quotes must be consecutive: in a triple-quoted string two quotes followed by a
        // letter reset the count to 0.
        if (c == quote) {
            ++end_quote_size;
        } else {
            end_quote_size = 0;
            // The character after a backslash is skipped unseen, so an escaped quote does not
            // close the string and an escaped newline is allowed in a single-quoted one.
            if (c == '\\') (void)tok_nextc(tok);   // the escaped character belongs to it
        }
    }
    return STRING;
}

// On success the text bounds point into the tokenizer's buffer, so they must be copied before the
// next call. INDENT, DEDENT, ENDMARKER and errors leave them null.
int tok_get(ZvTokenizerState* tok, char** p_start, char** p_end) {
    int c;
    bool blank;
    *p_start = *p_end = nullptr;
nextline:
    // With start null, the line readers are free to reuse or replace the buffer.
    tok->start = nullptr;
    blank = false;
    if (tok->atbol) {
        tok->atbol = 0;
        if (measure_indent(tok, &blank) == ERRORTOKEN) return ERRORTOKEN;
    }
    tok->start = tok->cur;
    // Queued indentation tokens go out one per call before the line's first real token. The parse
    // driver uses the same queue to close blocks at end of input.
    if (tok->pendin != 0) {
        if (tok->pendin < 0) {
            ++tok->pendin;
            return DEDENT;
        }
        --tok->pendin;
        return INDENT;
    }
again:
    tok->start = nullptr;
    do {
        c = tok_nextc(tok);
    } while (c == ' ' || c == '\t' || c == '\014');
    tok->start = c == kEOF ? nullptr : tok->cur - 1;
    if (c == '#')
        while (c != kEOF && c != '\n') c = tok_nextc(tok);
    // End of input is also how read failures arrive; only a true end becomes ENDMARKER.
    if (c == kEOF) return tok->done == PARSE_END_OF_FILE ? ENDMARKER : ERRORTOKEN;

    if (is_name_start(c)) {
        bool nonascii = false;
        // Accepts the prefixes b, r and br in either case. In "rb'x'" the 'r' is followed by no
        // quote, so "rb" becomes a NAME. start stays on the prefix, which is therefore part of the
        // string token.
        if (c == 'b' || c == 'B') {
            c = tok_nextc(tok);
            if (c == '"' || c == '\'') goto letter_quote;
        }
        if (c == 'r' || c == 'R') {
            c = tok_nextc(tok);
            if (c == '"' || c == '\'') goto letter_quote;
        }
        while (is_name_char(c)) {
            if (c >= 128) nonascii = true;
            c = tok_nextc(tok);
        }
        tok_backup(tok, c);
        if (nonascii && !verify_identifier(tok)) {
            tok->done = PARSE_BAD_IDENTIFIER;
            return ERRORTOKEN;
        }
        *p_start = tok->start;
        *p_end = tok->cur;
        return NAME;
    }

    if (c == '\n') {
        // Makes the next pass measure indentation, also when this newline gives no token because
        // the line was blank or a bracket is open.
        tok->atbol = 1;
        if (blank || tok->level > 0) goto nextline;
        *p_start = tok->start;
        *p_end = tok->cur - 1;
        tok->cont_line = 0;
        return NEWLINE;
    }

    if (c == '.') {
        c = tok_nextc(tok);
        if (is_digit(c)) {
            int t = finish_number(tok, c, NumPart::Fraction);
            if (t == NUMBER) {
                *p_start = tok->start;
                *p_end = tok->cur;
            }
            return t;
        }
        if (c == '.') {
            c = tok_nextc(tok);
            if (c == '.') {
                *p_start = tok->start;
                *p_end = tok->cur;
                return ELLIPSIS;
            }
            // ".." is not a token: both characters after the first dot go back, the last one
            // first, and the second dot is read again by the next call.
            tok_backup(tok, c);
            tok_backup(tok, '.');
        } else {
            tok_backup(tok, c);
        }
        *p_start = tok->start;
        *p_end = tok->cur;
        return DOT;
    }

    if (is_digit(c)) {
        int t = number(tok, c);
        if (t == NUMBER) {
            *p_start = tok->start;
            *p_end = tok->cur;
        }
        return t;
    }

letter_quote:
    if (c == '\'' || c == '"') {
        int t = string_literal(tok, c);
        if (t == STRING) {
            *p_start = tok->start;
            *p_end = tok->cur;
        }
        return t;
    }

    if (c == '\\') {
        c = tok_nextc(tok);
        // The newline must follow the backslash directly; even a trailing blank is an error.
        if (c != '\n') {
            tok->done = PARSE_BAD_CONTINUATION;
            tok->cur = tok->inp;
            return ERRORTOKEN;
        }
        tok->cont_line = 1;
        // Goes past the indentation step, so leading blanks on the continued line mean nothing.
        goto again;
    }

    {
        // The longest operator wins. OP stands for no match; a third character is tried only when
        // the first two already form an operator, and it goes back if it adds nothing.
        int c2 = tok_nextc(tok);
        int token = ZvToken_TwoChars(c, c2);
        if (token != OP) {
            int c3 = tok_nextc(tok);
            int token3 = ZvToken_ThreeChars(c, c2, c3);
            if (token3 != OP) {
                token = token3;
            } else {
                tok_backup(tok, c3);
            }
            *p_start = tok->start;
            *p_end = tok->cur;
            return token;
        }
        tok_backup(tok, c2);
    }
    // While level is above 0, newlines give no token and indentation is ignored. The kind of
    // bracket is not compared here.
    switch (c) {
    case '(': case '[': case '{': ++tok->level; break;
    case ')': case ']': case '}': --tok->level; break;
    default: break;
    }
    *p_start = tok->start;
    *p_end = tok->cur;
    return ZvToken_OneChar(c);
}

}  // namespace

extern "C" {

// cur and inp start out equal, so the first tok_nextc call looks up the first line. Text that
// needed no conversion is used in place and must outlive the tokenizer.
ZV_API ZvTokenizerState* ZvTokenizer_FromString(const char* str) {
    ZvTokenizerState* tok = tok_new();
    if (!tok) return nullptr;
    const char* decoded = decode_str(str, tok);
    if (!decoded) {
        ZvTokenizer_Free(tok);
        return nullptr;
    }
    // The input is only read; the buffer pointers are not const because the stream
    // buffer is written.
    tok->buf = tok->cur = tok->end = tok->inp = const_cast<char*>(decoded);
    return tok;
}

ZV_API ZvTokenizerState* ZvTokenizer_FromUTF8(const char* str) {
    ZvTokenizerState* tok = tok_new();
    if (!tok) return nullptr;
    // These settings say that the encoding is settled: the text is used in place, and a
    // declaration in its comments is ignored.
    tok->decoding_state = 1;
    tok->read_coding_spec = 1;
    tok->encoding = new_string("utf-8", 5);
    if (!tok->encoding) {
        ZvTokenizer_Free(tok);
        return nullptr;
    }
    tok->buf = tok->cur = tok->end = tok->inp = const_cast<char*>(str);
    return tok;
}

// fp stays the caller's to close, and the prompts are kept as pointers, not copied. A non-null ps1
// makes the input interactive: lines then come from ZvOS_Readline, not from fp.
ZV_API ZvTokenizerState* ZvTokenizer_FromFile(FILE* fp, const char* enc, const char* ps1,
                                              const char* ps2) {
    ZvTokenizerState* tok = tok_new();
    if (!tok) return nullptr;
    tok->buf = static_cast<char*>(std::malloc(kBufSize));
    if (!tok->buf) {
        ZvTokenizer_Free(tok);
        return nullptr;
    }
    tok->cur = tok->inp = tok->buf;
    tok->end = tok->buf + kBufSize;
    tok->fp = fp;
    tok->prompt = ps1;
    tok->nextprompt = ps2;
    if (enc) {
        // The terminal's encoding: lines are converted as they arrive.
        tok->encoding = new_string(enc, std::strlen(enc));
        if (!tok->encoding) {
            ZvTokenizer_Free(tok);
            return nullptr;
        }
        tok->decoding_state = 2;
    }
    return tok;
}

ZV_API void ZvTokenizer_Free(ZvTokenizerState* tok) {
    std::free(tok->encoding);
    if (tok->decoding_readline) Zv_DECREF(tok->decoding_readline);
    if (tok->decoding_buffer) Zv_DECREF(tok->decoding_buffer);
    std::free(tok->held);
    // Only stream and interactive input own their buffer. For a string, buf points into the
    // caller's text or decoding_buffer.
    if (tok->fp != nullptr || tok->prompt != nullptr) std::free(tok->buf);
    std::free(tok);
}

ZV_API int ZvTokenizer_Get(ZvTokenizerState* tok, char** p_start, char** p_end) {
    int result = tok_get(tok, p_start, p_end);
    // A decoding failure can look like end of input to the scanner, so it overrides whatever token
    // came out.
    if (tok->decoding_erred) {
        result = ERRORTOKEN;
        tok->done = PARSE_DECODE_ERROR;
    }
    return result;
}

// Returns a string for std::free, or null when no encoding was found or a step failed. The
// descriptor is duplicated so that fclose leaves the caller's open, but both share one file
// position, which this reading moves.
ZV_API char* ZvTokenizer_FindEncoding(int fd) {
    int dupfd = dup(fd);
    if (dupfd < 0) return nullptr;
    FILE* fp = fdopen(dupfd, "r");
    if (!fp) {
        close(dupfd);
        return nullptr;
    }
    ZvTokenizerState* tok = ZvTokenizer_FromFile(fp, nullptr, nullptr, nullptr);
    if (!tok) {
        std::fclose(fp);
        return nullptr;
    }
    // Tokens are read only to pull in lines; two are enough, since a later one cannot declare an
    // encoding.
    char *p_start = nullptr, *p_end = nullptr;
    while (tok->lineno < 2 && tok->done == PARSE_OK) ZvTokenizer_Get(tok, &p_start, &p_end);
    std::fclose(fp);
    char* encoding = nullptr;
    // Copied because ZvTokenizer_Free releases the tokenizer's own string.
    if (tok->encoding) encoding = new_string(tok->encoding, std::strlen(tok->encoding));
    ZvTokenizer_Free(tok);
    return encoding;
}

}  // extern "C"
