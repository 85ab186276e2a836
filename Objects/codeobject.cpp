// Code objects: construction with its checks and name interning, the line-table
// lookups, and the type's hash, comparison, repr and destructor.
#include <cmath>
#include <cstddef>
#include <cstring>

#include "zelvan.h"
#include "codeobject.hpp"
#include "marshal_verify.hpp"
#include "quicken.hpp"

namespace {


// Every item must be an exact str; it is replaced by its interned equal.
void intern_strings(ZvObject* tuple) {
    // The item is swapped inside the tuple itself, so whoever else holds the tuple sees the
    // interned string too. A wrong item ends the process instead of raising, which is why names
    // from a script go through validate_and_copy_tuple first.
    for (Zv_ssize_t i = ZvTuple_GET_SIZE(tuple); --i >= 0;) {
        ZvObject* v = ZvTuple_GET_ITEM(tuple, i);
        if (v == nullptr || !ZvUnicode_CheckExact(v)) Zv_FatalError("non-string found in code slot");
        ZvUnicode_InternInPlace(&ZvTuple_GET_ITEM(tuple, i));
    }
}

// 1 when every unit up to the terminating NUL is an ASCII letter, digit or underscore.
int all_name_chars(const ZvCodeUnit* units) {
    // The table is filled on the first call. The entry for '0', the first name character, doubles
    // as the "already filled" mark.
    static char ok[256];
    static constexpr char kNameChars[] =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
    if (ok[static_cast<unsigned char>(kNameChars[0])] == 0) {
        for (const char* p = kNameChars; *p; p++) ok[static_cast<unsigned char>(*p)] = 1;
    }
    for (; *units; units++) {
        // The range test has to come before the lookup: a unit is wider than a byte, and one such
        // as 0x0141 would index past the 256 entries.
        if (*units >= 0x80 || ok[*units] == 0) return 0;
    }
    return 1;
}

// Bytes pass; anything else must export a simple buffer.
bool offers_read_buffer(ZvObject* o) {
    if (ZvBytes_Check(o)) return true;
    ZvBufferSlots* bf = Zv_TYPE(o)->tp_buffer_slots;
    if (bf == nullptr || bf->bf_getbuffer == nullptr) return false;
    // The only way to learn whether a simple buffer is offered is to ask for one, so a view is
    // taken and given straight back.
    ZvBufferView view{};
    if (bf->bf_getbuffer(o, &view, ZV_BUF_SIMPLE) != 0) {
        // The exporter's own error is dropped because the answer here is just yes or no;
        // ZvCode_New reports the refusal itself.
        ZvErr_Clear();
        return false;
    }
    if (bf->bf_release) bf->bf_release(o, &view);
    // The view starts zeroed, so an exporter that leaves owner unset makes this a no-op.
    Zv_XDECREF(view.owner);
    return true;
}

// A copy of a name tuple holding exact strs only (str subclass items are copied).
ZvObject* validate_and_copy_tuple(ZvObject* tup) {
    // ZvCode_New interns names in place, so working on a copy keeps the caller's tuple unchanged.
    // NULL comes back with an error set when an item is not a string or memory runs out.
    Zv_ssize_t n = ZvTuple_GET_SIZE(tup);
    ZvObject* copy = ZvTuple_New(n);
    if (copy == nullptr) return nullptr;
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* item = ZvTuple_GET_ITEM(tup, i);
        if (ZvUnicode_CheckExact(item)) {
            // ZvTuple_SET_ITEM below takes over one reference. A shared item needs an extra one
            // for that, while the string built for a subclass item already brings its own.
            Zv_INCREF(item);
        } else if (!ZvUnicode_Check(item)) {
            ZvErr_Format(ZvExc_TypeError, "name tuples must contain only strings, not '%.500s'",
                         Zv_TYPE(item)->tp_name);
            // Releasing the half-filled copy also releases the items stored so far; the remaining
            // slots are still NULL.
            Zv_DECREF(copy);
            return nullptr;
        } else {
            item = ZvUnicodeUCS2_FromUnicode(ZvUnicode_AS_UNICODE(item), ZvUnicode_GET_SIZE(item));
            if (item == nullptr) {
                Zv_DECREF(copy);
                return nullptr;
            }
        }
        ZvTuple_SET_ITEM(copy, i, item);
    }
    return copy;
}

