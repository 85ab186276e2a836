// The builtins module: the functions every frame finds when a name is neither local nor
// global, the built-in types and constants.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <utility>

#include "attribute_lookup.hpp"
#include "import.hpp"
#include "methodobject.hpp"
#include "ref.hpp"
#include "zv_ast.h"
#include "zelvan.h"

using zv::Ref;

extern "C" {
// Supplies the functions, types and constants of the builtins module, and holds the name of the
// file system encoding. _ZvBuiltin_Init creates the module from the static method table and then
// stores the constants and types in its dict. The flags in that table decide how arguments reach a
// function: as one object, a tuple, a tuple with a keyword dict, or a C array with a count.
// Results are new references, with nullptr for failure. compile, exec and eval share the step that
// extracts source text; the latter two also share the choice of namespaces and the adding of
// __builtins__.
char* Zv_FileSystemDefaultEncoding = nullptr;
// Zero means that a non-null Zv_FileSystemDefaultEncoding is a malloc block, which
// _Zv_SetFileSystemEncoding frees when it replaces it. Nonzero keeps that function from freeing
// the string.
int Zv_HasFileSystemDefaultEncoding = 0;
}

namespace {

// Gives a three-argument function the pointer type of the method table. The cast hides the real
// signature from the compiler, so an entry made with it must carry METH_WITH_KEYWORDS, or the
// function would be called with too few arguments.
template <ZvObject* (*Fn)(ZvObject*, ZvObject*, ZvObject*)>
ZvCFunctionFn kw(void) {
    return reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(Fn));
}

// ---- Direct wrappers ------------------------------------------------------------------

ZvObject* builtin_abs(ZvObject*, ZvObject* v) { return ZvNumber_Absolute(v); }
ZvObject* builtin_ascii(ZvObject*, ZvObject* v) { return ZvObject_ASCII(v); }
ZvObject* builtin_bin(ZvObject*, ZvObject* v) { return ZvNumber_ToBase(v, 2); }
ZvObject* builtin_oct(ZvObject*, ZvObject* v) { return ZvNumber_ToBase(v, 8); }
ZvObject* builtin_hex(ZvObject*, ZvObject* v) { return ZvNumber_ToBase(v, 16); }
ZvObject* builtin_repr(ZvObject*, ZvObject* v) { return ZvObject_Repr(v); }
// The identity is the object's address, so a number may come back once the first object has been
// freed.
ZvObject* builtin_id(ZvObject*, ZvObject* v) { return ZvLong_FromVoidPtr(v); }

ZvObject* builtin_chr(ZvObject*, ZvObject* args) {
    int x;
    if (!ZvArg_ParseTuple(args, "i:chr", &x)) return nullptr;
    return ZvUnicodeUCS2_FromOrdinal(x);
}

ZvObject* builtin_divmod(ZvObject*, ZvObject* const* args, Zv_ssize_t nargs) {
    ZvObject *v, *w;
    if (!zv::unpack_args(args, nargs, "divmod", 2, 2, &v, &w)) return nullptr;
    return ZvNumber_Divmod(v, w);
}

ZvObject* builtin_hash(ZvObject*, ZvObject* v) {
    Zv_hash_t h = ZvObject_Hash(v);
    // -1 is reserved for failure and is not a valid hash, so no separate look at the error state
    // is needed.
    if (h == -1) return nullptr;
    return ZvLong_FromSsize_t(static_cast<Zv_ssize_t>(h));
}

ZvObject* builtin_isinstance(ZvObject*, ZvObject* const* args, Zv_ssize_t nargs) {
    ZvObject *inst, *cls;
    if (!zv::unpack_args(args, nargs, "isinstance", 2, 2, &inst, &cls)) return nullptr;
    // The answer has three states: negative for an error raised by the check, 0 for no and
    // positive for yes. The error has to be split off before the bool is made, since -1 would
    // otherwise turn into True.
    int r = ZvObject_IsInstance(inst, cls);
    if (r < 0) return nullptr;
    return ZvBool_FromLong(r);
}

ZvObject* builtin_issubclass(ZvObject*, ZvObject* const* args, Zv_ssize_t nargs) {
    ZvObject *derived, *cls;
    if (!zv::unpack_args(args, nargs, "issubclass", 2, 2, &derived, &cls)) return nullptr;
    int r = ZvObject_IsSubclass(derived, cls);
    if (r < 0) return nullptr;
    return ZvBool_FromLong(r);
}

ZvObject* builtin_len(ZvObject*, ZvObject* v) {
    Zv_ssize_t n = ZvObject_Size(v);
    // A negative size counts as failure only together with a pending error.
    if (n < 0 && ZvErr_Occurred()) return nullptr;
    return ZvLong_FromSsize_t(n);
}

ZvObject* builtin_pow(ZvObject*, ZvObject* const* args, Zv_ssize_t nargs) {
    // unpack_args leaves z untouched when the third argument is missing, so None stands for "no
    // modulus" in both pow(x, y) and pow(x, y, None).
    ZvObject *v, *w, *z = Zv_None;
    if (!zv::unpack_args(args, nargs, "pow", 2, 3, &v, &w, &z)) return nullptr;
    return ZvNumber_Power(v, w, z);
}

ZvObject* builtin_format(ZvObject*, ZvObject* args) {
    ZvObject *value, *spec = nullptr;
    // The U format accepts only a str as the spec; without one, spec stays nullptr and
    // ZvObject_Format gets no spec at all.
    if (!ZvArg_ParseTuple(args, "O|U:format", &value, &spec)) return nullptr;
    return ZvObject_Format(value, spec);
}

// ---- Frames and namespaces ------------------------------------------------------------

ZvObject* builtin_globals(ZvObject*, ZvObject*) {
    // The frame's dict is borrowed, so the caller needs a reference of its own. Zv_XINCREF also
    // copes with nullptr, which comes back when there is no dict to answer.
    ZvObject* d = ZvEval_GetGlobals();
    Zv_XINCREF(d);
    return d;
}

ZvObject* builtin_locals(ZvObject*, ZvObject*) {
    ZvObject* d = ZvEval_GetLocals();
    Zv_XINCREF(d);
    return d;
}

ZvObject* builtin_vars(ZvObject*, ZvObject* args) {
    ZvObject* v = nullptr;
    if (!ZvArg_UnpackTuple(args, "vars", 0, 1, &v)) return nullptr;
    if (v == nullptr) {
        ZvObject* d = ZvEval_GetLocals();
        if (d == nullptr) {
            // The SystemError is set only if ZvEval_GetLocals left no error of its own, so a more
            // exact one survives.
            if (!ZvErr_Occurred()) ZvErr_SetString(ZvExc_SystemError, "vars(): no locals!?");
            return nullptr;
        }
        Zv_INCREF(d);
        return d;
    }
    // This lookup already yields a new reference, unlike the borrowed dict above, so it is
    // returned without a further increment. Whatever error the lookup raised is replaced by the
    // TypeError.
    ZvObject* d = ZvObject_GetAttrString(v, "__dict__");
    if (d == nullptr) {
        ZvErr_SetString(ZvExc_TypeError, "vars() argument must have __dict__ attribute");
        return nullptr;
    }
    return d;
}

ZvObject* builtin_dir(ZvObject*, ZvObject* args) {
    ZvObject* v = nullptr;
    if (!ZvArg_UnpackTuple(args, "dir", 0, 1, &v)) return nullptr;
    // With no argument v is still nullptr, which ZvObject_Dir takes as a request for the names of
    // the current scope.
    return ZvObject_Dir(v);
}

// ---- Attributes -----------------------------------------------------------------------

ZvObject* builtin_getattr(ZvObject*, ZvObject* const* args, Zv_ssize_t nargs) {
    ZvObject *v, *name, *dflt = nullptr;
    if (!zv::unpack_args(args, nargs, "getattr", 2, 3, &v, &name, &dflt)) return nullptr;
    if (!ZvUnicode_Check(name)) {
        ZvErr_SetString(ZvExc_TypeError, "getattr(): attribute name must be string");
        return nullptr;
    }
    // Without a default the ordinary lookup runs and its error reaches the caller.
    if (!dflt) return ZvObject_GetAttr(v, name);
    ZvObject* result = zv::getattr_if_present(v, name);
    // The lookup may report a missing attribute as nullptr without an error, or as an
    // AttributeError; both give the default. Another error, such as a ValueError raised inside a
    // property, is passed on.
    if (result == nullptr && (!ZvErr_Occurred() || ZvErr_ExceptionMatches(ZvExc_AttributeError))) {
        ZvErr_Clear();
        Zv_INCREF(dflt);
        result = dflt;
    }
    return result;
}

