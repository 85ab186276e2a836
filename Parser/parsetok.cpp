// The parse driver: feeds the tokenizer's tokens to the parser, closes open blocks at the
// end of input, wraps the tree in an encoding node, and fills the parse-error record.
#include <cstdio>
#include <cstring>

#include "graminit.hpp"
#include "services.hpp"
#include "tokenizer.hpp"

namespace {

// Runs before the tokenizer is created, so a failure there still leaves a complete record. The -1
// in token and expected means that none was recorded.
void initerr(ZvParseErrorInfo* err, const char* filename) {
    err->error = PARSE_OK;
    err->filename = filename;
    err->line = 0;
    err->offset = 0;
    err->text = nullptr;
    err->token = -1;
    err->expected = -1;
}

// Uses the object allocator because the result becomes node text, which ZvNode_Free releases with
// ZvObject_Free. With len 0, s may be null and the result is an empty string, not null.
char* copy_text(const char* s, size_t len) {
    char* r = static_cast<char*>(ZvObject_Malloc(len + 1));
    if (r) {
        if (len) std::memcpy(r, s, len);
        r[len] = '\0';
    }
    return r;
}

// Takes over tok and frees it on every path. Returns the tree, which the caller must free, or null
// with the reason in err.
ZvNode* parsetok(ZvTokenizerState* tok, ZvGrammar* g, int start, ZvParseErrorInfo* err,
                 int* flags) {
    ZvParserState* ps = ZvParser_New(g, start);
    if (!ps) {
        std::fputs("no mem for new parser\n", stderr);
        err->error = PARSE_NO_MEMORY;
        ZvTokenizer_Free(tok);
        return nullptr;
    }
    if (*flags & PARSE_FLAG_LEGACY_NOT_EQUAL) ps->flags |= CODE_FUTURE_LEGACY_NOT_EQUAL;

    bool started = false;
    for (;;) {
        char *a = nullptr, *b = nullptr;
        int type = ZvTokenizer_Get(tok, &a, &b);
        // The token only says that something failed; the tokenizer left the reason in done.
        if (type == ERRORTOKEN) {
            err->error = tok->done;
            break;
        }
        // For a string with one open block and no final newline, the parser is offered NEWLINE,
        // DEDENT, NEWLINE, ENDMARKER. The DEDENT sets started again, hence the second NEWLINE; the
        // next ENDMARKER finds started false and goes through.
        if (type == ENDMARKER && started) {
            // The last line need not end in a newline; open blocks close here.
            type = NEWLINE;
            started = false;
            if (!(*flags & PARSE_FLAG_NO_IMPLIED_DEDENT) && tok->indent) {
                tok->pendin = -tok->indent;
                tok->indent = 0;
            }
        } else {
            started = true;
        }
        // INDENT, DEDENT and ENDMARKER come without text pointers and get an empty string.
        size_t len = (a != nullptr && b != nullptr && b >= a) ? static_cast<size_t>(b - a) : 0;
        char* str = copy_text(a, len);
        if (!str) {
            std::fputs("no mem for next token\n", stderr);
            err->error = PARSE_NO_MEMORY;
            break;
        }
        // Both spellings share one token type, so the text decides: with the legacy flag only "<>"
        // passes, without it only "!=".
        if (type == NOTEQUAL) {
            bool legacy = (ps->flags & CODE_FUTURE_LEGACY_NOT_EQUAL) != 0;
            if (std::strcmp(str, legacy ? "<>" : "!=") != 0) {
                ZvObject_Free(str);
                err->error = PARSE_SYNTAX_ERROR;
                break;
            }
        }
        // The column counts bytes of the UTF-8 buffer. A triple-quoted string that spans lines
        // starts before the current line_start and gets -1.
        int col = (a != nullptr && a >= tok->line_start) ? static_cast<int>(a - tok->line_start)
                                                         : -1;
        // Once the token is shifted, the new node owns str, and this holds for PARSE_DONE too. On
        // any other result no node took it, so it is freed below.
        err->error = ZvParser_AddToken(ps, type, str, tok->lineno, col, &err->expected);
        if (err->error != PARSE_OK) {
            if (err->error != PARSE_DONE) {
                ZvObject_Free(str);
                err->token = type;
            }
            break;
        }
    }
    *flags = static_cast<int>(ps->flags & CODE_FUTURE_LEGACY_NOT_EQUAL);

    ZvNode* n = nullptr;
    if (err->error == PARSE_DONE) {
        n = ps->tree;
        // Detached first, because ZvParser_Delete frees whatever tree the state still holds.
        ps->tree = nullptr;
        ZvParser_Delete(ps);
        if (tok->encoding != nullptr) {
            ZvNode* r = ZvNode_New(zv::sym::encoding_decl);
            char* name = r ? copy_text(tok->encoding, std::strlen(tok->encoding)) : nullptr;
            if (!r || !name) {
                ZvObject_Free(r);
                ZvNode_Free(n);
                err->error = PARSE_NO_MEMORY;
                n = nullptr;
            } else {
                r->text = name;
                r->child_count = 1;
                // The root is a separately allocated record, so it can serve as a children array
                // of capacity 1, and freeing r releases it as the array.
                r->children = n;   // the old root record becomes the only child
                n = r;
            }
        }
    } else {
        ZvParser_Delete(ps);
        // A failure at end of input within the first line is reported as end of file, whatever the
        // parser said.
        if (tok->lineno <= 1 && tok->done == PARSE_END_OF_FILE) err->error = PARSE_END_OF_FILE;
        err->line = tok->lineno;
        // After a decoding error buf is null and the record keeps no text. Otherwise the text is
        // copied, since the tokenizer and its buffer go away below; the caller owns the copy.
        if (tok->buf != nullptr) {
            err->offset = static_cast<int>(tok->cur - tok->buf);
            err->text = copy_text(tok->buf, static_cast<size_t>(tok->inp - tok->buf));
        }
    }
    ZvTokenizer_Free(tok);
    return n;
}

}  // namespace

