// Temporary weak stand-ins for what the evaluation loop calls in areas that have not
// landed yet; each real (strong) definition overrides its stand-in at link time.
#include <cstring>

#include "zelvan.h"
#include "standins/vm1.hpp"

#define ZV_WEAK extern "C" __attribute__((weak))

namespace {

void not_yet(const char* what) { ZvErr_Format(ZvExc_SystemError, "%s is not available yet", what); }

void cell_destroy(ZvObject* o) {
    ZvObject_GC_UnTrack(o);
    Zv_XDECREF(reinterpret_cast<ZvCellInstance*>(o)->contents);
    ZvObject_GC_Del(o);
}

int cell_traverse(ZvObject* o, ZvVisitFn visit, void* arg) {
    Zv_VISIT(reinterpret_cast<ZvCellInstance*>(o)->contents);
    return 0;
}

int cell_clear(ZvObject* o) {
    Zv_CLEAR(reinterpret_cast<ZvCellInstance*>(o)->contents);
    return 0;
}

ZvObject* binary_op(ZvObject* v, ZvObject* w, size_t slot, const char* opname) {
    auto pick = [slot](ZvObject* o) -> ZvBinaryFn {
        ZvNumberSlots* nb = Zv_TYPE(o)->tp_number_slots;
        if (nb == nullptr) return nullptr;
        ZvBinaryFn f;
        std::memcpy(&f, reinterpret_cast<char*>(nb) + slot, sizeof f);
        return f;
    };
    ZvBinaryFn fv = pick(v);
    ZvBinaryFn fw = Zv_TYPE(w) != Zv_TYPE(v) ? pick(w) : nullptr;
    if (fw == fv) fw = nullptr;
    if (fv) {
        ZvObject* r = fv(v, w);
        if (r != Zv_NotImplemented) return r;
        Zv_DECREF(r);
    }
    if (fw) {
        ZvObject* r = fw(v, w);
        if (r != Zv_NotImplemented) return r;
        Zv_DECREF(r);
    }
    if (slot == offsetof(ZvNumberSlots, nb_add)) {
        ZvSequenceSlots* sq = Zv_TYPE(v)->tp_sequence_slots;
        if (sq && sq->sq_add) return sq->sq_add(v, w);
    }
    ZvErr_Format(ZvExc_TypeError, "unsupported operand type(s) for %.100s: '%.100s' and '%.100s'",
                 opname, Zv_TYPE(v)->tp_name, Zv_TYPE(w)->tp_name);
    return nullptr;
}

ZvObject* inplace_op(ZvObject* v, ZvObject* w, size_t islot, size_t slot, const char* opname) {
    ZvNumberSlots* nb = Zv_TYPE(v)->tp_number_slots;
    if (nb) {
        ZvBinaryFn f;
        std::memcpy(&f, reinterpret_cast<char*>(nb) + islot, sizeof f);
        if (f) {
            ZvObject* r = f(v, w);
            if (r != Zv_NotImplemented) return r;
            Zv_DECREF(r);
        }
    }
    return binary_op(v, w, slot, opname);
}

ZvObject* unary_op(ZvObject* o, size_t slot, const char* opname) {
    ZvNumberSlots* nb = Zv_TYPE(o)->tp_number_slots;
    if (nb) {
        ZvUnaryFn f;
        std::memcpy(&f, reinterpret_cast<char*>(nb) + slot, sizeof f);
        if (f) return f(o);
    }
    ZvErr_Format(ZvExc_TypeError, "bad operand type for unary %s: '%.200s'", opname, Zv_TYPE(o)->tp_name);
    return nullptr;
}

}  // namespace

extern "C" {
// Stand-in: a collected one-slot box.
__attribute__((weak)) ZvTypeInstance ZvCell_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "cell",
    .tp_basicsize = sizeof(ZvCellInstance),
    .tp_destroy = cell_destroy,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED,
    .tp_visit_refs = cell_traverse,
    .tp_clear_refs = cell_clear,
};
}