ZvObject* builtin_hasattr(ZvObject*, ZvObject* const* args, Zv_ssize_t nargs) {
    ZvObject *v, *name;
    if (!zv::unpack_args(args, nargs, "hasattr", 2, 2, &v, &name)) return nullptr;
    if (!ZvUnicode_Check(name)) {
        ZvErr_SetString(ZvExc_TypeError, "hasattr(): attribute name must be string");
        return nullptr;
    }
    Ref found = Ref::steal(zv::getattr_if_present(v, name));
    if (!found) {
        // More is swallowed here than in getattr: whatever derives from Exception means False.
        // Only errors outside that branch, such as KeyboardInterrupt, go on to the caller.
        if (ZvErr_Occurred() && !ZvErr_ExceptionMatches(ZvExc_Exception)) return nullptr;
        ZvErr_Clear();
        return ZvBool_FromLong(0);
    }
    return ZvBool_FromLong(1);
}

ZvObject* builtin_setattr(ZvObject*, ZvObject* const* args, Zv_ssize_t nargs) {
    ZvObject *v, *name, *value;
    if (!zv::unpack_args(args, nargs, "setattr", 3, 3, &v, &name, &value)) return nullptr;
    // The name is not checked here, as it is in getattr and hasattr; that is left to
    // ZvObject_SetAttr.
    if (ZvObject_SetAttr(v, name, value) != 0) return nullptr;
    Zv_RETURN_NONE;
}

ZvObject* builtin_delattr(ZvObject*, ZvObject* const* args, Zv_ssize_t nargs) {
    ZvObject *v, *name;
    if (!zv::unpack_args(args, nargs, "delattr", 2, 2, &v, &name)) return nullptr;
    // Setting an attribute to nullptr is the deletion request, so setattr and delattr go through
    // one entry point.
    if (ZvObject_SetAttr(v, name, nullptr) != 0) return nullptr;
    Zv_RETURN_NONE;
}

// ---- print ----------------------------------------------------------------------------

ZvObject* builtin_print(ZvObject*, ZvObject* args, ZvObject* kwds) {
    // print takes any number of positional values, which the parser would count against its
    // format. Parsing an empty tuple in their place leaves only the keywords to be checked.
    static ZvObject* empty_args = nullptr;  // kept for the life of the process
    static char kw_sep[] = "sep", kw_end[] = "end", kw_file[] = "file";
    static char* kwlist[] = {kw_sep, kw_end, kw_file, nullptr};
    ZvObject *sep = nullptr, *end = nullptr, *file = nullptr;
    if (empty_args == nullptr) {
        empty_args = ZvTuple_New(0);
        if (empty_args == nullptr) return nullptr;
    }
    if (!ZvArg_ParseTupleAndKeywords(empty_args, kwds, "|OOO:print", kwlist, &sep, &end, &file))
        return nullptr;
    if (file == nullptr || file == Zv_None) {
        file = ZvSys_GetObject("stdout");
        // A sys.stdout of None makes print succeed without output, before sep and end are even
        // checked.
        if (file == Zv_None) Zv_RETURN_NONE;
    }
    // None and a missing argument are folded into nullptr, which selects the plain C strings for
    // the separator and the line end further down.
    if (sep == Zv_None) sep = nullptr;
    if (end == Zv_None) end = nullptr;
    if (sep != nullptr && !ZvUnicode_Check(sep)) {
        ZvErr_Format(ZvExc_TypeError, "sep must be None or a string, not %.200s", Zv_TYPE(sep)->tp_name);
        return nullptr;
    }
    if (end != nullptr && !ZvUnicode_Check(end)) {
        ZvErr_Format(ZvExc_TypeError, "end must be None or a string, not %.200s", Zv_TYPE(end)->tp_name);
        return nullptr;
    }
    Zv_ssize_t n = ZvTuple_GET_SIZE(args);
    for (Zv_ssize_t i = 0; i < n; i++) {
        // The separator goes in front of each value but the first, so print(1, 2) writes "1", " ",
        // "2" and then the end. Output already written stays written when a later value fails.
        if (i > 0) {
            int err = sep == nullptr ? ZvFile_WriteString(" ", file) : ZvFile_WriteObject(sep, file, ZV_PRINT_RAW);
            if (err) return nullptr;
        }
        if (ZvFile_WriteObject(ZvTuple_GET_ITEM(args, i), file, ZV_PRINT_RAW)) return nullptr;
    }
    int err = end == nullptr ? ZvFile_WriteString("\n", file) : ZvFile_WriteObject(end, file, ZV_PRINT_RAW);
    if (err) return nullptr;
    Zv_RETURN_NONE;
}

// ---- round and ord --------------------------------------------------------------------

ZvObject* builtin_round(ZvObject*, ZvObject* args, ZvObject* kwds) {
    static ZvObject* round_str = nullptr;  // interned once, kept for the life of the process
    static char kw_number[] = "number", kw_ndigits[] = "ndigits";
    static char* kwlist[] = {kw_number, kw_ndigits, nullptr};
    ZvObject *number, *ndigits = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "O|O:round", kwlist, &number, &ndigits))
        return nullptr;
    ZvTypeInstance* type = Zv_TYPE(number);
    // The lookup below walks the type's own tables, which a static type lacks until ZvType_Ready
    // has run.
    if (type->tp_dict == nullptr && ZvType_Ready(type) < 0) return nullptr;
    if (round_str == nullptr) {
        round_str = ZvUnicode_InternFromString("__round__");
        if (round_str == nullptr) return nullptr;
    }
    // The method is looked up on the type, so a __round__ stored on the instance has no effect.
    // The result is a borrowed reference to the unbound function, which is why number is passed
    // explicitly as its first argument.
    ZvObject* round = _ZvType_Lookup(type, round_str);
    if (round == nullptr) {
        ZvErr_Format(ZvExc_TypeError, "type %.100s doesn't define __round__ method", type->tp_name);
        return nullptr;
    }
    // A missing ndigits leads to a call with the number alone, so the method can tell round(x)
    // from round(x, 0). An explicit None is passed on as an argument.
    if (ndigits == nullptr) return ZvObject_CallFunctionObjArgs(round, number, nullptr);
    return ZvObject_CallFunctionObjArgs(round, number, ndigits, nullptr);
}

ZvObject* builtin_ord(ZvObject*, ZvObject* obj) {
    Zv_ssize_t size;
    if (ZvBytes_Check(obj)) {
        size = ZvBytes_GET_SIZE(obj);
        // The cast to unsigned char keeps bytes from 0x80 up positive: 0xE9 gives 233 even where
        // plain char is signed.
        if (size == 1) return ZvLong_FromLong(static_cast<unsigned char>(ZvBytes_AS_STRING(obj)[0]));
    } else if (ZvUnicode_Check(obj)) {
        size = ZvUnicode_GET_SIZE(obj);
        const ZvCodeUnit* u = ZvUnicode_AS_UNICODE(obj);
        if (size == 1) return ZvLong_FromLong(static_cast<long>(u[0]));
        // A character beyond 0xFFFF is stored as two surrogate units but counts as one here. For
        // 0xD83D 0xDE00 the low ten bits are 0x3D and 0x200, which join to 0xF600; adding 0x10000
        // gives 0x1F600. Two units that are not such a pair fall through to the length error.
        if (size == 2 && u[0] >= 0xD800 && u[0] <= 0xDBFF && u[1] >= 0xDC00 && u[1] <= 0xDFFF)
            return ZvLong_FromLong((((u[0] & 0x3FF) << 10) | (u[1] & 0x3FF)) + 0x10000);
    } else if (ZvObject_TypeCheck(obj, &ZvByteArray_Type)) {
        size = ZvObject_Size(obj);
        if (size < 0) return nullptr;
        if (size == 1) return ZvSequence_GetItem(obj, 0);
    } else {
        ZvErr_Format(ZvExc_TypeError, "ord() expected string of length 1, but %.200s found",
                     Zv_TYPE(obj)->tp_name);
        return nullptr;
    }
    // Reached from the three string-like branches when the length is not that of one character;
    // size was set in whichever branch ran.
    ZvErr_Format(ZvExc_TypeError, "ord() expected a character, but string of length %zd found", size);
    return nullptr;
}