// Implements code(...) for scripts: parse, refuse negative counts, copy the name tuples, verify
// the instructions against the sizes they may index, then hand over to ZvCode_New. The last two
// arguments are optional and default to empty tuples.
ZvObject* code_new(ZvTypeInstance*, ZvObject* args, ZvObject*) {
    int argcount, kwonlyargcount, nlocals, stacksize, flags, firstlineno;
    ZvObject *code, *consts, *names, *varnames, *filename, *name, *lnotab;
    ZvObject* freevars = nullptr;
    ZvObject* cellvars = nullptr;
    if (!ZvArg_ParseTuple(args, "iiiiiSO!O!O!UUiS|O!O!:code", &argcount, &kwonlyargcount,
                          &nlocals, &stacksize, &flags, &code, &ZvTuple_Type, &consts,
                          &ZvTuple_Type, &names, &ZvTuple_Type, &varnames, &filename, &name,
                          &firstlineno, &lnotab, &ZvTuple_Type, &freevars, &ZvTuple_Type,
                          &cellvars))
        return nullptr;
    if (argcount < 0) {
        ZvErr_SetString(ZvExc_ValueError, "code: argcount must not be negative");
        return nullptr;
    }
    if (kwonlyargcount < 0) {
        ZvErr_SetString(ZvExc_ValueError, "code: kwonlyargcount must not be negative");
        return nullptr;
    }
    if (nlocals < 0) {
        ZvErr_SetString(ZvExc_ValueError, "code: nlocals must not be negative");
        return nullptr;
    }
    ZvObject* ournames = validate_and_copy_tuple(names);
    // Each copy is attempted only if the one before it worked, so a non-NULL ourcellvars proves
    // that all four exist. After a failure the rest stay NULL, and the error already set is the
    // one the caller gets.
    ZvObject* ourvarnames = ournames ? validate_and_copy_tuple(varnames) : nullptr;
    ZvObject* ourfreevars = nullptr;
    ZvObject* ourcellvars = nullptr;
    if (ourvarnames) ourfreevars = freevars ? validate_and_copy_tuple(freevars) : ZvTuple_New(0);
    if (ourfreevars) ourcellvars = cellvars ? validate_and_copy_tuple(cellvars) : ZvTuple_New(0);
    ZvObject* result = nullptr;
    // A code object made by hand passes the check that loaded code passes: the loop
    // trusts every operand of the instructions it runs.
    if (ourcellvars) {
        // These are the limits for instruction operands. Cell and free variables share one index
        // range, so 2 cellvars and 1 freevar give a limit of 3.
        zv::marshal::CodeShape shape = {stacksize, ZvTuple_GET_SIZE(consts), ZvTuple_GET_SIZE(ournames), nlocals,
                                        ZvTuple_GET_SIZE(ourcellvars) + ZvTuple_GET_SIZE(ourfreevars)};
        // Arguments live in the first local slots, so they must fit in nlocals: argcount 2 with
        // kwonlyargcount 1 needs nlocals of at least 3. Each local also needs a name, hence
        // varnames may be longer than nlocals but not shorter.
        if (stacksize < 0 || ZvTuple_GET_SIZE(ourvarnames) < nlocals || argcount + kwonlyargcount > nlocals ||
            !zv::marshal::verify_code(ZvBytes_AS_STRING(code), ZvBytes_GET_SIZE(code), shape)) {
            ZvErr_SetString(ZvExc_ValueError, "bad marshal data (invalid code)");
        } else {
            result = reinterpret_cast<ZvObject*>(
                ZvCode_New(argcount, kwonlyargcount, nlocals, stacksize, flags, code, consts, ournames,
                           ourvarnames, ourfreevars, ourcellvars, filename, name, firstlineno, lnotab));
        }
    }
    // ZvCode_New takes references of its own, so the copies are released on success and failure
    // alike. The X form is needed because a broken chain leaves some of them NULL.
    Zv_XDECREF(ournames);
    Zv_XDECREF(ourvarnames);
    Zv_XDECREF(ourfreevars);
    Zv_XDECREF(ourcellvars);
    return result;
}