// Stand-in: cells.
ZV_WEAK ZvObject* ZvCell_New(ZvObject* obj) {
    auto* c = reinterpret_cast<ZvCellInstance*>(_ZvObject_GC_New(&ZvCell_Type));
    if (c == nullptr) return nullptr;
    Zv_XINCREF(obj);
    c->contents = obj;
    ZvObject_GC_Track(c);
    return reinterpret_cast<ZvObject*>(c);
}
ZV_WEAK ZvObject* ZvCell_Get(ZvObject* cell) {
    ZvObject* v = reinterpret_cast<ZvCellInstance*>(cell)->contents;
    Zv_XINCREF(v);
    return v;
}
ZV_WEAK int ZvCell_Set(ZvObject* cell, ZvObject* obj) {
    auto* c = reinterpret_cast<ZvCellInstance*>(cell);
    ZvObject* old = c->contents;
    Zv_XINCREF(obj);
    c->contents = obj;
    Zv_XDECREF(old);
    return 0;
}

// Stand-in: no function objects yet.
ZV_WEAK ZvObject* ZvFunction_New(ZvObject*, ZvObject*) { return not_yet("ZvFunction_New"), nullptr; }
ZV_WEAK int ZvFunction_SetDefaults(ZvObject*, ZvObject*) { return not_yet("ZvFunction_SetDefaults"), -1; }
ZV_WEAK int ZvFunction_SetKwDefaults(ZvObject*, ZvObject*) { return not_yet("ZvFunction_SetKwDefaults"), -1; }
ZV_WEAK int ZvFunction_SetClosure(ZvObject*, ZvObject*) { return not_yet("ZvFunction_SetClosure"), -1; }
ZV_WEAK int ZvFunction_SetAnnotations(ZvObject*, ZvObject*) { return not_yet("ZvFunction_SetAnnotations"), -1; }

// Stand-in: no generators yet; the frame reference is taken over and released.
ZV_WEAK ZvObject* ZvGen_New(ZvFrameInstance* f) {
    Zv_DECREF(f);
    return not_yet("ZvGen_New"), nullptr;
}
// Stand-in: no traceback entries yet.
ZV_WEAK int ZvTraceBack_Here(ZvFrameInstance*) { return 0; }

// Stand-in: no sets yet.
ZV_WEAK ZvObject* ZvSet_New(ZvObject*) { return not_yet("ZvSet_New"), nullptr; }
ZV_WEAK int ZvSet_Add(ZvObject*, ZvObject*) { return not_yet("ZvSet_Add"), -1; }

// Stand-in: concatenation through a unit buffer; no % formatting yet.
ZV_WEAK ZvObject* ZvUnicodeUCS2_Concat(ZvObject* a, ZvObject* b) {
    if (!ZvUnicode_Check(a) || !ZvUnicode_Check(b)) {
        ZvErr_SetString(ZvExc_TypeError, "can only concatenate str to str");
        return nullptr;
    }
    Zv_ssize_t na = ZvUnicode_GET_SIZE(a), nb = ZvUnicode_GET_SIZE(b);
    ZvObject* r = ZvUnicodeUCS2_FromUnicode(nullptr, na + nb);
    if (r == nullptr) return nullptr;
    std::memcpy(ZvUnicode_AS_UNICODE(r), ZvUnicode_AS_UNICODE(a), na * sizeof(ZvCodeUnit));
    std::memcpy(ZvUnicode_AS_UNICODE(r) + na, ZvUnicode_AS_UNICODE(b), nb * sizeof(ZvCodeUnit));
    return r;
}
ZV_WEAK ZvObject* ZvUnicodeUCS2_Format(ZvObject*, ZvObject*) { return not_yet("str % formatting"), nullptr; }

// Stand-in: no module objects yet.
ZV_WEAK ZvObject* ZvModule_GetDict(ZvObject*) { return nullptr; }

// Stand-in: the number protocol over the slots, without the subtype rules.
#define ZV_BINARY(name, slot, text) \
    ZV_WEAK ZvObject* name(ZvObject* v, ZvObject* w) { return binary_op(v, w, offsetof(ZvNumberSlots, slot), text); }
#define ZV_INPLACE(name, islot, slot, text)                                       \
    ZV_WEAK ZvObject* name(ZvObject* v, ZvObject* w) {                            \
        return inplace_op(v, w, offsetof(ZvNumberSlots, islot), offsetof(ZvNumberSlots, slot), text); \
    }