// ---- Iteration and reduction ----------------------------------------------------------

// Walks the iterator's next slot directly; returns 1 when stop_on matched, 0 at the end,
// -1 on failure.
int scan_truth(ZvObject* v, int stop_on) {
    Ref it = Ref::steal(ZvObject_GetIter(v));
    if (!it) return -1;
    // The slot is fetched once and called directly, so the end of the input can show up either as
    // a bare nullptr or as a StopIteration; the test after the loop accepts both.
    ZvUnaryFn next = Zv_TYPE(it.get())->tp_next;
    for (;;) {
        ZvObject* item = next(it.get());
        if (item == nullptr) break;
        int r = ZvObject_IsTrue(item);
        // Only the truth value matters from here on, so the item is released before the result is
        // examined and the exits below need no cleanup.
        Zv_DECREF(item);
        if (r < 0) return -1;
        if (r == stop_on) return 1;
    }
    if (ZvErr_Occurred()) {
        if (!ZvErr_ExceptionMatches(ZvExc_StopIteration)) return -1;
        ZvErr_Clear();
    }
    return 0;
}

ZvObject* builtin_all(ZvObject*, ZvObject* v) {
    // Searches for a false item. Reaching the end without one means True, so an empty iterable
    // gives True.
    int r = scan_truth(v, 0);
    return r < 0 ? nullptr : ZvBool_FromLong(r == 0);
}

ZvObject* builtin_any(ZvObject*, ZvObject* v) {
    // Searches for a true item and stops at the first, leaving the rest of the iterator unread. An
    // empty iterable gives False.
    int r = scan_truth(v, 1);
    return r < 0 ? nullptr : ZvBool_FromLong(r == 1);
}

ZvObject* builtin_iter(ZvObject*, ZvObject* const* args, Zv_ssize_t nargs) {
    ZvObject *v, *w = nullptr;
    if (!zv::unpack_args(args, nargs, "iter", 1, 2, &v, &w)) return nullptr;
    // The number of arguments picks the meaning: one asks the object for its iterator, two build
    // an iterator that calls v until it answers w.
    if (w == nullptr) return ZvObject_GetIter(v);
    if (!ZvCallable_Check(v)) {
        ZvErr_SetString(ZvExc_TypeError, "iter(v, w): v must be callable");
        return nullptr;
    }
    return ZvCallIter_New(v, w);
}

ZvObject* builtin_next(ZvObject*, ZvObject* const* args, Zv_ssize_t nargs) {
    ZvObject *it, *dflt = nullptr;
    if (!zv::unpack_args(args, nargs, "next", 1, 2, &it, &dflt)) return nullptr;
    // The check must come before the direct use of tp_next, as a type that is not an iterator need
    // not have that slot.
    if (!ZvIter_Check(it)) {
        ZvErr_Format(ZvExc_TypeError, "%.200s object is not an iterator", Zv_TYPE(it)->tp_name);
        return nullptr;
    }
    ZvObject* res = Zv_TYPE(it)->tp_next(it);
    if (res != nullptr) return res;
    if (dflt == nullptr) {
        // The slot may end without setting an error. Python code expects an exception from next(),
        // so StopIteration is supplied here, while an error that is already set is left alone.
        if (!ZvErr_Occurred()) ZvErr_SetNone(ZvExc_StopIteration);
        return nullptr;
    }
    if (ZvErr_Occurred()) {
        // The default stands in only for exhaustion; a real failure inside the iterator still
        // reaches the caller even when a default was given.
        if (!ZvErr_ExceptionMatches(ZvExc_StopIteration)) return nullptr;
        ZvErr_Clear();
    }
    Zv_INCREF(dflt);
    return dflt;
}

// Common body of min and max; op is the comparison a new item must win against the best so far.
// Since it is strict, ties keep the earlier item: max(1, 1.0) answers 1.
ZvObject* min_max(ZvObject* args, ZvObject* kwds, int op, const char* name) {
    ZvObject* v = args;
    // With two or more positional arguments the argument tuple itself is the sequence. With one, v
    // becomes that argument; with none, the unpacking fails and sets the error.
    if (ZvTuple_GET_SIZE(args) <= 1 && !ZvArg_UnpackTuple(args, name, 1, 1, &v)) return nullptr;
    Ref keyfunc;
    if (kwds != nullptr && ZvDict_Check(kwds) && ZvDict_Size(kwds) > 0) {
        ZvObject* key = ZvDict_GetItemString(kwds, "key");
        // key is the only keyword taken, so the dict must hold exactly one entry and that entry
        // must be key. ZvDict_GetItemString lends its result, hence the borrow below.
        if (ZvDict_Size(kwds) != 1 || key == nullptr) {
            ZvErr_Format(ZvExc_TypeError, "%s() got an unexpected keyword argument", name);
            return nullptr;
        }
        keyfunc = Ref::borrow(key);
    }
    Ref it = Ref::steal(ZvObject_GetIter(v));
    if (!it) return nullptr;
    Ref best_item, best_val;
    for (;;) {
        Ref item = Ref::steal(ZvIter_Next(it.get()));
        if (!item) break;
        Ref val;
        if (keyfunc) {
            val = Ref::steal(ZvObject_CallFunctionObjArgs(keyfunc.get(), item.get(), nullptr));
            if (!val) return nullptr;
        } else {
            // Without a key function the item is its own comparison value, held through a second
            // reference so that best_item and best_val can be handled alike in both cases.
            val = Ref::borrow(item.get());
        }
        // The first item wins without a comparison, so a single item is answered even if its type
        // has no ordering.
        if (!best_item) {
            best_item = std::move(item);
            best_val = std::move(val);
            continue;
        }
        int cmp = ZvObject_RichCompareBool(val.get(), best_val.get(), op);
        if (cmp < 0) return nullptr;
        if (cmp > 0) {
            // Item and key value are replaced together; best_val must remain the key of best_item,
            // which saves calling the key function again.
            best_item = std::move(item);
            best_val = std::move(val);
        }
    }
    // ZvIter_Next answers nullptr for the end and for a failure alike. The error test has to
    // precede the test for emptiness, or a failing iterator would be reported as an empty
    // sequence.
    if (ZvErr_Occurred()) return nullptr;
    if (!best_item) {
        ZvErr_Format(ZvExc_ValueError, "%s() arg is an empty sequence", name);
        return nullptr;
    }
    return best_item.release();
}

ZvObject* builtin_min(ZvObject*, ZvObject* args, ZvObject* kwds) {
    return min_max(args, kwds, ZV_CMP_LESS, "min");
}

ZvObject* builtin_max(ZvObject*, ZvObject* args, ZvObject* kwds) {
    return min_max(args, kwds, ZV_CMP_GREATER, "max");
}