extern "C" {

ZV_API ZvNode* ZvParser_ParseString(const char* s, ZvGrammar* g, int start,
                                    ZvParseErrorInfo* err) {
    return ZvParser_ParseStringFlagsFilename(s, nullptr, g, start, err, 0);
}

ZV_API ZvNode* ZvParser_ParseStringFlags(const char* s, ZvGrammar* g, int start,
                                         ZvParseErrorInfo* err, int flags) {
    return ZvParser_ParseStringFlagsFilename(s, nullptr, g, start, err, flags);
}

ZV_API ZvNode* ZvParser_ParseStringFlagsFilename(const char* s, const char* filename,
                                                 ZvGrammar* g, int start,
                                                 ZvParseErrorInfo* err, int flags) {
    // The callee writes the final flags back through its pointer; here they end in a local and are
    // dropped.
    int local = flags;
    return ZvParser_ParseStringFlagsFilenameEx(s, filename, g, start, err, &local);
}

// flags is read for the input options and, once parsing ran, overwritten with just the legacy
// not-equal bit.
ZV_API ZvNode* ZvParser_ParseStringFlagsFilenameEx(const char* s, const char* filename,
                                                   ZvGrammar* g, int start,
                                                   ZvParseErrorInfo* err, int* flags) {
    initerr(err, filename);
    ZvTokenizerState* tok = (*flags & PARSE_FLAG_UTF8_INPUT) ? ZvTokenizer_FromUTF8(s)
                                                             : ZvTokenizer_FromString(s);
    if (!tok) {
        // Creation returns null both for bad source encoding and for lack of memory; a pending
        // exception tells them apart.
        err->error = ZvErr_Occurred() ? PARSE_DECODE_ERROR : PARSE_NO_MEMORY;
        return nullptr;
    }
    tok->filename = filename ? filename : "<string>";
    return parsetok(tok, g, start, err, flags);
}

ZV_API ZvNode* ZvParser_ParseFile(FILE* fp, const char* filename, ZvGrammar* g, int start,
                                  const char* ps1, const char* ps2, ZvParseErrorInfo* err) {
    return ZvParser_ParseFileFlags(fp, filename, nullptr, g, start, ps1, ps2, err, 0);
}

ZV_API ZvNode* ZvParser_ParseFileFlags(FILE* fp, const char* filename, const char* enc,
                                       ZvGrammar* g, int start, const char* ps1,
                                       const char* ps2, ZvParseErrorInfo* err, int flags) {
    int local = flags;
    return ZvParser_ParseFileFlagsEx(fp, filename, enc, g, start, ps1, ps2, err, &local);
}

ZV_API ZvNode* ZvParser_ParseFileFlagsEx(FILE* fp, const char* filename, const char* enc,
                                         ZvGrammar* g, int start, const char* ps1,
                                         const char* ps2, ZvParseErrorInfo* err, int* flags) {
    initerr(err, filename);
    ZvTokenizerState* tok = ZvTokenizer_FromFile(fp, enc, ps1, ps2);
    if (!tok) {
        err->error = PARSE_NO_MEMORY;
        return nullptr;
    }
    // May be null here: the tokenizer then decodes through the descriptor and names the file
    // "<unknown>" in messages.
    tok->filename = filename;
    return parsetok(tok, g, start, err, flags);
}

}  // extern "C"
