// The run calls: source text, script files, compiled files and interactive input become
// code run in __main__ (or in given namespaces); parse failures become SyntaxError and its
// relatives; uncaught exceptions are reported through sys.excepthook, and the default
// display prints the chain, the tracebacks and a caret under a syntax error's position.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "ref.hpp"
#include "zelvan.h"
#include "zv_ast.h"
#include "zv_symtable.h"

using zv::Ref;

namespace {

// Written between two displays of a chain. print_exception ends its output with a newline, so the
// leading "\n" here makes a blank line and the closing "\n\n" leaves another before the next
// exception.
constexpr const char* kCauseMessage = "\nThe above exception was the direct cause of the following exception:\n\n";
constexpr const char* kContextMessage =
    "\nDuring handling of the above exception, another exception occurred:\n\n";

// Carries over just the compile flags that the parser acts on, mapped to its own bits; the rest of
// cf_flags is dropped. Null flags give 0. The result seeds iflags, which the parse calls take by
// address and from which the future bits are read back.
int parser_flags(const ZvCompileFlags* flags) {
    if (!flags) return 0;
    int out = 0;
    if (flags->cf_flags & ZvCF_NO_IMPLIED_DEDENT) out |= PARSE_FLAG_NO_IMPLIED_DEDENT;
    if (flags->cf_flags & ZvCF_IGNORE_ENCODING_DECL) out |= PARSE_FLAG_UTF8_INPUT;
    if (flags->cf_flags & 0x40000) out |= PARSE_FLAG_LEGACY_NOT_EQUAL;
    return out;
}

// Compiles the tree and evaluates it at once; the code object lives only for this call. Null means
// an exception is pending, from either step. The arena stays the caller's, and callers free it
// only after this returns because mod lives in it.
ZvObject* run_mod(ZvAstMod* mod, const char* filename, ZvObject* globals, ZvObject* locals,
                  ZvCompileFlags* flags, ZvArena* arena) {
    ZvCodeInstance* co = ZvAST_Compile(mod, filename, flags, arena);
    if (!co) return nullptr;
    ZvObject* v = ZvEval_EvalCode(co, globals, locals);
    Zv_DECREF(reinterpret_cast<ZvObject*>(co));
    return v;
}

// Flushes sys.stderr and then sys.stdout, keeping a pending exception.
void flush_io() {
    ZvObject *t, *v, *tb;
    // The pending exception is set aside first, so that the ZvErr_Clear below drops only a failure
    // of flush itself. Without this, flushing after a failed run would lose the error that
    // ZvErr_Print is about to report.
    ZvErr_Fetch(&t, &v, &tb);
    for (const char* name : {"stderr", "stdout"}) {
        ZvObject* f = ZvSys_GetObject(name);
        // A stream that is missing from sys or set to None is skipped.
        if (f && f != Zv_None) {
            ZvObject* r = ZvObject_CallMethod(f, "flush", "");
            if (r)
                Zv_DECREF(r);
            else
                ZvErr_Clear();
        }
    }
    ZvErr_Restore(t, v, tb);
}

// ---- Compiled files ------------------------------------------------------------------

bool maybe_zvc_file(FILE* fp, const char* filename, const char* ext, int closeit) {
    // The extension alone settles it. Otherwise the content is examined, and only when the stream
    // is the callee's to close and still stands at offset 0, since the test reads from it and then
    // rewinds to the start.
    if (std::strcmp(ext, ".zvc") == 0 || std::strcmp(ext, ".zvo") == 0) return true;
    if (!closeit) return false;
    if (std::ftell(fp) != 0) return false;
    unsigned int halfmagic = static_cast<unsigned int>(ZvImport_GetMagicNumber()) & 0xFFFF;
    unsigned char buf[2];
    bool ispyc = false;
    // The two bytes are joined low byte first and compared with the low 16 bits of the magic
    // number: bytes 0x34 0x12 give 0x1234. A file shorter than two bytes is taken as source.
    if (std::fread(buf, 1, 2, fp) == 2) ispyc = (static_cast<unsigned int>(buf[1]) << 8 | buf[0]) == halfmagic;
    // Puts the two bytes back in reach, so that source text is parsed from its first character.
    std::rewind(fp);
    (void)filename;
    return ispyc;
}

// Expects a stream at the start of a compiled file: a magic number, a second long that is read
// only to step past it, then the marshalled code object. Returns the value of running that code,
// or null with an exception set.
ZvObject* run_zvc_file(FILE* fp, ZvObject* globals, ZvObject* locals, ZvCompileFlags* flags) {
    long magic = ZvMarshal_ReadLongFromFile(fp);
    if (magic != ZvImport_GetMagicNumber()) {
        ZvErr_SetString(ZvExc_RuntimeError, "Bad magic number in .zvc file");
        return nullptr;
    }
    (void)ZvMarshal_ReadLongFromFile(fp);
    ZvObject* v = ZvMarshal_ReadLastObjectFromFile(fp);
    // Closed before the code runs, so the file is not held open for as long as the program lasts.
    std::fclose(fp);
    if (!v || !ZvCode_Check(v)) {
        Zv_XDECREF(v);
        // An error already set by the unmarshalling is kept. The general message is used when
        // nothing was read and no error is set, or when an object was read but is not code.
        if (!ZvErr_Occurred() || v) ZvErr_SetString(ZvExc_RuntimeError, "Bad code object in .zvc file");
        return nullptr;
    }
    auto* co = reinterpret_cast<ZvCodeInstance*>(v);
    ZvObject* result = ZvEval_EvalCode(co, globals, locals);
    // Future features compiled into the file are added to the caller's flags, so source compiled
    // later with the same flags gets them too. This reads co, so it must come before the reference
    // in v is dropped.
    if (result && flags) flags->cf_flags |= (co->co_flags & ZvCF_FUTURE_MASK);
    Zv_DECREF(v);
    return result;
}

// ---- SystemExit ------------------------------------------------------------------------

void handle_system_exit() {
    // Returning here leaves the exception pending, and ZvErr_PrintEx carries on with it. On the
    // other path the function ends in Zv_Exit.
    if (Zv_InspectFlag) return;   // reported like any other exception
    int status = 0;
    ZvObject *t, *v, *tb;
    ZvErr_Fetch(&t, &v, &tb);
    std::fflush(stdout);
    Ref value = Ref::borrow(v);
    // The pending value may be a bare exit status instead of an exception instance, so only an
    // instance is asked for its code attribute. If that lookup fails, the instance itself is
    // treated as the status and printed below.
    if (value && value.get() != Zv_None && ZvExceptionInstance_Check(value.get())) {
        ZvObject* code = ZvObject_GetAttrString(value.get(), "code");
        if (code)
            value = Ref::steal(code);
        else
            ZvErr_Clear();
    }
    if (!value || value.get() == Zv_None) {
        status = 0;
    } else if (ZvLong_Check(value.get())) {
        // An integer becomes the exit status, so 3 exits with 3. One that does not fit an int
        // becomes -1; if it does not even fit a long, the conversion error is cleared and the
        // returned -1 is used.
        long n = ZvLong_AsLong(value.get());
        if (n == -1 && ZvErr_Occurred()) ZvErr_Clear();
        status = (n > INT_MAX || n < INT_MIN) ? -1 : static_cast<int>(n);
    } else {
        // Any other object is taken as a message: its text goes to stderr and the status is 1.
        ZvObject_Print(value.get(), stderr, ZV_PRINT_RAW);
        ZvErr_Clear();
        ZvSys_WriteStderr("\n");
        status = 1;
    }
    // Our own reference goes first; then the fetched triple is handed back and cleared, so the
    // exception and what it holds are released before the process exits.
    value.reset();
    ZvErr_Restore(t, v, tb);
    ZvErr_Clear();
    Zv_Exit(status);
}

// ---- Display -------------------------------------------------------------------------

// The location of a syntax error: 1 with the fields set (new references in *message and
// *text_obj), 0 with an exception set.
struct SyntaxLocation {
    Ref message;
    // Owns the string that filename points into when the location was read from attributes. In the
    // tuple form it stays empty and filename points into the tuple's own data, so the location
    // must not outlive the error it was read from.
    Ref filename_obj;
    // Null when the error names no file; print_exception then shows "<string>".
    const char* filename = nullptr;
    int lineno = 0;
    // Column counted from 1; -1 means unknown, and then no caret is drawn.
    int offset = -1;
    // Keeps the characters behind text alive, in the same way as filename_obj does for filename.
    Ref text_obj;
    const char* text = nullptr;
};

// Reads an integer attribute; false leaves an exception set. With none_is_minus_one, None is
// accepted and stored as -1, which is how a missing offset reaches print_error_text.
bool read_int_attr(ZvObject* err, const char* name, int* out, bool none_is_minus_one) {
    Ref v = Ref::steal(ZvObject_GetAttrString(err, name));
    if (!v) return false;
    if (none_is_minus_one && v.get() == Zv_None) {
        *out = -1;
        return true;
    }
    long n = ZvLong_AsLong(v.get());
    // -1 is also a legal value, so it counts as a failure only when an error is set with it.
    if (n == -1 && ZvErr_Occurred()) return false;
    *out = static_cast<int>(n);
    return true;
}

// Accepts either the argument tuple (message, (filename, line, offset, text)), the shape
// ZvParser_SetError builds, or an exception object with the matching attributes. On false an
// exception is pending and loc may be half filled, so the caller must clear the error and ignore
// loc.
bool parse_syntax_error(ZvObject* err, SyntaxLocation* loc) {
    if (ZvTuple_Check(err)) {
        ZvObject* msg;
        const char *fn, *text;
        int line, off;
        if (!ZvArg_ParseTuple(err, "O(ziiz)", &msg, &fn, &line, &off, &text)) return false;
        loc->message = Ref::borrow(msg);
        loc->filename = fn;
        loc->lineno = line;
        loc->offset = off;
        loc->text = text;
        return true;
    }
    loc->message = Ref::steal(ZvObject_GetAttrString(err, "msg"));
    if (!loc->message) return false;
    loc->filename_obj = Ref::steal(ZvObject_GetAttrString(err, "filename"));
    if (!loc->filename_obj) return false;
    if (loc->filename_obj.get() != Zv_None) {
        loc->filename = _ZvUnicode_AsString(loc->filename_obj.get());
        if (!loc->filename) return false;
    }
    if (!read_int_attr(err, "lineno", &loc->lineno, false)) return false;
    if (!read_int_attr(err, "offset", &loc->offset, true)) return false;
    loc->text_obj = Ref::steal(ZvObject_GetAttrString(err, "text"));
    if (!loc->text_obj) return false;
    if (loc->text_obj.get() != Zv_None) {
        // The attribute can be set by any code, so its type is checked before its characters are
        // taken.
        if (!ZvUnicode_Check(loc->text_obj.get())) {
            ZvErr_SetString(ZvExc_TypeError, "text attribute must be a str");
            return false;
        }
        loc->text = _ZvUnicode_AsString(loc->text_obj.get());
        if (!loc->text) return false;
    }
    return true;
}

// Writes the source line indented by four spaces, and a caret under column offset. For "  x = =
// 1\n" and offset 7, the two leading spaces are removed and offset becomes 5, so four spaces
// precede the caret and it lands under the second "=".
void print_error_text(ZvObject* f, int offset, const char* text) {
    if (offset >= 0) {
        // An offset on the final newline is moved back by one. For "ab\n" and offset 3, the loop
        // below would otherwise step past the newline and leave an empty line to show.
        if (offset > 0 && static_cast<size_t>(offset) == std::strlen(text)) --offset;
        // Drops whole lines that end before the offset, making it relative to the line left. For
        // "a\nb c\n" and offset 5, the first line takes 2 away, leaving "b c\n" and offset 3,
        // which is the "c".
        for (;;) {
            const char* nl = std::strchr(text, '\n');
            if (!nl || nl - text >= offset) break;
            offset -= static_cast<int>(nl + 1 - text);
            text = nl + 1;
        }
        // Indentation is removed from the text, so the offset shrinks with it to keep the caret
        // under the same character.
        while (*text == ' ' || *text == '\t') {
            ++text;
            --offset;
        }
    }
    ZvFile_WriteString("    ", f);
    ZvFile_WriteString(text, f);
    size_t len = std::strlen(text);
    // The text may lack a final newline; without one the caret would end up on the source line.
    if (len == 0 || text[len - 1] != '\n') ZvFile_WriteString("\n", f);
    if (offset == -1) return;
    ZvFile_WriteString("    ", f);
    for (int i = 1; i < offset; ++i) ZvFile_WriteString(" ", f);
    ZvFile_WriteString("^\n", f);
}

// Displays one exception without its chain: traceback, file and line for a syntax error, type
// name, then message. err records a failed step and makes the later parts be skipped, but the
// closing newline is still tried. No error is left pending on return.
void print_exception(ZvObject* f, ZvObject* value) {
    if (!ZvExceptionInstance_Check(value)) {
        ZvFile_WriteString("TypeError: print_exception(): Exception expected for value, ", f);
        ZvFile_WriteString(Zv_TYPE(value)->tp_name, f);
        ZvFile_WriteString(" found\n", f);
        ZvErr_Clear();
        return;
    }
    Ref keep = Ref::borrow(value);
    // Output buffered in C stdout is pushed out first, so that it appears before the traceback.
    std::fflush(stdout);
    ZvObject* type = reinterpret_cast<ZvObject*>(Zv_TYPE(value));
    int err = 0;
    Ref tb = Ref::steal(ZvException_GetTraceback(value));
    if (tb && ZvTraceBack_Check(tb.get())) err = ZvTraceBack_Print(tb.get(), f);
    // The object whose text follows the type name: the exception itself, unless a syntax error's
    // bare message replaces it below.
    Ref shown = Ref::borrow(value);
    // The mere presence of this attribute marks an exception that carries a source location; its
    // value is not read.
    if (err == 0 && ZvObject_HasAttrString(value, "print_file_and_line")) {
        SyntaxLocation loc;
        // A location that cannot be read is no reason to lose the report: the error is dropped and
        // the exception is shown like an ordinary one.
        if (!parse_syntax_error(value, &loc)) {
            ZvErr_Clear();
        } else {
            char buf[10];
            ZvFile_WriteString("  File \"", f);
            ZvFile_WriteString(loc.filename ? loc.filename : "<string>", f);
            ZvFile_WriteString("\", line ", f);
            std::snprintf(buf, sizeof buf, "%d", loc.lineno);
            ZvFile_WriteString(buf, f);
            ZvFile_WriteString("\n", f);
            if (loc.text) print_error_text(f, loc.offset, loc.text);
            // The file and line are already printed, so only the message is shown after the type
            // name, not the text of the whole exception.
            shown = std::move(loc.message);
            err = ZvErr_Occurred() ? -1 : 0;
        }
    }
    // The name is printed as module, dot, type, with the module left out for builtins. An unusable
    // __module__ prints as "<unknown>" with no dot after it.
    if (err == 0) {
        Ref modname = Ref::steal(ZvObject_GetAttrString(type, "__module__"));
        if (!modname || !ZvUnicode_Check(modname.get())) {
            ZvErr_Clear();
            err = ZvFile_WriteString("<unknown>", f);
        } else {
            const char* mod = _ZvUnicode_AsString(modname.get());
            if (!mod) {
                ZvErr_Clear();
                err = ZvFile_WriteString("<unknown>", f);
            } else if (std::strcmp(mod, "builtins") != 0) {
                err = ZvFile_WriteString(mod, f);
                err += ZvFile_WriteString(".", f);
            }
        }
        if (err == 0) {
            const char* name = reinterpret_cast<ZvTypeInstance*>(type)->tp_name;
            if (!name) {
                err = ZvFile_WriteString("<unknown>", f);
            } else {
                // tp_name may itself contain the module path, so only the part after the last dot
                // is used: "pkg.mod.Err" gives "Err", and the module printed above is not
                // repeated.
                const char* dot = std::strrchr(name, '.');
                err = ZvFile_WriteString(dot ? dot + 1 : name, f);
            }
        }
    }
    // An empty message adds nothing, not even the colon, so an exception without arguments shows
    // as its bare type name.
    if (err == 0 && shown && shown.get() != Zv_None) {
        Ref s = Ref::steal(ZvObject_Str(shown.get()));
        // If converting the exception to text fails, the message is left out and the line ends
        // after the type name; the error is cleared below.
        if (!s) {
            err = -1;
        } else if (!ZvUnicode_Check(s.get()) || ZvUnicode_GET_SIZE(s.get()) != 0) {
            err = ZvFile_WriteString(": ", f);
            if (err == 0) err = ZvFile_WriteObject(s.get(), f, ZV_PRINT_RAW);
        }
    }
    if (ZvErr_Occurred()) ZvErr_Clear();
    err = ZvFile_WriteString("\n", f);
    if (err != 0) ZvErr_Clear();
}

// Prints the chain of causes and contexts oldest first, then value. The chain is walked
// in a loop, not by recursion, so a chain of any length cannot exhaust the native stack.
void print_exception_recursive(ZvObject* f, ZvObject* value, ZvObject* seen) {
    std::vector<Ref> chain;          // value, then each exception it was raised from
    std::vector<const char*> links;  // links[i]: the line between chain[i + 1] and chain[i]
    chain.push_back(Ref::borrow(value));
    for (ZvObject* cur = value;;) {
        // Each exception is recorded before its links are followed. If recording fails, seen is
        // given up, which ends the walk at the next test; what was collected so far is still
        // printed.
        if (seen && ZvSet_Add(seen, cur) < 0) {
            ZvErr_Clear();
            seen = nullptr;
        }
        // Without the set a cycle could not be noticed, so no link is followed. That is also the
        // case when the caller passes null: only value is printed.
        if (!seen || !ZvExceptionInstance_Check(cur)) break;
        Ref next;
        const char* link = nullptr;
        // An explicit cause wins over the context. When there is no cause, or it was already seen,
        // the context is tried instead.
        Ref cause = Ref::steal(ZvException_GetCause(cur));
        if (cause && cause.get() != Zv_None) {
            int in = ZvSet_Contains(seen, cause.get());
            if (in == -1) {
                ZvErr_Clear();
            } else if (!in) {
                next = std::move(cause);
                link = kCauseMessage;
            }
        }
        if (!link) {
            Ref context = Ref::steal(ZvException_GetContext(cur));
            if (context && context.get() != Zv_None) {
                // Skipping what was seen breaks cycles: if a has context b and b has context a,
                // the chain is a, b and the walk stops at b.
                int in = ZvSet_Contains(seen, context.get());
                if (in == -1) {
                    ZvErr_Clear();
                } else if (!in) {
                    next = std::move(context);
                    link = kContextMessage;
                }
            }
        }
        if (!link) break;
        // cur is a plain pointer; the reference moved into chain on the next line keeps the
        // exception alive for the next round and for the printing.
        cur = next.get();
        chain.push_back(std::move(next));
        links.push_back(link);
    }
    // Goes backwards, so the exception that came first is printed first. For chain C, B, A with
    // links l0, l1 the output is A, l1, B, l0, C.
    for (size_t i = chain.size(); i-- > 0;) {
        print_exception(f, chain[i].get());
        if (i > 0 && ZvFile_WriteString(links[i - 1], f) != 0) ZvErr_Clear();
    }
}

}  // namespace