// Adds in up to three stages: a C long, then a C double, then the general ZvNumber_Add. All stages
// draw from the same iterator and hand over through result, so none reads an item twice. For 1, 2,
// 0.5, 3 the long stage reaches 3, the 0.5 makes result 3.5, and the double stage adds the last 3
// to give 6.5. Control moves only forward: once in the general stage, the sum stays there.
ZvObject* builtin_sum(ZvObject*, ZvObject* const* args, Zv_ssize_t nargs) {
    ZvObject *seq, *start = nullptr;
    if (!zv::unpack_args(args, nargs, "sum", 1, 2, &seq, &start)) return nullptr;
    Ref it = Ref::steal(ZvObject_GetIter(seq));
    if (!it) return nullptr;
    Ref result;
    if (start == nullptr) {
        result = Ref::steal(ZvLong_FromLong(0));
        if (!result) return nullptr;
    } else {
        // A str start is refused at once, before an item is read, and the message points to join.
        if (ZvUnicode_Check(start)) {
            ZvErr_SetString(ZvExc_TypeError, "sum() can't sum strings [use ''.join(seq) instead]");
            return nullptr;
        }
        if (ZvObject_TypeCheck(start, &ZvByteArray_Type)) {
            ZvErr_SetString(ZvExc_TypeError, "sum() can't sum bytes [use b''.join(seq) instead]");
            return nullptr;
        }
        result = Ref::borrow(start);
    }

    // Only exact ints qualify, since a subclass may define its own addition. A start too large for
    // a long skips the stage with result untouched.
    if (ZvLong_CheckExact(result.get())) {
        int overflow;
        long i_result = ZvLong_AsLongAndOverflow(result.get(), &overflow);
        if (!overflow) {
            // i_result carries the sum from here on. The loop ends only by returning or by storing
            // a new object in result, so the stages below do not meet this empty Ref.
            result = Ref();
            for (;;) {
                Ref item = Ref::steal(ZvIter_Next(it.get()));
                if (!item) {
                    if (ZvErr_Occurred()) return nullptr;
                    return ZvLong_FromLong(i_result);
                }
                if (ZvLong_CheckExact(item.get())) {
                    long b = ZvLong_AsLongAndOverflow(item.get(), &overflow);
                    long x;
                    // The builtin reports overflow and puts the sum in x, so i_result still holds
                    // the last good sum when the addition does not fit. With i_result at LONG_MAX
                    // and an item of 1, the code drops to the object addition below, which has no
                    // such limit.
                    if (!overflow && !__builtin_add_overflow(i_result, b, &x)) {
                        i_result = x;
                        continue;
                    }
                }
                // Leave the fast path: the sum so far as an int, plus this item.
                Ref sofar = Ref::steal(ZvLong_FromLong(i_result));
                if (!sofar) return nullptr;
                result = Ref::steal(ZvNumber_Add(sofar.get(), item.get()));
                if (!result) return nullptr;
                break;
            }
        }
    }

    // Reached with a float start, or when the item that ended the long stage turned the sum into a
    // float.
    if (ZvFloat_CheckExact(result.get())) {
        double f_result = ZvFloat_AS_DOUBLE(result.get());
        result = Ref();
        for (;;) {
            Ref item = Ref::steal(ZvIter_Next(it.get()));
            if (!item) {
                if (ZvErr_Occurred()) return nullptr;
                return ZvFloat_FromDouble(f_result);
            }
            if (ZvFloat_CheckExact(item.get())) {
                f_result += ZvFloat_AS_DOUBLE(item.get());
                continue;
            }
            // Ints are mixed in without making a float object. One that does not fit a long leaves
            // the stage, and ZvNumber_Add then decides how to handle it or which error to raise.
            if (ZvLong_CheckExact(item.get())) {
                int overflow;
                long value = ZvLong_AsLongAndOverflow(item.get(), &overflow);
                if (!overflow) {
                    f_result += static_cast<double>(value);
                    continue;
                }
            }
            Ref sofar = Ref::steal(ZvFloat_FromDouble(f_result));
            if (!sofar) return nullptr;
            // The item that did not fit has already been taken from the iterator, so it must be
            // added here before the general loop asks for the next one.
            result = Ref::steal(ZvNumber_Add(sofar.get(), item.get()));
            if (!result) return nullptr;
            break;
        }
    }

    for (;;) {
        Ref item = Ref::steal(ZvIter_Next(it.get()));
        if (!item) {
            if (ZvErr_Occurred()) return nullptr;
            return result.release();
        }
        // The new sum is computed from the old object before the assignment releases it.
        result = Ref::steal(ZvNumber_Add(result.get(), item.get()));
        if (!result) return nullptr;
    }
}

ZvObject* builtin_sorted(ZvObject*, ZvObject* args, ZvObject* kwds) {
    static char kw_iterable[] = "iterable", kw_key[] = "key", kw_reverse[] = "reverse";
    static char* kwlist[] = {kw_iterable, kw_key, kw_reverse, nullptr};
    ZvObject *seq, *keyfunc = nullptr;
    int reverse = 0;
    // The parsed key and reverse are not used afterwards; parsing them here reports wrong
    // arguments under the name sorted, before the input is read.
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "O|Oi:sorted", kwlist, &seq, &keyfunc, &reverse))
        return nullptr;
    // ZvSequence_List makes a new list, so sorting in place does not touch the caller's object.
    Ref list = Ref::steal(ZvSequence_List(seq));
    if (!list) return nullptr;
    Ref sort = Ref::steal(ZvObject_GetAttrString(list.get(), "sort"));
    if (!sort) return nullptr;
    Zv_ssize_t n = ZvTuple_GET_SIZE(args);
    // Drops the iterable and leaves the positional key and reverse for the sort method: from
    // sorted(s, f, True) the tuple (f, True) remains. Keywords travel on separately in kwds.
    Ref rest = Ref::steal(ZvTuple_GetSlice(args, 1, n < 3 ? n : 3));
    if (!rest) return nullptr;
    // The return value of sort is only a success signal; the sorted items are in list.
    Ref done = Ref::steal(ZvObject_Call(sort.get(), rest.get(), kwds));
    if (!done) return nullptr;
    return list.release();
}

// ---- Class statements -------------------------------------------------------------------

// __build_class__(func, name, *bases, metaclass=None, **kwds): runs the class body in the
// namespace the metaclass prepares, then calls the metaclass; the body returns the cell
// that its methods see as __class__, which is filled with the new class.
ZvObject* builtin_build_class(ZvObject*, ZvObject* args, ZvObject* kwds) {
    if (!ZvTuple_Check(args)) {
        ZvErr_SetString(ZvExc_TypeError, "__build_class__: args is not a tuple");
        return nullptr;
    }
    Zv_ssize_t nargs = ZvTuple_GET_SIZE(args);
    if (nargs < 2) {
        ZvErr_SetString(ZvExc_TypeError, "__build_class__: not enough arguments");
        return nullptr;
    }
    ZvObject* func = ZvTuple_GET_ITEM(args, 0);
    ZvObject* name = ZvTuple_GET_ITEM(args, 1);
    if (!ZvUnicode_Check(name)) {
        ZvErr_SetString(ZvExc_TypeError, "__build_class__: name is not a string");
        return nullptr;
    }
    // Arguments 0 and 1 are the body function and the name; whatever follows them is the tuple of
    // bases, which may be empty.
    Ref bases = Ref::steal(ZvTuple_GetSlice(args, 2, nargs));
    if (!bases) return nullptr;

    Ref meta, mkw;
    if (kwds) {
        // Works on a copy because metaclass is removed from it: neither __prepare__ nor the
        // metaclass should receive that keyword, and the caller's dict must stay as it was.
        mkw = Ref::steal(ZvDict_Copy(kwds));
        if (!mkw) return nullptr;
        if (ZvObject* m = ZvDict_GetItemString(mkw.get(), "metaclass")) {
            // The reference is taken before the deletion, since the dict may hold the last one.
            meta = Ref::borrow(m);
            if (ZvDict_DelItemString(mkw.get(), "metaclass") < 0) return nullptr;
        }
    }
    if (!meta) {
        // With no explicit metaclass, the type of the first base is used, and type itself when
        // there are no bases. Further bases are not consulted here.
        meta = ZvTuple_GET_SIZE(bases.get()) == 0
                   ? Ref::borrow(reinterpret_cast<ZvObject*>(&ZvType_Type))
                   : Ref::borrow(reinterpret_cast<ZvObject*>(Zv_TYPE(ZvTuple_GET_ITEM(bases.get(), 0))));
    }

    Ref ns;
    Ref prepare = Ref::steal(ZvObject_GetAttrString(meta.get(), "__prepare__"));
    if (prepare) {
        Ref pargs = Ref::steal(ZvTuple_Pack(2, name, bases.get()));
        if (!pargs) return nullptr;
        // __prepare__ sees the same name, bases and remaining keywords as the metaclass call
        // further down. If it raises, ns stays empty and the common test below ends the statement.
        ns = Ref::steal(ZvEval_CallObjectWithKeywords(prepare.get(), pargs.get(), mkw.get()));
    } else if (ZvErr_ExceptionMatches(ZvExc_AttributeError)) {
        // Only a missing __prepare__ is forgiven, and the body then runs in a plain dict. Another
        // error from the lookup leaves ns empty and is passed on.
        ZvErr_Clear();
        ns = Ref::steal(ZvDict_New());
    }
    if (!ns) return nullptr;

    // Running the body fills ns, so it must finish before ns goes to the metaclass.
    Ref cell = Ref::steal(ZvObject_CallFunctionObjArgs(func, ns.get(), nullptr));
    if (!cell) return nullptr;
    Ref margs = Ref::steal(ZvTuple_Pack(3, name, bases.get(), ns.get()));
    if (!margs) return nullptr;
    Ref cls = Ref::steal(ZvEval_CallObjectWithKeywords(meta.get(), margs.get(), mkw.get()));
    // The body's result is used only if it really is a cell; anything else, such as None, is
    // dropped. When the metaclass call failed, cls is empty, the cell is left alone and nullptr is
    // answered with the error still set.
    if (cls && Zv_TYPE(cell.get()) == &ZvCell_Type) {
        // The cell is still empty: nothing could have stored into it before the class existed.
        Zv_INCREF(cls.get());
        reinterpret_cast<ZvCellInstance*>(cell.get())->contents = cls.get();
    }
    return cls.release();
}