// Drops the references first, then the memory that belongs to the record: cached frames, caches
// and quickened code. The record itself must go last, since the steps before it still read its
// fields.
void code_dealloc(ZvObject* self) {
    auto* co = reinterpret_cast<ZvCodeInstance*>(self);
    Zv_XDECREF(co->co_code);
    Zv_XDECREF(co->co_consts);
    Zv_XDECREF(co->co_names);
    Zv_XDECREF(co->co_varnames);
    Zv_XDECREF(co->co_freevars);
    Zv_XDECREF(co->co_cellvars);
    Zv_XDECREF(co->co_filename);
    Zv_XDECREF(co->co_name);
    Zv_XDECREF(co->co_lnotab);
    // The cached frames hold no references any more: only their memory is left.
    while (ZvFrameInstance* f = co->co_cached_frame) {
        // The cached frames are chained through f_back, so the next one has to be read before this
        // frame is freed.
        co->co_cached_frame = f->f_back;
        ZvObject_GC_Del(f);
    }
    ZvMem_Free(reinterpret_cast<zv::CodeRecord*>(co)->global_cache);
    // This also takes the record off the typed_codes list. If it stayed linked, code_forget_types
    // would later walk into freed memory.
    zv::code_free_typed_caches(co);
    zv::code_quick_free(co);
    ZvObject_Free(co);
}

ZvObject* code_repr(ZvObject* self) {
    auto* co = reinterpret_cast<ZvCodeInstance*>(self);
    int lineno = co->co_firstlineno != 0 ? co->co_firstlineno : -1;
    const char* filename = "???";
    if (co->co_filename && ZvUnicode_Check(co->co_filename)) {
        filename = _ZvUnicode_AsString(co->co_filename);
        if (filename == nullptr) return nullptr;
    }
    return ZvUnicode_FromFormat("<code object %.100U at %p, file \"%.300s\", line %d>",
                                co->co_name, static_cast<void*>(co), filename, lineno);
}

// Xors the hashes of the parts with the integer fields. Everything mixed in is also compared by
// code_richcompare, so equal code objects hash alike. The first line is compared but not hashed,
// which merely lets two codes that differ in it share a hash.
Zv_hash_t code_hash(ZvObject* self) {
    auto* co = reinterpret_cast<ZvCodeInstance*>(self);
    ZvObject* parts[] = {co->co_name,     co->co_code,     co->co_consts,  co->co_names,
                         co->co_varnames, co->co_freevars, co->co_cellvars};
    Zv_hash_t h = 0;
    for (ZvObject* part : parts) {
        Zv_hash_t ph = ZvObject_Hash(part);
        if (ph == -1) return -1;
        h ^= ph;
    }
    h ^= static_cast<Zv_hash_t>(co->co_argcount) ^ static_cast<Zv_hash_t>(co->co_kwonlyargcount) ^
         static_cast<Zv_hash_t>(co->co_nlocals) ^ static_cast<Zv_hash_t>(co->co_flags);
    // -1 is how a hash function signals an error, so a genuine result of -1 is moved to -2.
    return h == -1 ? -2 : h;
}

// Both callers' values have already compared equal, and equal numbers differ in sign only when
// they are 0.0 and -0.0.
bool same_zero_sign(double x, double y) { return std::signbit(x) == std::signbit(y); }