extern "C" {

// ---- Parsing -------------------------------------------------------------------------

void ZvParser_SetError(ZvParseErrorInfo* err) {
    // Turns a parser failure into a pending exception. It takes over err->text: on every way out
    // the buffer is freed and the pointer set to null, so callers must not use or free it
    // afterwards.
    ZvObject* errtype = ZvExc_SyntaxError;
    const char* msg = nullptr;
    switch (err->error) {
        case PARSE_END_OF_FILE: msg = "unexpected EOF while parsing"; break;
        case PARSE_INTERRUPTED:
            // An exception that is already pending is kept; KeyboardInterrupt is set only when
            // there is none. No source position is attached, hence the early return.
            if (!ZvErr_Occurred()) ZvErr_SetNone(ZvExc_KeyboardInterrupt);
            if (err->text) {
                ZvObject_Free(err->text);
                err->text = nullptr;
            }
            return;
        case PARSE_BAD_TOKEN: msg = "invalid token"; break;
        case PARSE_SYNTAX_ERROR:
            // Set in advance for the three indentation messages; the last branch goes back to
            // plain SyntaxError.
            errtype = ZvExc_IndentationError;
            if (err->expected == 5)
                msg = "expected an indented block";
            else if (err->token == 5)
                msg = "unexpected indent";
            else if (err->token == 6)
                msg = "unexpected unindent";
            else {
                errtype = ZvExc_SyntaxError;
                msg = "invalid syntax";
            }
            break;
        case PARSE_NO_MEMORY:
            ZvErr_NoMemory();
            if (err->text) {
                ZvObject_Free(err->text);
                err->text = nullptr;
            }
            return;
        case PARSE_TABS_SPACES:
            errtype = ZvExc_TabError;
            msg = "inconsistent use of tabs and spaces in indentation";
            break;
        case PARSE_TOO_MANY_CHILDREN: msg = "expression too long"; break;
        case PARSE_TOO_DEEP:
            errtype = ZvExc_IndentationError;
            msg = "too many levels of indentation";
            break;
        case PARSE_BAD_DEDENT:
            errtype = ZvExc_IndentationError;
            msg = "unindent does not match any outer indentation level";
            break;
        case PARSE_EOF_IN_TRIPLE: msg = "EOF while scanning triple-quoted string literal"; break;
        case PARSE_EOL_IN_STRING: msg = "EOL while scanning string literal"; break;
        case PARSE_BAD_CONTINUATION: msg = "unexpected character after line continuation character"; break;
        case PARSE_BAD_IDENTIFIER: msg = "invalid character in identifier"; break;
        // Leaves msg null, because the message is taken from the pending decoding exception below.
        case PARSE_DECODE_ERROR: break;
        default:
            std::fprintf(stderr, "error=%d\n", err->error);
            msg = "unknown parsing error";
            break;
    }
    Ref message;
    if (err->error == PARSE_DECODE_ERROR) {
        ZvObject *t, *v, *tb;
        // The decoding exception is replaced, not chained: its text becomes the message of the new
        // SyntaxError. If there is no value, or its text cannot be made, a fixed message is used.
        ZvErr_Fetch(&t, &v, &tb);
        if (v) message = Ref::steal(ZvObject_Str(v));
        if (!message) {
            ZvErr_Clear();
            msg = "unknown decode error";
        }
        Zv_XDECREF(t);
        Zv_XDECREF(v);
        Zv_XDECREF(tb);
    }
    // msg is not null whenever this runs: each case that gets here sets it, and the decode case
    // does so when it found no message.
    if (!message) message = Ref::steal(ZvUnicode_FromString(msg));
    Ref text;
    // "replace" lets a source line with invalid UTF-8 be shown anyway, instead of failing while
    // the error is being built.
    if (err->text)
        text = Ref::steal(ZvUnicode_DecodeUTF8(err->text, static_cast<Zv_ssize_t>(std::strlen(err->text)), "replace"));
    else
        text = Ref::borrow(Zv_None);
    Ref value;
    if (message && text) {
        // Builds (message, (filename, line, offset, text)), the layout that parse_syntax_error
        // unpacks.
        Ref where = Ref::steal(Zv_BuildValue("(ziiO)", err->filename, err->line, err->offset, text.get()));
        if (where) value = Ref::steal(Zv_BuildValue("(OO)", message.get(), where.get()));
    }
    // Errors from building the value are dropped, so the parse error is still raised, without a
    // value if need be.
    ZvErr_Clear();
    ZvErr_SetObject(errtype, value.get());
    if (err->text) {
        ZvObject_Free(err->text);
        err->text = nullptr;
    }
}

// Parses to a node tree, then converts that into a syntax tree in arena, so the result is valid
// only until the arena is freed. Null means an exception is set.
ZvAstMod* ZvParser_ASTFromString(const char* text, const char* filename, int start, ZvCompileFlags* flags,
                                 ZvArena* arena) {
    ZvParseErrorInfo err;
    int iflags = parser_flags(flags);
    ZvNode* n = ZvParser_ParseStringFlagsFilenameEx(text, filename, &_ZvParser_Grammar, start, &err, &iflags);
    if (!n) {
        ZvParser_SetError(&err);
        return nullptr;
    }
    // The conversion needs a flags object even when the caller gave none; what is collected in the
    // local one is lost on return.
    ZvCompileFlags local = {0};
    if (!flags) flags = &local;
    // Future features met by the parser are stored in the caller's flags, where the later compile
    // step, given the same flags, finds them.
    flags->cf_flags |= iflags & ZvCF_FUTURE_MASK;
    ZvAstMod* mod = ZvAST_FromNode(n, flags, filename, arena);
    // The node tree is only an intermediate form and is freed whether or not the conversion
    // worked.
    ZvNode_Free(n);
    return mod;
}

// Like ZvParser_ASTFromString, but reads from a stream, with an encoding and prompts for
// interactive use. *errcode is written only when the parser fails, not when the conversion to a
// syntax tree does, so a caller that tests it must initialise it.
ZvAstMod* ZvParser_ASTFromFile(FILE* fp, const char* filename, const char* enc, int start, const char* ps1,
                               const char* ps2, ZvCompileFlags* flags, int* errcode, ZvArena* arena) {
    ZvParseErrorInfo err;
    int iflags = parser_flags(flags);
    ZvNode* n = ZvParser_ParseFileFlagsEx(fp, filename, enc, &_ZvParser_Grammar, start, ps1, ps2, &err, &iflags);
    if (!n) {
        if (errcode) *errcode = err.error;
        ZvParser_SetError(&err);
        return nullptr;
    }
    ZvCompileFlags local = {0};
    if (!flags) flags = &local;
    flags->cf_flags |= iflags & ZvCF_FUTURE_MASK;
    ZvAstMod* mod = ZvAST_FromNode(n, flags, filename, arena);
    ZvNode_Free(n);
    return mod;
}

// This and the variants below stop at the node tree, which the caller must release with
// ZvNode_Free. On failure they return null with the exception set by ZvParser_SetError.
ZvNode* ZvParser_SimpleParseFileFlags(FILE* fp, const char* filename, int start, int flags) {
    ZvParseErrorInfo err;
    ZvNode* n = ZvParser_ParseFileFlags(fp, filename, nullptr, &_ZvParser_Grammar, start, nullptr, nullptr, &err,
                                        flags);
    if (!n) ZvParser_SetError(&err);
    return n;
}

ZvNode* ZvParser_SimpleParseStringFlags(const char* text, int start, int flags) {
    ZvParseErrorInfo err;
    ZvNode* n = ZvParser_ParseStringFlags(text, &_ZvParser_Grammar, start, &err, flags);
    if (!n) ZvParser_SetError(&err);
    return n;
}

ZvNode* ZvParser_SimpleParseStringFlagsFilename(const char* text, const char* filename, int start, int flags) {
    ZvParseErrorInfo err;
    ZvNode* n = ZvParser_ParseStringFlagsFilename(text, filename, &_ZvParser_Grammar, start, &err, flags);
    if (!n) ZvParser_SetError(&err);
    return n;
}

ZvNode* ZvParser_SimpleParseStringFilename(const char* text, const char* filename, int start) {
    return ZvParser_SimpleParseStringFlagsFilename(text, filename, start, 0);
}
ZvNode* ZvParser_SimpleParseFile(FILE* fp, const char* filename, int start) {
    return ZvParser_SimpleParseFileFlags(fp, filename, start, 0);
}
ZvNode* ZvParser_SimpleParseString(const char* text, int start) {
    return ZvParser_SimpleParseStringFlags(text, start, 0);
}

// ---- Running -------------------------------------------------------------------------

ZvObject* ZvRun_StringFlags(const char* text, int start, ZvObject* globals, ZvObject* locals,
                            ZvCompileFlags* flags) {
    // One arena holds everything built for this run. It is freed only after run_mod has finished,
    // on success and failure alike; the returned object does not live in it.
    ZvArena* arena = ZvArena_New();
    if (!arena) return nullptr;
    ZvObject* ret = nullptr;
    ZvAstMod* mod = ZvParser_ASTFromString(text, "<string>", start, flags, arena);
    if (mod) ret = run_mod(mod, "<string>", globals, locals, flags, arena);
    ZvArena_Free(arena);
    return ret;
}

ZvObject* ZvRun_FileExFlags(FILE* fp, const char* filename, int start, ZvObject* globals, ZvObject* locals,
                            int closeit, ZvCompileFlags* flags) {
    ZvArena* arena = ZvArena_New();
    if (!arena) return nullptr;
    ZvAstMod* mod = ZvParser_ASTFromFile(fp, filename, nullptr, start, nullptr, nullptr, flags, nullptr, arena);
    // The source is fully read once parsing is over, so the stream is closed before the code runs,
    // and also when parsing failed.
    if (closeit) std::fclose(fp);
    ZvObject* ret = mod ? run_mod(mod, filename, globals, locals, flags, arena) : nullptr;
    ZvArena_Free(arena);
    return ret;
}

// Parses and compiles without running. Returns a code object, or with ZvCF_ONLY_AST the syntax
// tree as an object; that conversion has to happen before the arena holding mod is freed.
ZvObject* Zv_CompileStringFlags(const char* text, const char* filename, int start, ZvCompileFlags* flags) {
    ZvArena* arena = ZvArena_New();
    if (!arena) return nullptr;
    ZvObject* result = nullptr;
    ZvAstMod* mod = ZvParser_ASTFromString(text, filename, start, flags, arena);
    if (mod) {
        if (flags && (flags->cf_flags & ZvCF_ONLY_AST))
            result = ZvAST_mod2obj(mod);
        else
            result = reinterpret_cast<ZvObject*>(ZvAST_Compile(mod, filename, flags, arena));
    }
    ZvArena_Free(arena);
    return result;
}

// Stops after the symbol table pass: no code is generated or run. The arena is released once the
// table has been built from the tree.
ZvSymtable* Zv_SymtableString(const char* text, const char* filename, int start) {
    ZvArena* arena = ZvArena_New();
    if (!arena) return nullptr;
    ZvCompileFlags local = {0};
    ZvSymtable* st = nullptr;
    ZvAstMod* mod = ZvParser_ASTFromString(text, filename, start, &local, arena);
    if (mod) st = ZvSymtable_Build(mod, filename, nullptr);
    ZvArena_Free(arena);
    return st;
}

// Uses the dictionary of __main__ as both globals and locals, so names persist between calls: "x =
// 1" in one call is visible to the next. An exception is printed here, not passed on; the caller
// sees only -1.
int ZvRun_SimpleStringFlags(const char* command, ZvCompileFlags* flags) {
    ZvObject* m = ZvImport_AddModule("__main__");
    if (!m) return -1;
    ZvObject* d = ZvModule_GetDict(m);
    ZvObject* v = ZvRun_StringFlags(command, ZV_file_input, d, d, flags);
    if (!v) {
        ZvErr_Print();
        return -1;
    }
    Zv_DECREF(v);
    return 0;
}

int ZvRun_SimpleFileExFlags(FILE* fp, const char* filename, int closeit, ZvCompileFlags* flags) {
    ZvObject* m = ZvImport_AddModule("__main__");
    if (!m) return -1;
    // The running code could remove __main__ from the loaded modules; this reference keeps d
    // usable for the cleanup at the end.
    Ref keep = Ref::borrow(m);
    ZvObject* d = ZvModule_GetDict(m);
    bool set_file_name = false;
    int ret = -1;
    // An existing __file__ is left alone. set_file_name records that this call added the entry, so
    // that only then is it removed at the end.
    if (!ZvDict_GetItemString(d, "__file__")) {
        Ref f = Ref::steal(ZvUnicode_DecodeFSDefault(filename));
        if (!f) return -1;
        if (ZvDict_SetItemString(d, "__file__", f.get()) < 0) return -1;
        set_file_name = true;
    }
    size_t len = std::strlen(filename);
    // The last four characters: "a.zvc" gives ".zvc". A name of four characters or fewer, such as
    // ".zvc" itself, counts as having no extension.
    const char* ext = len > 4 ? filename + len - 4 : "";
    ZvObject* v;
    if (maybe_zvc_file(fp, filename, ext, closeit)) {
        if (closeit) std::fclose(fp);
        // The compiled form is binary, so the file is opened again in binary mode, which also
        // starts it at offset 0 as run_zvc_file needs.
        fp = std::fopen(filename, "rb");
        if (!fp) {
            std::fputs("zelvan: Can't reopen .zvc file\n", stderr);
            goto done;
        }
        // Changes the setting for the whole process, and it stays on after this file has run.
        if (std::strcmp(ext, ".zvo") == 0) Zv_OptimizeFlag = 1;
        v = run_zvc_file(fp, d, d, flags);
    } else {
        v = ZvRun_FileExFlags(fp, filename, ZV_file_input, d, d, closeit, flags);
    }
    // Runs before the error report so that the program's own output comes out first; flush_io
    // keeps the pending exception for ZvErr_Print.
    flush_io();
    if (!v) {
        ZvErr_Print();
        goto done;
    }
    Zv_DECREF(v);
    ret = 0;
done:
    // The script may have deleted __file__ itself, so a failure to remove it is ignored.
    if (set_file_name && ZvDict_DelItemString(d, "__file__") < 0) ZvErr_Clear();
    return ret;
}

int Zv_FdIsInteractive(FILE* fp, const char* filename) {
    if (isatty(fileno(fp))) return 1;
    if (!Zv_InteractiveFlag) return 0;
    return !filename || std::strcmp(filename, "<stdin>") == 0 || std::strcmp(filename, "???") == 0;
}

// Reads, runs and reports a single statement. Returns 0 on success, PARSE_END_OF_FILE when the
// input is used up, and -1 on failure; a parse or run error has then already been printed.
int ZvRun_InteractiveOneFlags(FILE* fp, const char* filename, ZvCompileFlags* flags) {
    Ref enc_obj;
    const char* enc = nullptr;
    // Only C stdin takes its encoding from sys.stdin; for other streams enc stays null. enc points
    // into enc_obj, which therefore has to live until parsing is done.
    if (fp == stdin) {
        ZvObject* in = ZvSys_GetObject("stdin");
        if (!in || in == Zv_None) return -1;
        enc_obj = Ref::steal(ZvObject_GetAttrString(in, "encoding"));
        if (!enc_obj) {
            ZvErr_Clear();
            return -1;
        }
        if (ZvUnicode_Check(enc_obj.get())) {
            enc = _ZvUnicode_AsString(enc_obj.get());
            if (!enc) ZvErr_Clear();
        }
    }
    Ref prompts[2];
    const char* ps[2] = {"", ""};
    const char* names[2] = {"ps1", "ps2"};
    // The prompts are looked up and converted to text for each statement, so changes to sys.ps1
    // take effect at once, and an object whose text varies gives a new prompt each time. A missing
    // or unconvertible one becomes an empty string.
    for (int i = 0; i < 2; ++i) {
        ZvObject* v = ZvSys_GetObject(names[i]);
        if (!v) continue;
        prompts[i] = Ref::steal(ZvObject_Str(v));
        if (!prompts[i]) {
            ZvErr_Clear();
        } else if (ZvUnicode_Check(prompts[i].get())) {
            const char* t = _ZvUnicode_AsString(prompts[i].get());
            if (t)
                ps[i] = t;
            else
                ZvErr_Clear();
        }
    }
    ZvArena* arena = ZvArena_New();
    if (!arena) return -1;
    int errcode = 0;
    ZvAstMod* mod = ZvParser_ASTFromFile(fp, filename, enc, ZV_single_input, ps[0], ps[1], flags, &errcode, arena);
    if (!mod) {
        ZvArena_Free(arena);
        // End of input is the normal way to finish, so its SyntaxError is dropped and reported by
        // return value; other failures are printed.
        if (errcode == PARSE_END_OF_FILE) {
            ZvErr_Clear();
            return PARSE_END_OF_FILE;
        }
        ZvErr_Print();
        return -1;
    }
    ZvObject* m = ZvImport_AddModule("__main__");
    if (!m) {
        ZvArena_Free(arena);
        return -1;
    }
    ZvObject* d = ZvModule_GetDict(m);
    ZvObject* v = run_mod(mod, filename, d, d, flags, arena);
    ZvArena_Free(arena);
    flush_io();
    if (!v) {
        ZvErr_Print();
        return -1;
    }
    Zv_DECREF(v);
    return 0;
}

// Repeats ZvRun_InteractiveOneFlags until the input ends. A return of -1 does not stop it, so
// after a failed statement the next one is read.
int ZvRun_InteractiveLoopFlags(FILE* fp, const char* filename, ZvCompileFlags* flags) {
    ZvCompileFlags local = {0};
    // One flags object serves all rounds, so a future feature switched on by one statement stays
    // on for those after it.
    if (!flags) flags = &local;
    // Prompts that are already set are respected; the defaults only fill gaps, and a failure to
    // set them is cleared before the loop.
    if (!ZvSys_GetObject("ps1")) {
        Ref v = Ref::steal(ZvUnicode_FromString(">>> "));
        if (v) ZvSys_SetObject("ps1", v.get());
    }
    if (!ZvSys_GetObject("ps2")) {
        Ref v = Ref::steal(ZvUnicode_FromString("... "));
        if (v) ZvSys_SetObject("ps2", v.get());
    }
    ZvErr_Clear();
    for (;;) {
        // Without a readable sys.stdin no statement can be read on C stdin: end the loop
        // instead of failing forever.
        if (fp == stdin) {
            ZvObject* in = ZvSys_GetObject("stdin");
            if (!in || in == Zv_None || !ZvObject_HasAttrString(in, "encoding")) {
                ZvErr_Clear();
                std::fputs("zelvan: sys.stdin is not available; leaving the interactive loop\n", stderr);
                return 0;
            }
        }
        int ret = ZvRun_InteractiveOneFlags(fp, filename, flags);
        if (ret == PARSE_END_OF_FILE) return 0;
    }
}

int ZvRun_AnyFileExFlags(FILE* fp, const char* filename, int closeit, ZvCompileFlags* flags) {
    if (!filename) filename = "???";
    if (Zv_FdIsInteractive(fp, filename)) {
        int err = ZvRun_InteractiveLoopFlags(fp, filename, flags);
        // The interactive loop leaves the stream open, so closeit is honoured here; on the script
        // path it is passed down instead.
        if (closeit) std::fclose(fp);
        return err;
    }
    return ZvRun_SimpleFileExFlags(fp, filename, closeit, flags);
}

// This and the short forms below fill in defaults: closeit 0, which leaves the stream to the
// caller, and null flags, with which future features are not remembered from one call to the next.
int ZvRun_AnyFile(FILE* fp, const char* name) { return ZvRun_AnyFileExFlags(fp, name, 0, nullptr); }
int ZvRun_AnyFileEx(FILE* fp, const char* name, int closeit) { return ZvRun_AnyFileExFlags(fp, name, closeit, nullptr); }
int ZvRun_AnyFileFlags(FILE* fp, const char* name, ZvCompileFlags* flags) {
    return ZvRun_AnyFileExFlags(fp, name, 0, flags);
}
ZvObject* ZvRun_File(FILE* fp, const char* name, int start, ZvObject* g, ZvObject* l) {
    return ZvRun_FileExFlags(fp, name, start, g, l, 0, nullptr);
}
ZvObject* ZvRun_FileEx(FILE* fp, const char* name, int start, ZvObject* g, ZvObject* l, int closeit) {
    return ZvRun_FileExFlags(fp, name, start, g, l, closeit, nullptr);
}
ZvObject* ZvRun_FileFlags(FILE* fp, const char* name, int start, ZvObject* g, ZvObject* l, ZvCompileFlags* flags) {
    return ZvRun_FileExFlags(fp, name, start, g, l, 0, flags);
}
int ZvRun_SimpleFile(FILE* fp, const char* name) { return ZvRun_SimpleFileExFlags(fp, name, 0, nullptr); }
int ZvRun_SimpleFileEx(FILE* fp, const char* name, int closeit) {
    return ZvRun_SimpleFileExFlags(fp, name, closeit, nullptr);
}
ZvObject* ZvRun_String(const char* text, int start, ZvObject* g, ZvObject* l) {
    return ZvRun_StringFlags(text, start, g, l, nullptr);
}
int ZvRun_SimpleString(const char* text) { return ZvRun_SimpleStringFlags(text, nullptr); }
ZvObject* Zv_CompileString(const char* text, const char* name, int start) {
    return Zv_CompileStringFlags(text, name, start, nullptr);
}
int ZvRun_InteractiveOne(FILE* fp, const char* name) { return ZvRun_InteractiveOneFlags(fp, name, nullptr); }
int ZvRun_InteractiveLoop(FILE* fp, const char* name) { return ZvRun_InteractiveLoopFlags(fp, name, nullptr); }

// ---- Reporting -----------------------------------------------------------------------

void ZvErr_Display(ZvObject* type, ZvObject* value, ZvObject* traceback) {
    (void)type;
    (void)traceback;
    // Only value matters: its traceback is read from the exception itself, which is why
    // ZvErr_PrintEx attaches the traceback before calling.
    ZvObject* f = ZvSys_GetObject("stderr");
    // None is taken as a wish for silence, while a missing sys.stderr falls back to a raw dump on
    // C stderr.
    if (f == Zv_None) return;
    if (!f) {
        _ZvObject_Dump(value);
        std::fputs("lost sys.stderr\n", stderr);
        return;
    }
    Ref keep = Ref::borrow(f);
    Ref seen = Ref::steal(ZvSet_New(nullptr));
    // Display goes on without the set, but then shows value alone, without its causes and
    // contexts.
    if (!seen) ZvErr_Clear();
    if (value) print_exception_recursive(f, value, seen.get());
}

// Takes the pending exception and reports it through sys.excepthook. On return it is no longer
// pending. For SystemExit the process ends here, unless Zv_InspectFlag is set.
void ZvErr_PrintEx(int set_sys_last_vars) {
    if (ZvErr_ExceptionMatches(ZvExc_SystemExit)) handle_system_exit();
    ZvObject *exception, *v, *tb;
    ZvErr_Fetch(&exception, &v, &tb);
    if (!exception) return;
    // The hook and the display need a real exception instance, while the fetched value may still
    // be raw constructor arguments or null.
    ZvErr_NormalizeException(&exception, &v, &tb);
    // None stands in for a missing traceback or value, because both are packed into the hook's
    // arguments and stored in sys as objects.
    if (!tb) {
        tb = Zv_None;
        Zv_INCREF(tb);
    }
    if (!v) {
        v = Zv_None;
        Zv_INCREF(v);
    }
    if (ZvExceptionInstance_Check(v) && tb != Zv_None) ZvException_SetTraceback(v, tb);
    ZvErr_Clear();
    // Keeps the exception reachable from sys after the report; a failure to store it is cleared so
    // that it cannot disturb the hook call.
    if (set_sys_last_vars) {
        ZvSys_SetObject("last_type", exception);
        ZvSys_SetObject("last_value", v);
        ZvSys_SetObject("last_traceback", tb);
        ZvErr_Clear();
    }
    ZvObject* hook = ZvSys_GetObject("excepthook");
    if (hook) {
        Ref h = Ref::borrow(hook);
        Ref args = Ref::steal(ZvTuple_Pack(3, exception, v, tb));
        Ref result = args ? Ref::steal(ZvEval_CallObjectWithKeywords(h.get(), args.get(), nullptr)) : Ref();
        // Reached when the hook raised or its arguments could not be built. A SystemExit from the
        // hook ends the process as usual; otherwise the hook's error is shown first and then the
        // original, both by the default display, so neither is lost.
        if (!result) {
            if (ZvErr_ExceptionMatches(ZvExc_SystemExit)) handle_system_exit();
            ZvObject *exception2, *v2, *tb2;
            ZvErr_Fetch(&exception2, &v2, &tb2);
            ZvErr_NormalizeException(&exception2, &v2, &tb2);
            if (!exception2) {
                exception2 = Zv_None;
                Zv_INCREF(exception2);
            }
            if (!v2) {
                v2 = Zv_None;
                Zv_INCREF(v2);
            }
            if (!tb2) {
                tb2 = Zv_None;
                Zv_INCREF(tb2);
            }
            if (ZvExceptionInstance_Check(v2) && tb2 != Zv_None) ZvException_SetTraceback(v2, tb2);
            std::fflush(stdout);
            ZvSys_WriteStderr("Error in sys.excepthook:\n");
            ZvErr_Display(exception2, v2, tb2);
            ZvSys_WriteStderr("\nOriginal exception was:\n");
            ZvErr_Display(exception, v, tb);
            Zv_DECREF(exception2);
            Zv_DECREF(v2);
            Zv_DECREF(tb2);
        }
    } else {
        ZvSys_WriteStderr("sys.excepthook is missing\n");
        ZvErr_Display(exception, v, tb);
    }
    Zv_XDECREF(exception);
    Zv_XDECREF(v);
    Zv_XDECREF(tb);
}

// Also stores the exception in sys.last_type, sys.last_value and sys.last_traceback.
void ZvErr_Print(void) { ZvErr_PrintEx(1); }

}  // extern "C"