// ---- The table ------------------------------------------------------------------------

constexpr char kModuleDoc[] =
    "Built-in functions, exceptions, and other objects.\n"
    "\n"
    "Noteworthy: None is the `nil' object; Ellipsis represents `...' in slices.";


// Start symbols for the parser, which choose the grammar rule the text must match: one interactive
// statement, a whole module or a single expression. compile() picks among the three, while exec()
// uses the second and eval() the third.
constexpr int kSingleInput = 256;
constexpr int kFileInput = 257;
constexpr int kEvalInput = 258;

// ---- Compiling and running code ---------------------------------------------------------

// The source text of compile(), exec() and eval(): a str in its UTF-8 form (already decoded,
// so the compiler must not look for a coding declaration), else any read buffer without
// zero bytes. *keeper owns the text.
const char* source_as_string(ZvObject* cmd, const char* funcname, const char* what, ZvCompileFlags* cf,
                             Ref* keeper) {
    // The str case replaces cmd with its encoded bytes object, so it then takes the same path as
    // bytes given by the caller. The flag is written into the caller's cf, which therefore has to
    // be set up before this call and used after it.
    if (ZvUnicode_Check(cmd)) {
        cf->cf_flags |= ZvCF_IGNORE_ENCODING_DECL;
        cmd = _ZvUnicodeUCS2_AsDefaultEncodedString(cmd, nullptr);
        if (!cmd) return nullptr;
    } else if (!ZvObject_CheckReadBuffer(cmd)) {
        ZvErr_Format(ZvExc_TypeError, "%s() arg 1 must be a %s object", funcname, what);
        return nullptr;
    }
    const void* data;
    Zv_ssize_t size;
    if (ZvObject_AsReadBuffer(cmd, &data, &size) < 0) return nullptr;
    const char* str = static_cast<const char*>(data);
    // The compiler takes a zero-terminated string without a length, so text after an embedded zero
    // would be dropped silently. Such input is refused instead.
    if (std::memchr(str, '\0', static_cast<size_t>(size))) {
        ZvErr_SetString(ZvExc_TypeError, "source code string cannot contain null bytes");
        return nullptr;
    }
    if (ZvBytes_CheckExact(cmd)) {
        *keeper = Ref::borrow(cmd);  // bytes keep a terminating zero after their items
        return str;
    }
    // Other buffers need not be terminated: copy the text into a bytes object.
    *keeper = Ref::steal(ZvBytes_FromStringAndSize(str, size));
    // The returned pointer points into the object that keeper owns, so the caller must keep keeper
    // alive until the compiler or the run call is done.
    return *keeper ? ZvBytes_AS_STRING(keeper->get()) : nullptr;
}

// Turns source text or an AST object into a code object. Both forms share the flag checks and the
// mode names and part only at the AST test, where mode serves the AST conversion and start serves
// the text parser.
ZvObject* builtin_compile(ZvObject*, ZvObject* args, ZvObject* kwds) {
    static char kw_source[] = "source", kw_filename[] = "filename", kw_mode[] = "mode", kw_flags[] = "flags",
                kw_dont_inherit[] = "dont_inherit";
    static char* kwlist[] = {kw_source, kw_filename, kw_mode, kw_flags, kw_dont_inherit, nullptr};
    ZvObject* cmd;
    char* filename;
    char* startstr;
    int supplied_flags = 0;
    int dont_inherit = 0;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "Oss|ii:compile", kwlist, &cmd, &filename, &startstr,
                                     &supplied_flags, &dont_inherit))
        return nullptr;
    ZvCompileFlags cf;
    // The file name and source reach the compiler as UTF-8, so that flag is added here. The test
    // below looks at supplied_flags and not at cf, or this internal flag would make it reject each
    // call.
    cf.cf_flags = supplied_flags | ZvCF_UTF8_SOURCE;
    if (supplied_flags & ~(ZvCF_FUTURE_MASK | ZvCF_ONLY_AST | ZvCF_NO_IMPLIED_DEDENT | ZvCF_OBSOLETE_NESTED)) {
        ZvErr_SetString(ZvExc_ValueError, "compile(): unrecognised flags");
        return nullptr;
    }
    // Adds the future features in force in the calling code, unless the caller opted out. It runs
    // after the check, so inherited flags are not held against the caller.
    if (!dont_inherit) ZvEval_MergeCompilerFlags(&cf);

    int mode, start;
    // Sets mode and start together; they name the same choice for two consumers and must stay in
    // step.
    if (std::strcmp(startstr, "exec") == 0) {
        mode = 0;
        start = kFileInput;
    } else if (std::strcmp(startstr, "eval") == 0) {
        mode = 1;
        start = kEvalInput;
    } else if (std::strcmp(startstr, "single") == 0) {
        mode = 2;
        start = kSingleInput;
    } else {
        ZvErr_SetString(ZvExc_ValueError, "compile() arg 3 must be 'exec', 'eval' or 'single'");
        return nullptr;
    }

    // The check has three answers, and a negative one is a failure with its error set.
    int is_ast = ZvAST_Check(cmd);
    if (is_ast < 0) return nullptr;
    if (is_ast) {
        // The caller asked for an AST and already has one, so the same object is returned with a
        // new reference.
        if (supplied_flags & ZvCF_ONLY_AST) {
            Zv_INCREF(cmd);
            return cmd;
        }
        // The converted tree lives in the arena, so the arena must outlast ZvAST_Compile and be
        // freed on both exits. The code object is independent of it and is returned after the
        // arena is gone.
        ZvArena* arena = ZvArena_New();
        if (!arena) return nullptr;
        ZvAstMod* mod = ZvAST_obj2mod(cmd, arena, mode);
        if (!mod) {
            ZvArena_Free(arena);
            return nullptr;
        }
        ZvObject* code = reinterpret_cast<ZvObject*>(ZvAST_Compile(mod, filename, &cf, arena));
        ZvArena_Free(arena);
        return code;
    }
    Ref keeper;
    // AST objects have left the function by now; anything that is neither text nor a readable
    // buffer gets its TypeError here.
    const char* str = source_as_string(cmd, "compile", "string, bytes, AST or code", &cf, &keeper);
    if (!str) return nullptr;
    return Zv_CompileStringFlags(str, filename, start, &cf);
}

// The namespaces of exec() and eval(): the running frame's when none are given.
bool frame_namespaces(ZvObject** globals, ZvObject** locals) {
    // Missing globals come from the frame, and locals only if they are missing too: exec(c, None,
    // m) runs with the frame's globals and m. When only globals are given they also serve as
    // locals, so exec(c, g) stores its names in g.
    if (*globals == Zv_None) {
        *globals = ZvEval_GetGlobals();
        if (*locals == Zv_None) *locals = ZvEval_GetLocals();
    } else if (*locals == Zv_None) {
        *locals = *globals;
    }
    // Fails when no frame could supply the dicts. An error may or may not be set, so both callers
    // set their own only if there is none.
    return *globals && *locals;
}

// Code run with these globals finds the builtins through this key. An entry that exists is
// respected, which lets the caller supply a different one; a missing entry is written into the
// caller's own dict and stays there afterwards.
int ensure_builtins(ZvObject* globals) {
    if (ZvDict_GetItemString(globals, "__builtins__")) return 0;
    // A nullptr from the lookup can be a plain miss or an error; only the miss may go on to the
    // insertion.
    if (ZvErr_Occurred()) return -1;
    ZvObject* builtins = ZvEval_GetBuiltins();
    if (!builtins) {
        // No frame and no interpreter builtins: only possible before start-up is done.
        ZvErr_SetString(ZvExc_SystemError, "lost builtins module");
        return -1;
    }
    return ZvDict_SetItemString(globals, "__builtins__", builtins);
}