ZV_BINARY(ZvNumber_Add, nb_add, "+")
ZV_BINARY(ZvNumber_Subtract, nb_sub, "-")
ZV_BINARY(ZvNumber_Multiply, nb_mul, "*")
ZV_BINARY(ZvNumber_FloorDivide, nb_floordiv, "//")
ZV_BINARY(ZvNumber_TrueDivide, nb_truediv, "/")
ZV_BINARY(ZvNumber_Remainder, nb_mod, "%")
ZV_BINARY(ZvNumber_Lshift, nb_lshift, "<<")
ZV_BINARY(ZvNumber_Rshift, nb_rshift, ">>")
ZV_BINARY(ZvNumber_And, nb_and, "&")
ZV_BINARY(ZvNumber_Xor, nb_xor, "^")
ZV_BINARY(ZvNumber_Or, nb_or, "|")
ZV_INPLACE(ZvNumber_InPlaceAdd, nb_iadd, nb_add, "+=")
ZV_INPLACE(ZvNumber_InPlaceSubtract, nb_isub, nb_sub, "-=")
ZV_INPLACE(ZvNumber_InPlaceMultiply, nb_imul, nb_mul, "*=")
ZV_INPLACE(ZvNumber_InPlaceFloorDivide, nb_ifloordiv, nb_floordiv, "//=")
ZV_INPLACE(ZvNumber_InPlaceTrueDivide, nb_itruediv, nb_truediv, "/=")
ZV_INPLACE(ZvNumber_InPlaceRemainder, nb_imod, nb_mod, "%=")
ZV_INPLACE(ZvNumber_InPlaceLshift, nb_ilshift, nb_lshift, "<<=")
ZV_INPLACE(ZvNumber_InPlaceRshift, nb_irshift, nb_rshift, ">>=")
ZV_INPLACE(ZvNumber_InPlaceAnd, nb_iand, nb_and, "&=")
ZV_INPLACE(ZvNumber_InPlaceXor, nb_ixor, nb_xor, "^=")
ZV_INPLACE(ZvNumber_InPlaceOr, nb_ior, nb_or, "|=")
ZV_WEAK ZvObject* ZvNumber_Power(ZvObject* v, ZvObject* w, ZvObject* z) {
    ZvNumberSlots* nb = Zv_TYPE(v)->tp_number_slots;
    if (nb && nb->nb_pow) {
        ZvObject* r = nb->nb_pow(v, w, z);
        if (r != Zv_NotImplemented) return r;
        Zv_DECREF(r);
    }
    ZvErr_Format(ZvExc_TypeError, "unsupported operand type(s) for ** or pow(): '%.100s' and '%.100s'",
                 Zv_TYPE(v)->tp_name, Zv_TYPE(w)->tp_name);
    return nullptr;
}
ZV_WEAK ZvObject* ZvNumber_InPlacePower(ZvObject* v, ZvObject* w, ZvObject* z) {
    return ZvNumber_Power(v, w, z);
}
ZV_WEAK ZvObject* ZvNumber_Negative(ZvObject* o) { return unary_op(o, offsetof(ZvNumberSlots, nb_neg), "-"); }
ZV_WEAK ZvObject* ZvNumber_Positive(ZvObject* o) { return unary_op(o, offsetof(ZvNumberSlots, nb_pos), "+"); }
ZV_WEAK ZvObject* ZvNumber_Invert(ZvObject* o) { return unary_op(o, offsetof(ZvNumberSlots, nb_invert), "~"); }

// Stand-in: subscription over the mapping slots, then the sequence slots.
ZV_WEAK ZvObject* ZvObject_GetItem(ZvObject* o, ZvObject* key) {
    ZvMappingSlots* mp = Zv_TYPE(o)->tp_mapping_slots;
    if (mp && mp->mp_getitem) return mp->mp_getitem(o, key);
    ZvSequenceSlots* sq = Zv_TYPE(o)->tp_sequence_slots;
    if (sq && sq->sq_getitem && ZvLong_Check(key)) {
        Zv_ssize_t i = ZvLong_AsSsize_t(key);
        if (i == -1 && ZvErr_Occurred()) return nullptr;
        if (i < 0 && sq->sq_len) i += sq->sq_len(o);
        return sq->sq_getitem(o, i);
    }
    ZvErr_Format(ZvExc_TypeError, "'%.200s' object is not subscriptable", Zv_TYPE(o)->tp_name);
    return nullptr;
}
ZV_WEAK int ZvObject_SetItem(ZvObject* o, ZvObject* key, ZvObject* value) {
    ZvMappingSlots* mp = Zv_TYPE(o)->tp_mapping_slots;
    if (mp && mp->mp_setitem) return mp->mp_setitem(o, key, value);
    ZvErr_Format(ZvExc_TypeError, "'%.200s' object does not support item assignment", Zv_TYPE(o)->tp_name);
    return -1;
}
ZV_WEAK int ZvObject_DelItem(ZvObject* o, ZvObject* key) {
    ZvMappingSlots* mp = Zv_TYPE(o)->tp_mapping_slots;
    if (mp && mp->mp_setitem) return mp->mp_setitem(o, key, nullptr);
    ZvErr_Format(ZvExc_TypeError, "'%.200s' object does not support item deletion", Zv_TYPE(o)->tp_name);
    return -1;
}