// Constants are the same only when they have the same type and value and, for zeros, the
// same sign: code that returns 1.0 is not interchangeable with code that returns 1 or True,
// and the compiler merges equal code objects of one unit. 1 when the same, 0 when not, -1
// with an error.
int consts_same(ZvObject* x, ZvObject* y) {
    // Identity settles it before any value test, so one NaN object matches itself, while two
    // separate NaN objects fail dx == dy below and count as different.
    if (x == y) return 1;
    if (Zv_TYPE(x) != Zv_TYPE(y)) return 0;
    if (ZvFloat_CheckExact(x)) {
        double dx = ZvFloat_AsDouble(x), dy = ZvFloat_AsDouble(y);
        return dx == dy && same_zero_sign(dx, dy);
    }
    if (ZvComplex_CheckExact(x)) {
        ZvComplexValue cx = ZvComplex_AsCComplex(x), cy = ZvComplex_AsCComplex(y);
        return cx.real == cy.real && cx.imag == cy.imag && same_zero_sign(cx.real, cy.real) &&
               same_zero_sign(cx.imag, cy.imag);
    }
    if (ZvTuple_CheckExact(x)) {
        Zv_ssize_t n = ZvTuple_GET_SIZE(x);
        if (n != ZvTuple_GET_SIZE(y)) return 0;
        // Tuples are walked here rather than compared as a whole, because ordinary tuple equality
        // would accept (1,) and (1.0,) as the same. The first difference or error ends the walk.
        for (Zv_ssize_t i = 0; i < n; ++i) {
            int r = consts_same(ZvTuple_GET_ITEM(x, i), ZvTuple_GET_ITEM(y, i));
            if (r <= 0) return r;
        }
        return 1;
    }
    // Other types use their own equality. A nested code object therefore comes back to
    // code_richcompare, which applies these strict rules to its constants as well.
    return ZvObject_RichCompareBool(x, y, ZV_CMP_EQUAL);
}

// Compares the name and the integers before the more costly bytecode, constants and name tuples.
// The first line takes part, so the same function body written on two different lines is not
// equal; filename, stack size and line table do not.
ZvObject* code_richcompare(ZvObject* a, ZvObject* b, int op) {
    if ((op != ZV_CMP_EQUAL && op != ZV_CMP_NOT_EQUAL) || !ZvCode_Check(a) || !ZvCode_Check(b))
        Zv_RETURN_NOTIMPLEMENTED;
    auto* x = reinterpret_cast<ZvCodeInstance*>(a);
    auto* y = reinterpret_cast<ZvCodeInstance*>(b);
    bool equal = false;
    // From here on r < 0 means an error is set and wins over everything; otherwise equal holds the
    // answer. Each jump to decided must leave the two in that state.
    int r = ZvObject_RichCompareBool(x->co_name, y->co_name, ZV_CMP_EQUAL);
    if (r <= 0) goto decided;
    equal = x->co_argcount == y->co_argcount && x->co_kwonlyargcount == y->co_kwonlyargcount &&
            x->co_nlocals == y->co_nlocals && x->co_flags == y->co_flags &&
            x->co_firstlineno == y->co_firstlineno;
    // r is still positive here, so a mismatch in the integers is reported as "not equal" and not
    // as an error.
    if (!equal) goto decided;
    {
        r = ZvObject_RichCompareBool(x->co_code, y->co_code, ZV_CMP_EQUAL);
        if (r > 0) r = consts_same(x->co_consts, y->co_consts);
        if (r <= 0) {
            equal = false;
            goto decided;
        }
        ZvObject* pairs[][2] = {{x->co_names, y->co_names},       {x->co_varnames, y->co_varnames},
                                {x->co_freevars, y->co_freevars}, {x->co_cellvars, y->co_cellvars}};
        for (auto& p : pairs) {
            r = ZvObject_RichCompareBool(p[0], p[1], ZV_CMP_EQUAL);
            if (r <= 0) {
                equal = false;
                goto decided;
            }
        }
    }
    r = 1;
    equal = true;
decided:
    if (r < 0) return nullptr;
    bool result = op == ZV_CMP_EQUAL ? equal : !equal;
    return ZvBool_FromLong(result);
}