ZvObject* builtin_exec(ZvObject*, ZvObject* args) {
    ZvObject* prog;
    ZvObject* globals = Zv_None;
    ZvObject* locals = Zv_None;
    if (!ZvArg_UnpackTuple(args, "exec", 1, 3, &prog, &globals, &locals)) return nullptr;
    // Defaults are filled in before the type checks, so these test the final objects, whether
    // passed in or taken from the frame.
    if (!frame_namespaces(&globals, &locals)) {
        if (!ZvErr_Occurred()) ZvErr_SetString(ZvExc_SystemError, "globals and locals cannot be NULL");
        return nullptr;
    }
    // Globals must be a real dict because ensure_builtins and the evaluator use them through the
    // dict functions; for locals any mapping will do.
    if (!ZvDict_Check(globals)) {
        ZvErr_Format(ZvExc_TypeError, "exec() arg 2 must be a dict, not %.100s", Zv_TYPE(globals)->tp_name);
        return nullptr;
    }
    if (!ZvMapping_Check(locals)) {
        ZvErr_Format(ZvExc_TypeError, "arg 3 must be a mapping or None, not %.100s", Zv_TYPE(locals)->tp_name);
        return nullptr;
    }
    if (ensure_builtins(globals) != 0) return nullptr;

    Ref result;
    if (ZvCode_Check(prog)) {
        ZvCodeInstance* code = reinterpret_cast<ZvCodeInstance*>(prog);
        // Free variables need cells from an enclosing function, and this call has no closure to
        // offer, so such code is refused before it runs.
        if (ZvTuple_GET_SIZE(code->co_freevars) > 0) {
            ZvErr_SetString(ZvExc_TypeError, "code object passed to exec() may not contain free variables");
            return nullptr;
        }
        result = Ref::steal(ZvEval_EvalCode(code, globals, locals));
    } else {
        ZvCompileFlags cf;
        cf.cf_flags = ZvCF_UTF8_SOURCE;
        Ref keeper;
        const char* str = source_as_string(prog, "exec", "string, bytes or code", &cf, &keeper);
        if (!str) return nullptr;
        // Text passed to exec is compiled with the future features of the calling code, as in
        // compile() without dont_inherit. A ready code object skips this, having been compiled
        // already.
        ZvEval_MergeCompilerFlags(&cf);
        result = Ref::steal(ZvRun_StringFlags(str, kFileInput, globals, locals, &cf));
    }
    // The value of the executed code is dropped and only success or failure counts; exec answers
    // None.
    if (!result) return nullptr;
    Zv_RETURN_NONE;
}

ZvObject* builtin_eval(ZvObject*, ZvObject* args) {
    ZvObject* cmd;
    ZvObject* globals = Zv_None;
    ZvObject* locals = Zv_None;
    if (!ZvArg_UnpackTuple(args, "eval", 1, 3, &cmd, &globals, &locals)) return nullptr;
    // Unlike exec, eval checks its arguments before the defaults are filled in, so None has to be
    // let through in both tests.
    if (locals != Zv_None && !ZvMapping_Check(locals)) {
        ZvErr_SetString(ZvExc_TypeError, "locals must be a mapping");
        return nullptr;
    }
    if (globals != Zv_None && !ZvDict_Check(globals)) {
        // A mapping that is not a dict gets a hint: such an object is accepted as locals, so
        // eval(expr, {}, mapping) works where passing it as globals does not.
        ZvErr_SetString(ZvExc_TypeError, ZvMapping_Check(globals)
                                             ? "globals must be a real dict; try eval(expr, {}, mapping)"
                                             : "globals must be a dict");
        return nullptr;
    }
    if (!frame_namespaces(&globals, &locals)) {
        if (!ZvErr_Occurred())
            ZvErr_SetString(ZvExc_TypeError, "eval must be given globals and locals when called without a frame");
        return nullptr;
    }
    if (ensure_builtins(globals) != 0) return nullptr;

    if (ZvCode_Check(cmd)) {
        ZvCodeInstance* code = reinterpret_cast<ZvCodeInstance*>(cmd);
        if (ZvTuple_GET_SIZE(code->co_freevars) > 0) {
            ZvErr_SetString(ZvExc_TypeError, "code object passed to eval() may not contain free variables");
            return nullptr;
        }
        // The value is returned as it is, and this is where eval differs from exec. A code object
        // compiled in another mode is run just the same.
        return ZvEval_EvalCode(code, globals, locals);
    }
    ZvCompileFlags cf;
    cf.cf_flags = ZvCF_UTF8_SOURCE;
    Ref keeper;
    // Blanks at the front are skipped after this, so that "  1+2" is not read as an indented line.
    // Moving str is harmless to ownership, because keeper and not str owns the text.
    const char* str = source_as_string(cmd, "eval", "string, bytes or code", &cf, &keeper);
    if (!str) return nullptr;
    while (*str == ' ' || *str == '\t') str++;
    ZvEval_MergeCompilerFlags(&cf);
    return ZvRun_StringFlags(str, kEvalInput, globals, locals, &cf);
}

// ---- input ----------------------------------------------------------------------------

// A stream's fileno(): 1 with the answer in *fd, 0 when the call failed (error cleared),
// -1 when the answer is not a usable int (error set).
int stream_fd(ZvObject* stream, long* fd) {
    Ref r = Ref::steal(ZvObject_CallMethod(stream, "fileno", ""));
    // A stream without a working fileno(), such as one kept in memory, is an ordinary case, so its
    // error is cleared and 0 lets the caller carry on.
    if (!r) {
        ZvErr_Clear();
        return 0;
    }
    *fd = ZvLong_AsLong(r.get());
    // A negative number alone is no failure, since -1 may be what fileno() returned; only a
    // pending error makes it one.
    return *fd < 0 && ZvErr_Occurred() ? -1 : 1;
}

// A stream that cannot be flushed should not stop input(), so whatever the flush raises is cleared
// here. Callers must not have an error of their own pending, as it would be lost too.
void flush_quietly(ZvObject* stream) {
    Ref r = Ref::steal(ZvObject_CallMethod(stream, "flush", ""));
    if (!r) ZvErr_Clear();
}

// Reads one line through ZvOS_Readline, which works on the C streams and byte strings. The prompt
// is therefore encoded with the encoding of stdout, and the answer decoded with that of stdin.
ZvObject* input_through_editor(ZvObject* fin, ZvObject* fout, ZvObject* prompt) {
    Ref stdin_encoding = Ref::steal(ZvObject_GetAttrString(fin, "encoding"));
    if (!stdin_encoding) return nullptr;
    // Text still buffered in the Python-level stream must come out first, since the prompt is
    // written past that buffer through the C stream.
    flush_quietly(fout);
    Ref prompt_bytes;
    const char* promptstr = "";
    if (prompt) {
        Ref stdout_encoding = Ref::steal(ZvObject_GetAttrString(fout, "encoding"));
        if (!stdout_encoding) return nullptr;
        Ref text = Ref::steal(ZvObject_Str(prompt));
        if (!text) return nullptr;
        const char* enc = _ZvUnicode_AsString(stdout_encoding.get());
        if (!enc) return nullptr;
        prompt_bytes = Ref::steal(ZvUnicodeUCS2_AsEncodedString(text.get(), enc, nullptr));
        if (!prompt_bytes) return nullptr;
        // promptstr points into prompt_bytes, which is declared outside this block so that it is
        // still alive when the line is read.
        promptstr = ZvBytes_AsString(prompt_bytes.get());
        if (!promptstr) return nullptr;
    }
    // enc borrows its characters from stdin_encoding, which stays held until the line has been
    // decoded.
    const char* enc = _ZvUnicode_AsString(stdin_encoding.get());
    if (!enc) return nullptr;
    char* s = ZvOS_Readline(stdin, stdout, promptstr);
    if (!s) {
        // No line and no error means the read was interrupted, so KeyboardInterrupt is supplied;
        // an error already set takes precedence.
        if (!ZvErr_Occurred()) ZvErr_SetNone(ZvExc_KeyboardInterrupt);
        return nullptr;
    }
    ZvObject* result;
    size_t len = std::strlen(s);
    // A blank line still contains its newline, so a length of 0 can only mean the end of the
    // input.
    if (len == 0) {
        ZvErr_SetNone(ZvExc_EOFError);
        result = nullptr;
    } else if (len > static_cast<size_t>(ZV_SSIZE_T_MAX)) {
        ZvErr_SetString(ZvExc_OverflowError, "input: input too long");
        result = nullptr;
    } else {
        // The last byte is left out of the decoding: for "abc\n" len is 4 and three bytes are
        // decoded. The tests above guarantee that len is at least 1 and fits the signed size.
        result = ZvUnicodeUCS2_Decode(s, static_cast<Zv_ssize_t>(len) - 1, enc, nullptr);
    }
    // The branches above set result and do not return, so the buffer is released once, here,
    // whether a string or an error came out of them.
    ZvMem_Free(s);
    return result;
}

