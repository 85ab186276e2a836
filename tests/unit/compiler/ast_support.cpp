// Dumps of AST records through the generated field tables, and the parse-and-build helper.
#include "compiler/ast_support.hpp"

#include <cstdio>

#include "ast_meta.hpp"
#include "support/runtime.hpp"
#include "zv_parser.h"

namespace zvtest {

namespace {

using zv::astmeta::Field;
using zv::astmeta::T;
using zv::astmeta::type_of;

// Text of a name or constant in a dump. A null pointer and the None object both read "None";
// strings get quotes without escaping; types other than str and bytes go through str().
std::string object_text(ZvObject* o) {
    if (!o) return "None";
    if (Zv_TYPE(o) == &ZvUnicode_Type) return "'" + text_of(o) + "'";
    if (Zv_TYPE(o) == &ZvBytes_Type) {
        std::string s = "b'";
        const char* p = ZvBytes_AS_STRING(o);
        for (Zv_ssize_t i = 0; i < ZvBytes_GET_SIZE(o); ++i) {
            // Plain char may be signed, so without this cast a byte such as 0xff would be
            // negative, and both the range test and the hex output would be wrong.
            unsigned char ch = static_cast<unsigned char>(p[i]);
            char buf[8];
            // Control bytes, bytes from 0x7f up, backslashes and quotes become hex escapes, so the
            // two bytes 0x61 0x0a print as b'a\x0a'. An escape takes four characters and a
            // terminator, which fits in buf.
            if (ch < 0x20 || ch >= 0x7f || ch == '\\' || ch == '\'') {
                std::snprintf(buf, sizeof buf, "\\x%02x", ch);
                s += buf;
            } else {
                s += static_cast<char>(ch);
            }
        }
        return s + "'";
    }
    ZvObject* str = ZvObject_Str(o);
    if (!str) {
        // The failed str() left an exception pending. It is dropped so that a later take_error
        // does not report it as the result of the code under test.
        ZvErr_Clear();
        return "<unprintable>";
    }
    std::string s = text_of(str);
    Zv_DECREF(str);
    return s;
}

// dump and dump_value call each other, one per record and one per field, until they reach fields
// that hold no record.
void dump(std::string& out, T type, const void* rec, bool positions);

// Writes one field. Sequences must be handled first, because f.type names the element type and
// says nothing of the slot being a sequence pointer.
void dump_value(std::string& out, const Field& f, const char* base, bool positions) {
    const void* slot = base + f.offset;
    const auto& ft = type_of(f.type);
    if (f.sequence) {
        if (f.type == T::cmpop) {
            auto* s = *static_cast<asdl_int_seq* const*>(slot);
            if (!s) {
                out += "None";
                return;
            }
            out += "[";
            for (int i = 0; i < s->size; ++i) {
                if (i) out += ", ";
                // Operator values start at 1 and the name table at 0. Unlike the single enum case
                // below, there is no range check here, so the elements must be valid operators.
                out += ft.values[s->elements[i] - 1];
            }
            out += "]";
            return;
        }
        auto* s = *static_cast<asdl_seq* const*>(slot);
        if (!s) {
            out += "None";
            return;
        }
        out += "[";
        for (int i = 0; i < s->size; ++i) {
            if (i) out += ", ";
            void* e = asdl_seq_GET(s, i);
            // Identifier elements are objects, not records, and must not reach dump. object_text
            // copes with a null one itself; null records are written as None on the next line.
            if (f.type == T::identifier) out += object_text(static_cast<ZvObject*>(e));
            else if (!e) out += "None";
            else dump(out, f.type, e, positions);
        }
        out += "]";
        return;
    }
    switch (f.type) {
    case T::identifier:
    case T::string:
    case T::object:
        out += object_text(*static_cast<ZvObject* const*>(slot));
        return;
    // Int and enum fields are stored inline in the record, while the object types above and the
    // records below are reached through a pointer in the slot.
    case T::Int:
        out += std::to_string(*static_cast<const int*>(slot));
        return;
    default:
        break;
    }
    if (ft.is_enum) {
        int v = *static_cast<const int*>(slot);
        // A value outside 1 to kind_count prints as a number, such as "<99>", instead of indexing
        // past the names.
        out += v >= 1 && v <= ft.kind_count ? ft.values[v - 1] : "<" + std::to_string(v) + ">";
        return;
    }
    const void* sub = *static_cast<const void* const*>(slot);
    if (!sub) out += "None";
    else dump(out, f.type, sub, positions);
}

void dump(std::string& out, T type, const void* rec, bool positions) {
    const auto& t = type_of(type);
    // A record of a sum type begins with its kind as an int counted from 1, so kind 1 is kinds[0].
    // A type that is not a sum has a single description at index 0 and no leading kind.
    const auto& k = t.is_sum ? t.kinds[*static_cast<const int*>(rec) - 1] : t.kinds[0];
    out += k.name;
    if (k.field_count) {
        out += "(";
        for (int i = 0; i < k.field_count; ++i) {
            if (i) out += ", ";
            dump_value(out, k.fields[i], static_cast<const char*>(rec), positions);
        }
        out += ")";
    }
    // Types without line and column have no valid offsets to read, hence the has_position test
    // even when positions are asked for.
    if (positions && t.has_position) {
        const char* base = static_cast<const char*>(rec);
        out += "@" + std::to_string(*reinterpret_cast<const int*>(base + t.lineno_offset)) + ":" +
               std::to_string(*reinterpret_cast<const int*>(base + t.col_offset_offset));
    }
}

}  // namespace

// mod must not be null: dump reads the record without a check, so callers turn a failed build into
// take_error's text first.
std::string dump_ast(const ZvAstMod* mod, bool positions) {
    std::string out;
    dump(out, T::mod, mod, positions);
    return out;
}

std::string take_error() {
    if (!ZvErr_Occurred()) return "<none>";
    ZvObject *t, *v, *tb;
    // Fetch clears the pending exception and hands over three references, any of which may be
    // null. They are released at the end of the function.
    ZvErr_Fetch(&t, &v, &tb);
    std::string name = t && ZvType_Check(t) ? reinterpret_cast<ZvTypeInstance*>(t)->tp_name : "?";
    std::string msg;
    // This has to come before normalising, which would turn the tuple into an exception instance.
    // For example ("bad", ("<test>", 3, 0, "x")) gives "bad @3", and so does ("bad", 3).
    if (v && ZvTuple_Check(v) && ZvTuple_GET_SIZE(v) == 2) {
        // an unnormalised SyntaxError value: (message, line) or (message, (file, line, ...))
        ZvObject* where = ZvTuple_GET_ITEM(v, 1);
        ZvObject* line = where;
        if (ZvTuple_Check(where) && ZvTuple_GET_SIZE(where) == 4) line = ZvTuple_GET_ITEM(where, 1);
        msg = text_of(ZvTuple_GET_ITEM(v, 0)) + " @" + object_text(line);
    } else if (v) {
        // An exception may be pending as a type with a bare value. Normalising makes v an
        // instance, so that args and lineno can be looked up on it.
        ZvErr_NormalizeException(&t, &v, &tb);
        ZvObject* args = ZvObject_GetAttrString(v, "args");
        if (args && ZvTuple_Check(args) && ZvTuple_GET_SIZE(args) >= 1) {
            msg = object_text(ZvTuple_GET_ITEM(args, 0));
            // object_text puts quotes round a string argument; they are cut off again, so 'abc'
            // shows as abc.
            if (msg.size() >= 2 && msg.front() == '\'') msg = msg.substr(1, msg.size() - 2);
        } else {
            // Without usable args the text is str() of the exception. A failed lookup has raised
            // an error of its own, which is cleared first.
            ZvErr_Clear();
            msg = object_text(v);
        }
        Zv_XDECREF(args);
        ZvObject* lineno = ZvObject_GetAttrString(v, "lineno");
        if (lineno && lineno != Zv_None) msg += " @" + object_text(lineno);
        // Most exception types have no lineno, and the failed lookup leaves an AttributeError
        // pending that must not outlive this function.
        if (!lineno) ZvErr_Clear();
        Zv_XDECREF(lineno);
    }
    Zv_XDECREF(t);
    Zv_XDECREF(v);
    Zv_XDECREF(tb);
    return name + ": " + msg;
}

std::string ast_of(const std::string& src, int start, bool positions, const char* filename) {
    ZvParseErrorInfo err;
    int flags = 0;
    ZvNode* tree = ZvParser_ParseStringFlagsFilenameEx(src.c_str(), filename, &_ZvParser_Grammar, start,
                                                       &err, &flags);
    if (!tree) {
        // On a parse failure err may hold a text buffer that the caller has to free. An exception
        // left by the parser is dropped as well, since the status number is the result.
        if (err.text) ZvObject_Free(err.text);
        ZvErr_Clear();
        return "PARSE " + std::to_string(err.error);
    }
    ZvArena* arena = ZvArena_New();
    ZvAstMod* mod = ZvAST_FromNode(tree, nullptr, filename, arena);
    // The text is complete before the arena goes, so the returned string does not depend on any
    // record.
    std::string out = mod ? dump_ast(mod, positions) : take_error();
    ZvArena_Free(arena);
    ZvNode_Free(tree);
    return out;
}

}  // namespace zvtest