// Stand-in: iteration through the next slot.
ZV_WEAK ZvObject* ZvIter_Next(ZvObject* it) {
    ZvObject* r = Zv_TYPE(it)->tp_next(it);
    if (r == nullptr && ZvErr_Occurred() && ZvErr_ExceptionMatches(ZvExc_StopIteration)) ZvErr_Clear();
    return r;
}
ZV_WEAK ZvObject* ZvSequence_List(ZvObject* o) {
    ZvObject* it = ZvObject_GetIter(o);
    if (it == nullptr) return nullptr;
    ZvObject* list = ZvList_New(0);
    while (list) {
        ZvObject* item = ZvIter_Next(it);
        if (item == nullptr) {
            if (ZvErr_Occurred()) Zv_CLEAR(list);
            break;
        }
        if (ZvList_Append(list, item) < 0) Zv_CLEAR(list);
        Zv_DECREF(item);
    }
    Zv_DECREF(it);
    return list;
}
ZV_WEAK int ZvSequence_Contains(ZvObject* seq, ZvObject* value) {
    ZvSequenceSlots* sq = Zv_TYPE(seq)->tp_sequence_slots;
    if (sq && sq->sq_contains) return sq->sq_contains(seq, value);
    ZvObject* it = ZvObject_GetIter(seq);
    if (it == nullptr) return -1;
    int found = 0;
    for (;;) {
        ZvObject* item = ZvIter_Next(it);
        if (item == nullptr) {
            if (ZvErr_Occurred()) found = -1;
            break;
        }
        found = ZvObject_RichCompareBool(item, value, ZV_CMP_EQUAL);
        Zv_DECREF(item);
        if (found != 0) break;
    }
    Zv_DECREF(it);
    return found;
}

// ---- The call machinery, pending calls and the lock, until their owners land ----------
#include "ceval.hpp"

namespace zv {

// Stand-in: every callable through the generic call protocol.
__attribute__((weak)) ZvObject* call_function(ZvObject*** pp_stack, int oparg) {
    int na = oparg & 0xff, nk = (oparg >> 8) & 0xff;
    ZvObject** base = *pp_stack - na - 2 * nk - 1;
    ZvObject* func = base[0];
    ZvObject* args = ZvTuple_New(na);
    ZvObject* kwargs = nk ? ZvDict_New() : nullptr;
    ZvObject* result = nullptr;
    if (args && (nk == 0 || kwargs)) {
        for (int i = 0; i < na; i++) {
            Zv_INCREF(base[1 + i]);
            ZvTuple_SET_ITEM(args, i, base[1 + i]);
        }
        bool ok = true;
        for (int i = 0; i < nk && ok; i++)
            ok = ZvDict_SetItem(kwargs, base[1 + na + 2 * i], base[2 + na + 2 * i]) == 0;
        if (ok) result = ZvObject_Call(func, args, kwargs);
    }
    Zv_XDECREF(args);
    Zv_XDECREF(kwargs);
    while (*pp_stack > base) {
        ZvObject* v = *--*pp_stack;
        Zv_XDECREF(v);
    }
    return result;
}

__attribute__((weak)) ZvObject* ext_do_call(ZvObject*** pp_stack, int flags, int na, int nk) {
    ZvObject** top = *pp_stack;
    ZvObject* kw = (flags & 2) ? *--top : nullptr;
    ZvObject* seq = (flags & 1) ? *--top : nullptr;
    ZvObject** base = top - na - 2 * nk - 1;
    ZvObject* result = nullptr;
    ZvObject* star = seq ? ZvSequence_Tuple(seq) : ZvTuple_New(0);
    ZvObject* kwargs = ZvDict_New();
    if (star && kwargs && (kw == nullptr || ZvDict_Update(kwargs, kw) == 0)) {
        Zv_ssize_t ns = ZvTuple_GET_SIZE(star);
        ZvObject* args = ZvTuple_New(na + ns);
        bool ok = args != nullptr;
        for (int i = 0; ok && i < na; i++) {
            Zv_INCREF(base[1 + i]);
            ZvTuple_SET_ITEM(args, i, base[1 + i]);
        }
        for (Zv_ssize_t i = 0; ok && i < ns; i++) {
            Zv_INCREF(ZvTuple_GET_ITEM(star, i));
            ZvTuple_SET_ITEM(args, na + i, ZvTuple_GET_ITEM(star, i));
        }
        for (int i = 0; ok && i < nk; i++)
            ok = ZvDict_SetItem(kwargs, base[1 + na + 2 * i], base[2 + na + 2 * i]) == 0;
        if (ok) result = ZvObject_Call(base[0], args, ZvDict_Size(kwargs) ? kwargs : nullptr);
        Zv_XDECREF(args);
    }
    Zv_XDECREF(star);
    Zv_XDECREF(kwargs);
    while (*pp_stack > base) {
        ZvObject* v = *--*pp_stack;
        Zv_XDECREF(v);
    }
    return result;
}

}  // namespace zv