ZvObject* builtin_input(ZvObject*, ZvObject* args) {
    ZvObject* fin = ZvSys_GetObject("stdin");
    ZvObject* fout = ZvSys_GetObject("stdout");
    ZvObject* ferr = ZvSys_GetObject("stderr");
    // A stream may be missing from sys or set to None; both count as lost. The streams are checked
    // before the arguments are, so a lost stream is reported first.
    if (!fin || fin == Zv_None) {
        ZvErr_SetString(ZvExc_RuntimeError, "input(): lost sys.stdin");
        return nullptr;
    }
    if (!fout || fout == Zv_None) {
        ZvErr_SetString(ZvExc_RuntimeError, "input(): lost sys.stdout");
        return nullptr;
    }
    if (!ferr || ferr == Zv_None) {
        ZvErr_SetString(ZvExc_RuntimeError, "input(): lost sys.stderr");
        return nullptr;
    }
    ZvObject* prompt = nullptr;
    if (!ZvArg_UnpackTuple(args, "input", 0, 1, &prompt)) return nullptr;
    // The streams may be replaced by the calls below; hold them for the whole call.
    Ref in = Ref::borrow(fin), out = Ref::borrow(fout), err = Ref::borrow(ferr);
    // Brings pending error messages to the screen before the prompt appears.
    flush_quietly(ferr);

    // The line editor only for the process's own terminal; a stdout without fileno()
    // does not stop it.
    bool tty = false;
    long fd;
    int got = stream_fd(fin, &fd);
    if (got < 0) return nullptr;
    if (got > 0) {
        // The editor reads the C stdin, so it may be used only if sys.stdin is that same
        // descriptor. If sys.stdin was replaced by a file with descriptor 5 while fileno(stdin) is
        // 0, the ordinary path below reads from the file.
        tty = fd == fileno(stdin) && isatty(static_cast<int>(fd));
        if (tty) {
            got = stream_fd(fout, &fd);
            if (got < 0) return nullptr;
            // fd is reused for the output side. When stream_fd answers 0, tty keeps the value
            // found for the input; when it answers 1, stdout must pass the same two tests as
            // stdin.
            if (got > 0) tty = fd == fileno(stdout) && isatty(static_cast<int>(fd));
        }
    }
    if (tty) return input_through_editor(fin, fout, prompt);

    // Without the editor the prompt goes through sys.stdout, and the flush makes it visible before
    // the read blocks.
    if (prompt && ZvFile_WriteObject(prompt, fout, ZV_PRINT_RAW) != 0) return nullptr;
    flush_quietly(fout);
    return ZvFile_GetLine(fin, -1);
}


// Each entry pairs a function with the flag that says how to call it, and the two must match,
// since the casts keep the compiler from checking. Functions wrapped in kw take a tuple and a
// keyword dict, those wrapped in vector_entry an argument array with a count. The plain ones take
// a tuple, one object or nothing, according to their flag. The row of nulls ends the table.
ZvMethodEntry builtin_methods[] = {
    {"__build_class__", kw<builtin_build_class>(), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "__build_class__(func, name, *bases, metaclass=None, **kwds) -> class"},
    {"__import__", reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(zv::import::builtin_import)),
     METH_POSITIONAL | METH_WITH_KEYWORDS,
     "__import__(name, globals={}, locals={}, fromlist=[], level=-1) -> module\n\n"
     "Import a module and answer it. globals only tell which package the import is\n"
     "relative to; locals are unused. Without a fromlist the first component of a\n"
     "dotted name is answered, with one the last. level 0 imports absolutely, a\n"
     "positive level relative to the importing package, -1 tries both."},
    {"abs", builtin_abs, METH_ONE_ARG,
     "abs(number) -> number\n\nReturn the absolute value of the argument."},
    {"all", builtin_all, METH_ONE_ARG,
     "all(iterable) -> bool\n\nReturn True if bool(x) is True for all values x in the iterable."},
    {"any", builtin_any, METH_ONE_ARG,
     "any(iterable) -> bool\n\nReturn True if bool(x) is True for any x in the iterable."},
    {"ascii", builtin_ascii, METH_ONE_ARG,
     "ascii(object) -> string\n\nReturn a printable representation of the object, with every "
     "non-ASCII character escaped."},
    {"bin", builtin_bin, METH_ONE_ARG,
     "bin(number) -> string\n\nReturn the binary representation of an integer."},
    {"chr", builtin_chr, METH_POSITIONAL,
     "chr(i) -> Unicode character\n\nReturn a str of one character with ordinal i; "
     "0 <= i <= 0x10ffff."},
    {"compile", kw<builtin_compile>(), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "compile(source, filename, mode[, flags[, dont_inherit]]) -> code object\n\nCompile the source "
     "(a string, bytes or AST object) into a code object that exec() or eval() can run. mode is "
     "'exec' for a module, 'single' for one interactive statement or 'eval' for an expression; "
     "flags choose future features, and dont_inherit stops the caller's features being used too."},
    {"delattr", zv::vector_entry(builtin_delattr), zv::METH_VECTOR,
     "delattr(object, name)\n\nDelete a named attribute on an object."},
    {"dir", builtin_dir, METH_POSITIONAL,
     "dir([object]) -> list of strings\n\nWithout an argument, the names in the current scope; "
     "with one, the attributes of the object, sorted."},
    {"divmod", zv::vector_entry(builtin_divmod), zv::METH_VECTOR,
     "divmod(x, y) -> (div, mod)\n\nReturn the tuple ((x-x%y)/y, x%y)."},
    {"eval", builtin_eval, METH_POSITIONAL,
     "eval(source[, globals[, locals]]) -> value\n\nEvaluate the source (an expression string or a "
     "code object) in the context of globals and locals; by default, those of the caller."},
    {"exec", builtin_exec, METH_POSITIONAL,
     "exec(object[, globals[, locals]])\n\nRun the code in object (a string, bytes or a code object) "
     "in the context of globals and locals; by default, those of the caller."},
    {"format", builtin_format, METH_POSITIONAL,
     "format(value[, format_spec]) -> string\n\nReturn value.__format__(format_spec)."},
    {"getattr", zv::vector_entry(builtin_getattr), zv::METH_VECTOR,
     "getattr(object, name[, default]) -> value\n\nGet a named attribute from an object; "
     "the default is returned when the attribute does not exist."},
    {"globals", builtin_globals, METH_NO_ARGS,
     "globals() -> dictionary\n\nReturn the dictionary of the current global symbol table."},
    {"hasattr", zv::vector_entry(builtin_hasattr), zv::METH_VECTOR,
     "hasattr(object, name) -> bool\n\nReturn whether the object has an attribute of that name."},
    {"hash", builtin_hash, METH_ONE_ARG,
     "hash(object) -> integer\n\nReturn a hash value for the object; equal objects hash equal."},
    {"hex", builtin_hex, METH_ONE_ARG,
     "hex(number) -> string\n\nReturn the hexadecimal representation of an integer."},
    {"id", builtin_id, METH_ONE_ARG,
     "id(object) -> integer\n\nReturn the identity of an object, unique among live objects."},
    {"input", builtin_input, METH_POSITIONAL,
     "input([prompt]) -> string\n\nRead a string from standard input, without its trailing newline. "
     "The prompt, when given, is written to standard output first. At end of file EOFError is raised."},
    {"isinstance", zv::vector_entry(builtin_isinstance), zv::METH_VECTOR,
     "isinstance(object, class-or-type-or-tuple) -> bool\n\nReturn whether the object is an "
     "instance of the class, or of a subclass of it."},
    {"issubclass", zv::vector_entry(builtin_issubclass), zv::METH_VECTOR,
     "issubclass(C, B) -> bool\n\nReturn whether class C is a subclass of B."},
    {"iter", zv::vector_entry(builtin_iter), zv::METH_VECTOR,
     "iter(iterable) -> iterator\niter(callable, sentinel) -> iterator\n\nGet an iterator from "
     "an object, or call the callable until it returns the sentinel."},
    {"len", builtin_len, METH_ONE_ARG,
     "len(object) -> integer\n\nReturn the number of items of a sequence or mapping."},
    {"locals", builtin_locals, METH_NO_ARGS,
     "locals() -> dictionary\n\nReturn the dictionary of the current local symbol table."},
    {"max", kw<builtin_max>(), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "max(iterable[, key=func]) -> value\nmax(a, b, c, ...[, key=func]) -> value\n\n"
     "Return the largest item."},
    {"min", kw<builtin_min>(), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "min(iterable[, key=func]) -> value\nmin(a, b, c, ...[, key=func]) -> value\n\n"
     "Return the smallest item."},
    {"next", zv::vector_entry(builtin_next), zv::METH_VECTOR,
     "next(iterator[, default])\n\nReturn the next item from the iterator; the default, if "
     "given, when it is exhausted, else raise StopIteration."},
    {"oct", builtin_oct, METH_ONE_ARG,
     "oct(number) -> string\n\nReturn the octal representation of an integer."},
    {"ord", builtin_ord, METH_ONE_ARG,
     "ord(c) -> integer\n\nReturn the integer ordinal of a one-character string."},
    {"pow", zv::vector_entry(builtin_pow), zv::METH_VECTOR,
     "pow(x, y[, z]) -> number\n\nWith two arguments, x**y; with three, x**y % z computed "
     "efficiently."},
    {"print", kw<builtin_print>(), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "print(value, ..., sep=' ', end='\\n', file=sys.stdout)\n\nPrint the values to a stream, "
     "or to sys.stdout by default."},
    {"repr", builtin_repr, METH_ONE_ARG,
     "repr(object) -> string\n\nReturn the canonical string representation of the object."},
    {"round", kw<builtin_round>(), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "round(number[, ndigits]) -> number\n\nRound a number to a given precision in decimal "
     "digits (default 0 digits)."},
    {"setattr", zv::vector_entry(builtin_setattr), zv::METH_VECTOR,
     "setattr(object, name, value)\n\nSet a named attribute on an object."},
    {"sorted", kw<builtin_sorted>(), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "sorted(iterable, key=None, reverse=False) --> new sorted list"},
    {"sum", zv::vector_entry(builtin_sum), zv::METH_VECTOR,
     "sum(iterable[, start]) -> value\n\nReturn the sum of the iterable plus start (default 0)."},
    {"vars", builtin_vars, METH_POSITIONAL,
     "vars([object]) -> dictionary\n\nWithout arguments, locals(); with one, object.__dict__."},
    {nullptr, nullptr, 0, nullptr},
};