// The script-visible attribute name is the field name itself, so renaming a field renames the
// attribute.
#define CODE_MEMBER(field, kind) \
    {#field, kind, offsetof(ZvCodeInstance, field), ZV_MEMBER_READONLY, nullptr}

// Everything is read-only because the hash, the verified operand limits and the per-name cache
// sizes depend on these fields staying as built. The entry with a NULL name ends the table.
ZvMemberEntry code_members[] = {
    CODE_MEMBER(co_argcount, ZV_MEMBER_INT),     CODE_MEMBER(co_kwonlyargcount, ZV_MEMBER_INT),
    CODE_MEMBER(co_nlocals, ZV_MEMBER_INT),      CODE_MEMBER(co_stacksize, ZV_MEMBER_INT),
    CODE_MEMBER(co_flags, ZV_MEMBER_INT),        CODE_MEMBER(co_code, ZV_MEMBER_OBJECT),
    CODE_MEMBER(co_consts, ZV_MEMBER_OBJECT),    CODE_MEMBER(co_names, ZV_MEMBER_OBJECT),
    CODE_MEMBER(co_varnames, ZV_MEMBER_OBJECT),  CODE_MEMBER(co_freevars, ZV_MEMBER_OBJECT),
    CODE_MEMBER(co_cellvars, ZV_MEMBER_OBJECT),  CODE_MEMBER(co_filename, ZV_MEMBER_OBJECT),
    CODE_MEMBER(co_name, ZV_MEMBER_OBJECT),      CODE_MEMBER(co_firstlineno, ZV_MEMBER_INT),
    CODE_MEMBER(co_lnotab, ZV_MEMBER_OBJECT),    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

extern "C" {

// Instances are whole zv::CodeRecord blocks, whose leading part is the public ZvCodeInstance; the
// basic size must match what ZvCode_New allocates.
ZvTypeInstance ZvCode_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "code",
    .tp_basicsize = sizeof(zv::CodeRecord),
    .tp_itemsize = 0,
    .tp_destroy = code_dealloc,
    .tp_repr = code_repr,
    .tp_hash = code_hash,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_doc = "code(argcount, kwonlyargcount, nlocals, stacksize, flags, codestring,\n"
              "      constants, names, varnames, filename, name, firstlineno,\n"
              "      lnotab[, freevars[, cellvars]])\n\nCreate a code object.  Not for the faint of heart.",
    .tp_richcompare = code_richcompare,
    .tp_member_entries = code_members,
    .tp_new = code_new,
};

// Builds the object from parts the caller still owns, taking a new reference to each. The
// arguments get type checks only: stacksize, kwonlyargcount and the instructions are taken as
// given, so a caller with unverified code must check it first, as code_new does. NULL with an
// error set on bad arguments.
ZvCodeInstance* ZvCode_New(int argcount, int kwonlyargcount, int nlocals, int stacksize, int flags,
                           ZvObject* code, ZvObject* consts, ZvObject* names, ZvObject* varnames,
                           ZvObject* freevars, ZvObject* cellvars, ZvObject* filename,
                           ZvObject* name, int firstlineno, ZvObject* lnotab) {
    if (argcount < 0 || nlocals < 0 || code == nullptr || consts == nullptr ||
        !ZvTuple_Check(consts) || names == nullptr || !ZvTuple_Check(names) ||
        varnames == nullptr || !ZvTuple_Check(varnames) || freevars == nullptr ||
        !ZvTuple_Check(freevars) || cellvars == nullptr || !ZvTuple_Check(cellvars) ||
        name == nullptr || !ZvUnicode_Check(name) || filename == nullptr ||
        !ZvUnicode_Check(filename) || lnotab == nullptr || !ZvBytes_Check(lnotab) ||
        !offers_read_buffer(code)) {
        _ZvErr_BadInternalCall("Objects/codeobject", 68);
        return nullptr;
    }
    // Past this point each name must be an exact str, or the process stops; the check above covers
    // just the tuples.
    intern_strings(names);
    intern_strings(varnames);
    intern_strings(freevars);
    intern_strings(cellvars);
    // String constants that look like identifiers are interned as well, in the caller's tuple:
    // "foo_1" is, "foo bar" is not. Other constants are left alone.
    for (Zv_ssize_t i = ZvTuple_GET_SIZE(consts); --i >= 0;) {
        ZvObject* v = ZvTuple_GET_ITEM(consts, i);
        if (!ZvUnicode_Check(v)) continue;
        if (!all_name_chars(ZvUnicode_AS_UNICODE(v))) continue;
        ZvUnicode_InternInPlace(&ZvTuple_GET_ITEM(consts, i));
    }
    void* mem = ZvObject_Malloc(sizeof(zv::CodeRecord));
    auto* co = reinterpret_cast<ZvCodeInstance*>(ZvObject_Init(static_cast<ZvObject*>(mem), &ZvCode_Type));
    if (co == nullptr) return nullptr;
    co->co_argcount = argcount;
    co->co_kwonlyargcount = kwonlyargcount;
    co->co_nlocals = nlocals;
    co->co_stacksize = stacksize;
    co->co_flags = flags;
    Zv_INCREF(code);
    co->co_code = code;
    Zv_INCREF(consts);
    co->co_consts = consts;
    Zv_INCREF(names);
    co->co_names = names;
    Zv_INCREF(varnames);
    co->co_varnames = varnames;
    Zv_INCREF(freevars);
    co->co_freevars = freevars;
    Zv_INCREF(cellvars);
    co->co_cellvars = cellvars;
    Zv_INCREF(filename);
    co->co_filename = filename;
    Zv_INCREF(name);
    co->co_name = name;
    co->co_firstlineno = firstlineno;
    Zv_INCREF(lnotab);
    co->co_lnotab = lnotab;
    co->co_cached_frame = nullptr;
    // NULL means "not made yet" to the cache makers, has_typed_cache and the destructor, so these
    // fields have to be set before the object is handed out.
    reinterpret_cast<zv::CodeRecord*>(co)->global_cache = nullptr;
    reinterpret_cast<zv::CodeRecord*>(co)->attr_cache = nullptr;
    reinterpret_cast<zv::CodeRecord*>(co)->method_ways = nullptr;
    reinterpret_cast<zv::CodeRecord*>(co)->typed_next = nullptr;
    reinterpret_cast<zv::CodeRecord*>(co)->typed_prev = nullptr;
    reinterpret_cast<zv::CodeRecord*>(co)->quick = nullptr;
    reinterpret_cast<zv::CodeRecord*>(co)->quick_is_code = false;
    reinterpret_cast<zv::CodeRecord*>(co)->return_run = nullptr;
    // Holds the argument count only for code whose flags are exactly the simple set and that has
    // no keyword-only arguments; -1 marks the rest. Two plain arguments give 2, but with one
    // keyword-only argument added it is -1.
    reinterpret_cast<zv::CodeRecord*>(co)->loop_argcount =
        flags == zv::kSimpleFunctionFlags && kwonlyargcount == 0 ? argcount : -1;
    reinterpret_cast<zv::CodeRecord*>(co)->cached_frames = 0;
    return co;
}

int ZvCode_Addr2Line(ZvCodeInstance* co, int offset) {
    Zv_ssize_t size = ZvBytes_GET_SIZE(co->co_lnotab) / 2;
    auto* p = reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(co->co_lnotab));
    int line = co->co_firstlineno;
    int addr = 0;
    while (--size >= 0) {
        addr += *p++;
        if (addr > offset) break;
        line += *p++;
    }
    return line;
}

int ZvCode_CheckLineNumber(ZvCodeInstance* co, int lasti, ZvLineBounds* bounds) {
    Zv_ssize_t size = ZvBytes_GET_SIZE(co->co_lnotab) / 2;
    auto* p = reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(co->co_lnotab));
    int line = co->co_firstlineno;
    int addr = 0;
    bounds->lower = 0;
    while (size > 0) {
        if (addr + *p > lasti) break;
        addr += *p++;
        // A pair with line step 0 only carries the address further, for example when a gap exceeds
        // 255, so it does not begin a new range.
        if (*p) bounds->lower = addr;
        line += *p++;
        --size;
    }
    if (addr != lasti) line = -1;
    if (size > 0) {
        // The range ends at the next pair that changes the line; pairs with line step 0 are added
        // up and passed over.
        while (--size >= 0) {
            addr += *p++;
            if (*p++) break;
        }
        bounds->upper = addr;
    } else {
        // No later pair remains, so the last line runs on without an end: the largest 32-bit int
        // stands for that.
        bounds->upper = 2147483647;
    }
    return line;
}

}  // extern "C"