// Stand-in: positional arguments, defaults, cells and the closure; no keywords.
ZV_WEAK ZvObject* ZvEval_EvalCodeEx(ZvCodeInstance* co, ZvObject* globals, ZvObject* locals,
                                    ZvObject** args, int argcount, ZvObject**, int kwcount,
                                    ZvObject** defs, int defcount, ZvObject*, ZvObject* closure) {
    if (globals == nullptr) {
        ZvErr_SetString(ZvExc_SystemError, "ZvEval_EvalCodeEx: NULL globals");
        return nullptr;
    }
    ZvThreadState* ts = _ZvThreadState_GET();
    ZvFrameInstance* f = ZvFrame_New(ts, co, globals, locals);
    if (f == nullptr) return nullptr;
    ZvObject* result = nullptr;
    if (kwcount > 0 || argcount > co->co_argcount || argcount + defcount < co->co_argcount) {
        ZvErr_Format(ZvExc_TypeError, "%U() takes %d positional arguments (%d given)", co->co_name,
                     co->co_argcount, argcount);
    } else {
        for (int i = 0; i < argcount; i++) {
            Zv_INCREF(args[i]);
            f->f_slots[i] = args[i];
        }
        for (int i = argcount; i < co->co_argcount; i++) {
            ZvObject* d = defs[defcount - (co->co_argcount - i)];
            Zv_INCREF(d);
            f->f_slots[i] = d;
        }
        Zv_ssize_t ncells = ZvTuple_GET_SIZE(co->co_cellvars);
        bool ok = true;
        for (Zv_ssize_t i = 0; ok && i < ncells; i++) {
            ZvObject* c = ZvCell_New(nullptr);
            ok = c != nullptr;
            f->f_slots[co->co_nlocals + i] = c;
        }
        for (Zv_ssize_t i = 0; ok && i < ZvTuple_GET_SIZE(co->co_freevars); i++) {
            ZvObject* c = ZvTuple_GET_ITEM(closure, i);
            Zv_INCREF(c);
            f->f_slots[co->co_nlocals + ncells + i] = c;
        }
        if (ok) {
            if (co->co_flags & CODE_GENERATOR) {
                Zv_CLEAR(f->f_back);
                return ZvGen_New(f);
            }
            result = ZvEval_EvalFrameEx(f, 0);
        }
    }
    ++ts->recursion_level;
    Zv_DECREF(f);
    --ts->recursion_level;
    return result;
}

// Stand-in: no queue yet; the flag is simply cleared.
ZV_WEAK int Zv_MakePendingCalls(void) {
    zv::pending_to_do = 0;
    return 0;
}
ZV_WEAK int Zv_AddPendingCall(int (*)(void*), void*) { return -1; }
// Stand-in: one thread, no lock.
ZV_WEAK int ZvEval_ThreadsInitialized(void) { return 0; }
ZV_WEAK void ZvEval_AcquireLock(void) {}
ZV_WEAK void ZvEval_ReleaseLock(void) {}