// Joins the module name, its doc string and the method table. It holds functions only;
// _ZvBuiltin_Init adds the types and constants to the dict after the module exists.
ZvModuleDef builtinsmodule = {
    ZvModuleDefHead_INIT, "builtins", kModuleDoc, -1, builtin_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

// Builds the module and answers a new reference to it. On a failure after creation, mod releases
// the half-filled module, so the caller gets nullptr and nothing to clean up.
extern "C" ZvObject* _ZvBuiltin_Init(void) {
    Ref mod = Ref::steal(ZvModule_Create2(&builtinsmodule, ZV_API_VERSION));
    if (!mod) return nullptr;
    // The dict is borrowed from the module and stays valid while mod holds it.
    ZvObject* dict = ZvModule_GetDict(mod.get());
    struct Entry {
        const char* name;
        ZvObject* value;
    };
    const Entry entries[] = {
        {"None", Zv_None},
        {"Ellipsis", Zv_Ellipsis},
        {"NotImplemented", Zv_NotImplemented},
        {"False", Zv_False},
        {"True", Zv_True},
        {"bool", reinterpret_cast<ZvObject*>(&ZvBool_Type)},
        {"memoryview", reinterpret_cast<ZvObject*>(&ZvMemoryView_Type)},
        {"bytearray", reinterpret_cast<ZvObject*>(&ZvByteArray_Type)},
        {"bytes", reinterpret_cast<ZvObject*>(&ZvBytes_Type)},
        {"classmethod", reinterpret_cast<ZvObject*>(&ZvClassMethod_Type)},
        {"complex", reinterpret_cast<ZvObject*>(&ZvComplex_Type)},
        {"dict", reinterpret_cast<ZvObject*>(&ZvDict_Type)},
        {"enumerate", reinterpret_cast<ZvObject*>(&ZvEnum_Type)},
        {"filter", reinterpret_cast<ZvObject*>(&ZvFilter_Type)},
        {"float", reinterpret_cast<ZvObject*>(&ZvFloat_Type)},
        {"frozenset", reinterpret_cast<ZvObject*>(&ZvFrozenSet_Type)},
        {"property", reinterpret_cast<ZvObject*>(&ZvProperty_Type)},
        {"int", reinterpret_cast<ZvObject*>(&ZvLong_Type)},
        {"list", reinterpret_cast<ZvObject*>(&ZvList_Type)},
        {"map", reinterpret_cast<ZvObject*>(&ZvMap_Type)},
        {"object", reinterpret_cast<ZvObject*>(&ZvBaseObject_Type)},
        {"range", reinterpret_cast<ZvObject*>(&ZvRange_Type)},
        {"reversed", reinterpret_cast<ZvObject*>(&ZvReversed_Type)},
        {"set", reinterpret_cast<ZvObject*>(&ZvSet_Type)},
        {"slice", reinterpret_cast<ZvObject*>(&ZvSlice_Type)},
        {"staticmethod", reinterpret_cast<ZvObject*>(&ZvStaticMethod_Type)},
        {"str", reinterpret_cast<ZvObject*>(&ZvUnicode_Type)},
        {"super", reinterpret_cast<ZvObject*>(&ZvSuper_Type)},
        {"tuple", reinterpret_cast<ZvObject*>(&ZvTuple_Type)},
        {"type", reinterpret_cast<ZvObject*>(&ZvType_Type)},
        {"zip", reinterpret_cast<ZvObject*>(&ZvZip_Type)},
    };
    // Five constants and 26 types. Adding or removing a row without changing this sum stops the
    // build, so the set of names cannot change unnoticed.
    static_assert(sizeof entries / sizeof entries[0] == 5 + 26);
    for (const Entry& e : entries) {
        if (ZvDict_SetItemString(dict, e.name, e.value) < 0) return nullptr;
    }
    // __debug__ is True only when the optimize flag is 0. The value is fixed when the module is
    // created, so a later change of the flag does not show in it.
    Ref debug = Ref::steal(ZvBool_FromLong(Zv_OptimizeFlag == 0));
    if (!debug || ZvDict_SetItemString(dict, "__debug__", debug.get()) < 0) return nullptr;
    return mod.release();
}

// Replaces the file system encoding name with a private copy of s. Callers pass a str; anything
// else is reported as an internal error. On each failure the previous name stays in force, because
// it is freed only once the copy is complete.
extern "C" int _Zv_SetFileSystemEncoding(ZvObject* s) {
    if (!ZvUnicode_Check(s)) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    Ref utf8 = Ref::steal(ZvUnicodeUCS2_AsUTF8String(s));
    if (!utf8) return -1;
    Zv_ssize_t n = ZvBytes_GET_SIZE(utf8.get());
    // The extra byte is for the terminating zero, which the memcpy below takes over from the bytes
    // object. The copy is needed because utf8 is released on return while the global pointer lives
    // on.
    char* copy = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    if (copy == nullptr) {
        ZvErr_NoMemory();
        return -1;
    }
    std::memcpy(copy, ZvBytes_AS_STRING(utf8.get()), static_cast<size_t>(n) + 1);
    // Frees the old name only if it came from an earlier call of this function. A nonzero flag
    // marks a string that was not allocated here, and passing that to free would be an error.
    if (!Zv_HasFileSystemDefaultEncoding && Zv_FileSystemDefaultEncoding != nullptr)
        std::free(Zv_FileSystemDefaultEncoding);
    Zv_FileSystemDefaultEncoding = copy;
    // Marks the new name as a malloc block, so that the next call may free it.
    Zv_HasFileSystemDefaultEncoding = 0;
    return 0;
}