namespace zv {

namespace {

// The array behind *slot, one zeroed entry per name of co_names, made on first use; NULL
// when the code has no names or there is no memory (the caller then goes without it; no
// error is set).
template <typename Entry>
Entry* per_name_array(ZvCodeInstance* co, Entry** slot) {
    // The slot stays NULL after a failed allocation, so a later call tries again. Entries are
    // indexed like co_names, whose length fixes the size of the array.
    if (*slot == nullptr) {
        size_t n = static_cast<size_t>(ZvTuple_GET_SIZE(co->co_names));
        if (n == 0) return nullptr;
        auto* entries = static_cast<Entry*>(ZvMem_Malloc(n * sizeof(Entry)));
        if (entries == nullptr) return nullptr;
        memset(entries, 0, n * sizeof(Entry));
        *slot = entries;
    }
    return *slot;
}

CodeRecord* record(ZvCodeInstance* co) { return reinterpret_cast<CodeRecord*>(co); }

// The code objects with an attribute or method-way cache (CodeRecord::typed_next).
CodeRecord* typed_codes = nullptr;

// Also tells whether the record is on typed_codes: typed_cache links it with its first such cache,
// and code_free_typed_caches unlinks it when both go.
bool has_typed_cache(CodeRecord* r) { return r->attr_cache != nullptr || r->method_ways != nullptr; }

// Pushes at the front. The record must not be on the list yet, since both of its links are
// overwritten.
void link_typed(CodeRecord* r) {
    r->typed_prev = nullptr;
    r->typed_next = typed_codes;
    if (typed_codes != nullptr) typed_codes->typed_prev = r;
    typed_codes = r;
}

void unlink_typed(CodeRecord* r) {
    // A record without a predecessor is the head, so the list start moves instead. Its own links
    // stay stale until link_typed sets them again.
    if (r->typed_prev != nullptr)
        r->typed_prev->typed_next = r->typed_next;
    else
        typed_codes = r->typed_next;
    if (r->typed_next != nullptr) r->typed_next->typed_prev = r->typed_prev;
}

// The cache of co that slot holds, made (and co linked) when missing.
template <typename Entry>
Entry* typed_cache(ZvCodeInstance* co, Entry** slot) {
    if (*slot != nullptr) return *slot;
    // This must be read before per_name_array fills the slot; afterwards the answer would be true
    // even for a record not on the list, and it would never be linked. When the other cache
    // already exists, it prevents a second link.
    bool linked = has_typed_cache(record(co));
    Entry* cache = per_name_array(co, slot);
    if (cache != nullptr && !linked) link_typed(record(co));
    return cache;
}

}  // namespace

// This cache does not put the code on typed_codes, so code_forget_types leaves it alone and the
// destructor frees it separately.
GlobalCacheEntry* code_make_global_cache(ZvCodeInstance* co) {
    return per_name_array(co, &record(co)->global_cache);
}

AttrCacheEntry* code_make_attr_cache(ZvCodeInstance* co) {
    if (AttrCacheEntry* cache = record(co)->attr_cache) return cache;
    AttrCacheEntry* cache = typed_cache(co, &record(co)->attr_cache);
    if (cache != nullptr) {
        // Runs once, when the array is new. The names are borrowed from co_names, which the code
        // object keeps alive until its destructor.
        for (Zv_ssize_t i = 0; i < ZvTuple_GET_SIZE(co->co_names); i++)
            cache[i].name = ZvTuple_GET_ITEM(co->co_names, i);
    }
    return cache;
}

MethodCacheEntry* code_make_method_ways(ZvCodeInstance* co) { return typed_cache(co, &record(co)->method_ways); }

// Frees both caches and leaves the record as if they had not been made, so a second call does
// nothing.
void code_free_typed_caches(ZvCodeInstance* co) {
    CodeRecord* r = record(co);
    if (!has_typed_cache(r)) return;
    unlink_typed(r);
    ZvMem_Free(r->attr_cache);
    ZvMem_Free(r->method_ways);
    r->attr_cache = nullptr;
    r->method_ways = nullptr;
}

// Empties the type-dependent caches of all listed code objects but keeps their arrays, so the list
// does not change during the walk and the caches can fill again without allocating.
void code_forget_types() {
    for (CodeRecord* r = typed_codes; r != nullptr; r = r->typed_next) {
        size_t n = static_cast<size_t>(ZvTuple_GET_SIZE(r->pub.co_names));
        if (r->attr_cache != nullptr) {
            // Only the keys are cleared, entry by entry: wiping the whole array would also lose
            // the names that code_make_attr_cache writes just once.
            for (size_t i = 0; i < n; i++) memset(r->attr_cache[i].key, 0, sizeof r->attr_cache[i].key);
        }
        if (r->method_ways != nullptr) memset(r->method_ways, 0, n * sizeof(MethodCacheEntry));
    }
}

}  // namespace zv
