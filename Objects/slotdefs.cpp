// The special-method slot table: which special method fills which slot, the wrappers that
// expose native slot functions as special methods, and the publishing of a type's native
// slots in its dict.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zelvan.h"
#include "ref.hpp"
#include "slot_dispatch.hpp"
#include "typeobject.hpp"

using zv::Ref;

namespace {

// ---- argument checks shared by the wrappers ---------------------------------------------

bool check_num_args(ZvObject* args, Zv_ssize_t n) {
    if (!args || !ZvTuple_CheckExact(args)) {
        ZvErr_SetString(ZvExc_SystemError, "ZvArg_UnpackTuple() argument list is not a tuple");
        return false;
    }
    if (ZvTuple_GET_SIZE(args) == n) return true;
    ZvErr_Format(ZvExc_TypeError, "expected %d arguments, got %zd", static_cast<int>(n),
                 ZvTuple_GET_SIZE(args));
    return false;
}

ZvObject* none_or_null(int rc, bool negative_fails) {
    if (negative_fails ? rc < 0 : (rc == -1 && ZvErr_Occurred())) return nullptr;
    Zv_RETURN_NONE;
}

// A sequence index: negative indices count from the end when the type knows its length.
Zv_ssize_t getindex(ZvObject* self, ZvObject* arg) {
    Zv_ssize_t i = ZvNumber_AsSsize_t(arg, ZvExc_OverflowError);
    if (i == -1 && ZvErr_Occurred()) return -1;
    if (i < 0) {
        ZvSequenceSlots* sq = Zv_TYPE(self)->tp_sequence_slots;
        if (sq && sq->sq_len) {
            Zv_ssize_t n = sq->sq_len(self);
            if (n < 0) return -1;
            i += n;
        }
    }
    return i;
}

// Refuses a native attribute setter applied to an object of an unrelated native type.
bool hackcheck(ZvObject* self, ZvStoreFn f, const char* what) {
    ZvTypeInstance* type = Zv_TYPE(self);
    while (type && (type->tp_flags & ZV_TYPE_HEAP)) type = type->tp_base;
    if (type && type->tp_setattr_obj != f) {
        ZvErr_Format(ZvExc_TypeError, "can't apply this %s to %s object", what, type->tp_name);
        return false;
    }
    return true;
}

// ---- wrappers ----------------------------------------------------------------------------

ZvObject* wrap_lenfunc(ZvObject* self, ZvObject* args, void* wrapped) {
    if (!check_num_args(args, 0)) return nullptr;
    Zv_ssize_t n = reinterpret_cast<ZvLengthFn>(wrapped)(self);
    if (n == -1 && ZvErr_Occurred()) return nullptr;
    return ZvLong_FromSsize_t(n);
}

ZvObject* wrap_inquirypred(ZvObject* self, ZvObject* args, void* wrapped) {
    if (!check_num_args(args, 0)) return nullptr;
    int r = reinterpret_cast<ZvInquiryFn>(wrapped)(self);
    if (r == -1 && ZvErr_Occurred()) return nullptr;
    return ZvBool_FromLong(r);
}

ZvObject* wrap_hashfunc(ZvObject* self, ZvObject* args, void* wrapped) {
    if (!check_num_args(args, 0)) return nullptr;
    Zv_hash_t h = reinterpret_cast<ZvHashFn>(wrapped)(self);
    if (h == -1 && ZvErr_Occurred()) return nullptr;
    return ZvLong_FromSsize_t(static_cast<Zv_ssize_t>(h));
}

ZvObject* wrap_unaryfunc(ZvObject* self, ZvObject* args, void* wrapped) {
    if (!check_num_args(args, 0)) return nullptr;
    return reinterpret_cast<ZvUnaryFn>(wrapped)(self);
}

ZvObject* wrap_next(ZvObject* self, ZvObject* args, void* wrapped) {
    if (!check_num_args(args, 0)) return nullptr;
    ZvObject* r = reinterpret_cast<ZvUnaryFn>(wrapped)(self);
    if (!r && !ZvErr_Occurred()) ZvErr_SetNone(ZvExc_StopIteration);
    return r;
}

ZvObject* wrap_binaryfunc(ZvObject* self, ZvObject* args, void* wrapped) {
    if (!check_num_args(args, 1)) return nullptr;
    return reinterpret_cast<ZvBinaryFn>(wrapped)(self, ZvTuple_GET_ITEM(args, 0));
}

ZvObject* wrap_binaryfunc_l(ZvObject* self, ZvObject* args, void* wrapped) {
    return wrap_binaryfunc(self, args, wrapped);
}

ZvObject* wrap_binaryfunc_r(ZvObject* self, ZvObject* args, void* wrapped) {
    if (!check_num_args(args, 1)) return nullptr;
    ZvObject* other = ZvTuple_GET_ITEM(args, 0);
    if (!ZvType_IsSubtype(Zv_TYPE(other), Zv_TYPE(self))) Zv_RETURN_NOTIMPLEMENTED;
    return reinterpret_cast<ZvBinaryFn>(wrapped)(other, self);
}

ZvObject* wrap_ternaryfunc(ZvObject* self, ZvObject* args, void* wrapped) {
    ZvObject* other;
    ZvObject* third = Zv_None;
    if (!ZvArg_UnpackTuple(args, "", 1, 2, &other, &third)) return nullptr;
    return reinterpret_cast<ZvTernaryFn>(wrapped)(self, other, third);
}

ZvObject* wrap_ternaryfunc_r(ZvObject* self, ZvObject* args, void* wrapped) {
    ZvObject* other;
    ZvObject* third = Zv_None;
    if (!ZvArg_UnpackTuple(args, "", 1, 2, &other, &third)) return nullptr;
    return reinterpret_cast<ZvTernaryFn>(wrapped)(other, self, third);
}

ZvObject* wrap_indexargfunc(ZvObject* self, ZvObject* args, void* wrapped) {
    ZvObject* o;
    if (!ZvArg_UnpackTuple(args, "", 1, 1, &o)) return nullptr;
    Zv_ssize_t n = ZvNumber_AsSsize_t(o, ZvExc_OverflowError);
    if (n == -1 && ZvErr_Occurred()) return nullptr;
    return reinterpret_cast<ZvIndexFn>(wrapped)(self, n);
}

ZvObject* wrap_sq_item(ZvObject* self, ZvObject* args, void* wrapped) {
    if (ZvTuple_Check(args) && ZvTuple_GET_SIZE(args) == 1) {
        Zv_ssize_t i = getindex(self, ZvTuple_GET_ITEM(args, 0));
        if (i == -1 && ZvErr_Occurred()) return nullptr;
        return reinterpret_cast<ZvIndexFn>(wrapped)(self, i);
    }
    check_num_args(args, 1);
    return nullptr;
}

ZvObject* wrap_sq_setitem(ZvObject* self, ZvObject* args, void* wrapped) {
    ZvObject* index;
    ZvObject* value;
    if (!ZvArg_UnpackTuple(args, "", 2, 2, &index, &value)) return nullptr;
    Zv_ssize_t i = getindex(self, index);
    if (i == -1 && ZvErr_Occurred()) return nullptr;
    return none_or_null(reinterpret_cast<ZvIndexStoreFn>(wrapped)(self, i, value), false);
}

ZvObject* wrap_sq_delitem(ZvObject* self, ZvObject* args, void* wrapped) {
    if (!check_num_args(args, 1)) return nullptr;
    Zv_ssize_t i = getindex(self, ZvTuple_GET_ITEM(args, 0));
    if (i == -1 && ZvErr_Occurred()) return nullptr;
    return none_or_null(reinterpret_cast<ZvIndexStoreFn>(wrapped)(self, i, nullptr), false);
}

ZvObject* wrap_objobjproc(ZvObject* self, ZvObject* args, void* wrapped) {
    if (!check_num_args(args, 1)) return nullptr;
    int r = reinterpret_cast<ZvObjectTestFn>(wrapped)(self, ZvTuple_GET_ITEM(args, 0));
    if (r == -1 && ZvErr_Occurred()) return nullptr;
    return ZvBool_FromLong(r);
}

ZvObject* wrap_objobjargproc(ZvObject* self, ZvObject* args, void* wrapped) {
    ZvObject* key;
    ZvObject* value;
    if (!ZvArg_UnpackTuple(args, "", 2, 2, &key, &value)) return nullptr;
    return none_or_null(reinterpret_cast<ZvStoreFn>(wrapped)(self, key, value), false);
}

ZvObject* wrap_delitem(ZvObject* self, ZvObject* args, void* wrapped) {
    if (!check_num_args(args, 1)) return nullptr;
    return none_or_null(
        reinterpret_cast<ZvStoreFn>(wrapped)(self, ZvTuple_GET_ITEM(args, 0), nullptr), false);
}

ZvObject* wrap_setattr(ZvObject* self, ZvObject* args, void* wrapped) {
    ZvObject* name;
    ZvObject* value;
    if (!ZvArg_UnpackTuple(args, "", 2, 2, &name, &value)) return nullptr;
    auto f = reinterpret_cast<ZvStoreFn>(wrapped);
    if (!hackcheck(self, f, "__setattr__")) return nullptr;
    return none_or_null(f(self, name, value), true);
}

ZvObject* wrap_delattr(ZvObject* self, ZvObject* args, void* wrapped) {
    if (!check_num_args(args, 1)) return nullptr;
    auto f = reinterpret_cast<ZvStoreFn>(wrapped);
    if (!hackcheck(self, f, "__delattr__")) return nullptr;
    return none_or_null(f(self, ZvTuple_GET_ITEM(args, 0), nullptr), true);
}

ZvObject* wrap_call(ZvObject* self, ZvObject* args, void* wrapped, ZvObject* kwargs) {
    return reinterpret_cast<ZvTernaryFn>(wrapped)(self, args, kwargs);
}

ZvObject* wrap_init(ZvObject* self, ZvObject* args, void* wrapped, ZvObject* kwargs) {
    return none_or_null(reinterpret_cast<ZvInitFn>(wrapped)(self, args, kwargs), true);
}

ZvObject* wrap_richcmpfunc(ZvObject* self, ZvObject* args, void* wrapped, int op) {
    if (!check_num_args(args, 1)) return nullptr;
    return reinterpret_cast<ZvCompareFn>(wrapped)(self, ZvTuple_GET_ITEM(args, 0), op);
}

ZvObject* richcmp_lt(ZvObject* s, ZvObject* a, void* w) { return wrap_richcmpfunc(s, a, w, ZV_CMP_LESS); }
ZvObject* richcmp_le(ZvObject* s, ZvObject* a, void* w) { return wrap_richcmpfunc(s, a, w, ZV_CMP_LESS_EQUAL); }
ZvObject* richcmp_eq(ZvObject* s, ZvObject* a, void* w) { return wrap_richcmpfunc(s, a, w, ZV_CMP_EQUAL); }
ZvObject* richcmp_ne(ZvObject* s, ZvObject* a, void* w) { return wrap_richcmpfunc(s, a, w, ZV_CMP_NOT_EQUAL); }
ZvObject* richcmp_gt(ZvObject* s, ZvObject* a, void* w) { return wrap_richcmpfunc(s, a, w, ZV_CMP_GREATER); }
ZvObject* richcmp_ge(ZvObject* s, ZvObject* a, void* w) { return wrap_richcmpfunc(s, a, w, ZV_CMP_GREATER_EQUAL); }

ZvObject* wrap_descr_get(ZvObject* self, ZvObject* args, void* wrapped) {
    ZvObject* obj;
    ZvObject* type = nullptr;
    if (!ZvArg_UnpackTuple(args, "", 1, 2, &obj, &type)) return nullptr;
    if (obj == Zv_None) obj = nullptr;
    if (type == Zv_None) type = nullptr;
    if (!obj && !type) {
        ZvErr_SetString(ZvExc_TypeError, "__get__(None, None) is invalid");
        return nullptr;
    }
    return reinterpret_cast<ZvTernaryFn>(wrapped)(self, obj, type);
}

ZvObject* wrap_descr_set(ZvObject* self, ZvObject* args, void* wrapped) {
    ZvObject* obj;
    ZvObject* value;
    if (!ZvArg_UnpackTuple(args, "", 2, 2, &obj, &value)) return nullptr;
    return none_or_null(reinterpret_cast<ZvStoreFn>(wrapped)(self, obj, value), true);
}

ZvObject* wrap_descr_delete(ZvObject* self, ZvObject* args, void* wrapped) {
    if (!check_num_args(args, 1)) return nullptr;
    return none_or_null(
        reinterpret_cast<ZvStoreFn>(wrapped)(self, ZvTuple_GET_ITEM(args, 0), nullptr), true);
}

ZvWrapperFn kw(ZvWrapperKwFn f) { return reinterpret_cast<ZvWrapperFn>(reinterpret_cast<void (*)()>(f)); }

// ---- the table ---------------------------------------------------------------------------

#define TPS(field) static_cast<int>(offsetof(ZvHeapTypeInstance, ht_type.field))
#define NBS(field) static_cast<int>(offsetof(ZvHeapTypeInstance, as_number.field))
#define MPS(field) static_cast<int>(offsetof(ZvHeapTypeInstance, as_mapping.field))
#define SQS(field) static_cast<int>(offsetof(ZvHeapTypeInstance, as_sequence.field))

#define FN(f) reinterpret_cast<void*>(&zv::dispatch::f)
#define NOFN nullptr
#define ROW(name, slot, fn, wrapper, doc) {name, slot, fn, wrapper, doc, 0, nullptr}
#define KWROW(name, slot, fn, wrapper, doc) {name, slot, fn, kw(wrapper), doc, 1, nullptr}
#define BARE(name, slot, fn) {name, slot, fn, nullptr, "", 0, nullptr}

ZvSlotDefEntry slotdefs[] = {
    ROW("__len__", SQS(sq_len), FN(slot_sq_length), wrap_lenfunc, "x.__len__() <==> len(x)"),
    ROW("__add__", SQS(sq_add), NOFN, wrap_binaryfunc, "x.__add__(y) <==> x+y"),
    ROW("__mul__", SQS(sq_mul), NOFN, wrap_indexargfunc, "x.__mul__(n) <==> x*n"),
    ROW("__rmul__", SQS(sq_mul), NOFN, wrap_indexargfunc, "x.__rmul__(n) <==> n*x"),
    ROW("__getitem__", SQS(sq_getitem), FN(slot_sq_item), wrap_sq_item, "x.__getitem__(y) <==> x[y]"),
    ROW("__setitem__", SQS(sq_setitem), FN(slot_sq_ass_item), wrap_sq_setitem, "x.__setitem__(i, y) <==> x[i]=y"),
    ROW("__delitem__", SQS(sq_setitem), FN(slot_sq_ass_item), wrap_sq_delitem, "x.__delitem__(y) <==> del x[y]"),
    ROW("__contains__", SQS(sq_contains), FN(slot_sq_contains), wrap_objobjproc, "x.__contains__(y) <==> y in x"),
    ROW("__iadd__", SQS(sq_iadd), NOFN, wrap_binaryfunc, "x.__iadd__(y) <==> x+=y"),
    ROW("__imul__", SQS(sq_imul), NOFN, wrap_indexargfunc, "x.__imul__(y) <==> x*=y"),
    ROW("__len__", MPS(mp_len), FN(slot_sq_length), wrap_lenfunc, "x.__len__() <==> len(x)"),
    ROW("__getitem__", MPS(mp_getitem), FN(slot_mp_subscript), wrap_binaryfunc, "x.__getitem__(y) <==> x[y]"),
    ROW("__setitem__", MPS(mp_setitem), FN(slot_mp_ass_subscript), wrap_objobjargproc, "x.__setitem__(i, y) <==> x[i]=y"),
    ROW("__delitem__", MPS(mp_setitem), FN(slot_mp_ass_subscript), wrap_delitem, "x.__delitem__(y) <==> del x[y]"),
    ROW("__add__", NBS(nb_add), FN(slot_nb_add), wrap_binaryfunc_l, "x.__add__(y) <==> x+y"),
    ROW("__radd__", NBS(nb_add), FN(slot_nb_add), wrap_binaryfunc_r, "x.__radd__(y) <==> y+x"),
    ROW("__sub__", NBS(nb_sub), FN(slot_nb_subtract), wrap_binaryfunc_l, "x.__sub__(y) <==> x-y"),
    ROW("__rsub__", NBS(nb_sub), FN(slot_nb_subtract), wrap_binaryfunc_r, "x.__rsub__(y) <==> y-x"),
    ROW("__mul__", NBS(nb_mul), FN(slot_nb_multiply), wrap_binaryfunc_l, "x.__mul__(y) <==> x*y"),
    ROW("__rmul__", NBS(nb_mul), FN(slot_nb_multiply), wrap_binaryfunc_r, "x.__rmul__(y) <==> y*x"),
    ROW("__mod__", NBS(nb_mod), FN(slot_nb_remainder), wrap_binaryfunc_l, "x.__mod__(y) <==> x%y"),
    ROW("__rmod__", NBS(nb_mod), FN(slot_nb_remainder), wrap_binaryfunc_r, "x.__rmod__(y) <==> y%x"),
    ROW("__divmod__", NBS(nb_divmod), FN(slot_nb_divmod), wrap_binaryfunc_l, "x.__divmod__(y) <==> divmod(x, y)"),
    ROW("__rdivmod__", NBS(nb_divmod), FN(slot_nb_divmod), wrap_binaryfunc_r, "x.__rdivmod__(y) <==> divmod(y, x)"),
    ROW("__pow__", NBS(nb_pow), FN(slot_nb_power), wrap_ternaryfunc, "x.__pow__(y[, z]) <==> pow(x, y[, z])"),
    ROW("__rpow__", NBS(nb_pow), FN(slot_nb_power), wrap_ternaryfunc_r, "y.__rpow__(x[, z]) <==> pow(x, y[, z])"),
    ROW("__neg__", NBS(nb_neg), FN(slot_nb_negative), wrap_unaryfunc, "x.__neg__() <==> -x"),
    ROW("__pos__", NBS(nb_pos), FN(slot_nb_positive), wrap_unaryfunc, "x.__pos__() <==> +x"),
    ROW("__abs__", NBS(nb_abs), FN(slot_nb_absolute), wrap_unaryfunc, "x.__abs__() <==> abs(x)"),
    ROW("__bool__", NBS(nb_bool), FN(slot_nb_bool), wrap_inquirypred, "x.__bool__() <==> x != 0"),
    ROW("__invert__", NBS(nb_invert), FN(slot_nb_invert), wrap_unaryfunc, "x.__invert__() <==> ~x"),
    ROW("__lshift__", NBS(nb_lshift), FN(slot_nb_lshift), wrap_binaryfunc_l, "x.__lshift__(y) <==> x<<y"),
    ROW("__rlshift__", NBS(nb_lshift), FN(slot_nb_lshift), wrap_binaryfunc_r, "x.__rlshift__(y) <==> y<<x"),
    ROW("__rshift__", NBS(nb_rshift), FN(slot_nb_rshift), wrap_binaryfunc_l, "x.__rshift__(y) <==> x>>y"),
    ROW("__rrshift__", NBS(nb_rshift), FN(slot_nb_rshift), wrap_binaryfunc_r, "x.__rrshift__(y) <==> y>>x"),
    ROW("__and__", NBS(nb_and), FN(slot_nb_and), wrap_binaryfunc_l, "x.__and__(y) <==> x&y"),
    ROW("__rand__", NBS(nb_and), FN(slot_nb_and), wrap_binaryfunc_r, "x.__rand__(y) <==> y&x"),
    ROW("__xor__", NBS(nb_xor), FN(slot_nb_xor), wrap_binaryfunc_l, "x.__xor__(y) <==> x^y"),
    ROW("__rxor__", NBS(nb_xor), FN(slot_nb_xor), wrap_binaryfunc_r, "x.__rxor__(y) <==> y^x"),
    ROW("__or__", NBS(nb_or), FN(slot_nb_or), wrap_binaryfunc_l, "x.__or__(y) <==> x|y"),
    ROW("__ror__", NBS(nb_or), FN(slot_nb_or), wrap_binaryfunc_r, "x.__ror__(y) <==> y|x"),
    ROW("__int__", NBS(nb_int), FN(slot_nb_int), wrap_unaryfunc, "x.__int__() <==> int(x)"),
    ROW("__float__", NBS(nb_float), FN(slot_nb_float), wrap_unaryfunc, "x.__float__() <==> float(x)"),
    ROW("__index__", NBS(nb_index), FN(slot_nb_index), wrap_unaryfunc, "x[y:z] <==> x[y.__index__():z.__index__()]"),
    ROW("__iadd__", NBS(nb_iadd), FN(slot_nb_inplace_add), wrap_binaryfunc, "x.__iadd__(y) <==> x+y"),
    ROW("__isub__", NBS(nb_isub), FN(slot_nb_inplace_subtract), wrap_binaryfunc, "x.__isub__(y) <==> x-y"),
    ROW("__imul__", NBS(nb_imul), FN(slot_nb_inplace_multiply), wrap_binaryfunc, "x.__imul__(y) <==> x*y"),
    ROW("__imod__", NBS(nb_imod), FN(slot_nb_inplace_remainder), wrap_binaryfunc, "x.__imod__(y) <==> x%y"),
    ROW("__ipow__", NBS(nb_ipow), FN(slot_nb_inplace_power), wrap_binaryfunc, "x.__ipow__(y) <==> x**y"),
    ROW("__ilshift__", NBS(nb_ilshift), FN(slot_nb_inplace_lshift), wrap_binaryfunc, "x.__ilshift__(y) <==> x<<y"),
    ROW("__irshift__", NBS(nb_irshift), FN(slot_nb_inplace_rshift), wrap_binaryfunc, "x.__irshift__(y) <==> x>>y"),
    ROW("__iand__", NBS(nb_iand), FN(slot_nb_inplace_and), wrap_binaryfunc, "x.__iand__(y) <==> x&y"),
    ROW("__ixor__", NBS(nb_ixor), FN(slot_nb_inplace_xor), wrap_binaryfunc, "x.__ixor__(y) <==> x^y"),
    ROW("__ior__", NBS(nb_ior), FN(slot_nb_inplace_or), wrap_binaryfunc, "x.__ior__(y) <==> x|y"),
    ROW("__floordiv__", NBS(nb_floordiv), FN(slot_nb_floor_divide), wrap_binaryfunc_l, "x.__floordiv__(y) <==> x//y"),
    ROW("__rfloordiv__", NBS(nb_floordiv), FN(slot_nb_floor_divide), wrap_binaryfunc_r, "x.__rfloordiv__(y) <==> y//x"),
    ROW("__truediv__", NBS(nb_truediv), FN(slot_nb_true_divide), wrap_binaryfunc_l, "x.__truediv__(y) <==> x/y"),
    ROW("__rtruediv__", NBS(nb_truediv), FN(slot_nb_true_divide), wrap_binaryfunc_r, "x.__rtruediv__(y) <==> y/x"),
    ROW("__ifloordiv__", NBS(nb_ifloordiv), FN(slot_nb_inplace_floor_divide), wrap_binaryfunc, "x.__ifloordiv__(y) <==> x//y"),
    ROW("__itruediv__", NBS(nb_itruediv), FN(slot_nb_inplace_true_divide), wrap_binaryfunc, "x.__itruediv__(y) <==> x/y"),
    ROW("__str__", TPS(tp_str), FN(slot_tp_str), wrap_unaryfunc, "x.__str__() <==> str(x)"),
    ROW("__repr__", TPS(tp_repr), FN(slot_tp_repr), wrap_unaryfunc, "x.__repr__() <==> repr(x)"),
    ROW("__hash__", TPS(tp_hash), FN(slot_tp_hash), wrap_hashfunc, "x.__hash__() <==> hash(x)"),
    KWROW("__call__", TPS(tp_call), FN(slot_tp_call), wrap_call, "x.__call__(...) <==> x(...)"),
    ROW("__getattribute__", TPS(tp_getattr_obj), FN(slot_tp_getattr_hook), wrap_binaryfunc,
        "x.__getattribute__('name') <==> x.name"),
    BARE("__getattribute__", TPS(tp_getattr_cstr), NOFN),
    BARE("__getattr__", TPS(tp_getattr_obj), FN(slot_tp_getattr_hook)),
    BARE("__getattr__", TPS(tp_getattr_cstr), NOFN),
    ROW("__setattr__", TPS(tp_setattr_obj), FN(slot_tp_setattro), wrap_setattr,
        "x.__setattr__('name', value) <==> x.name = value"),
    BARE("__setattr__", TPS(tp_setattr_cstr), NOFN),
    ROW("__delattr__", TPS(tp_setattr_obj), FN(slot_tp_setattro), wrap_delattr, "x.__delattr__('name') <==> del x.name"),
    BARE("__delattr__", TPS(tp_setattr_cstr), NOFN),
    ROW("__lt__", TPS(tp_richcompare), FN(slot_tp_richcompare), richcmp_lt, "x.__lt__(y) <==> x<y"),
    ROW("__le__", TPS(tp_richcompare), FN(slot_tp_richcompare), richcmp_le, "x.__le__(y) <==> x<=y"),
    ROW("__eq__", TPS(tp_richcompare), FN(slot_tp_richcompare), richcmp_eq, "x.__eq__(y) <==> x==y"),
    ROW("__ne__", TPS(tp_richcompare), FN(slot_tp_richcompare), richcmp_ne, "x.__ne__(y) <==> x!=y"),
    ROW("__gt__", TPS(tp_richcompare), FN(slot_tp_richcompare), richcmp_gt, "x.__gt__(y) <==> x>y"),
    ROW("__ge__", TPS(tp_richcompare), FN(slot_tp_richcompare), richcmp_ge, "x.__ge__(y) <==> x>=y"),
    ROW("__iter__", TPS(tp_iter), FN(slot_tp_iter), wrap_unaryfunc, "x.__iter__() <==> iter(x)"),
    ROW("__next__", TPS(tp_next), FN(slot_tp_iternext), wrap_next, "x.__next__() <==> next(x)"),
    ROW("__get__", TPS(tp_get), FN(slot_tp_descr_get), wrap_descr_get, "descr.__get__(obj[, type]) -> value"),
    ROW("__set__", TPS(tp_set), FN(slot_tp_descr_set), wrap_descr_set, "descr.__set__(obj, value)"),
    ROW("__delete__", TPS(tp_set), FN(slot_tp_descr_set), wrap_descr_delete, "descr.__delete__(obj)"),
    KWROW("__init__", TPS(tp_init), FN(slot_tp_init), wrap_init,
          "x.__init__(...) initializes x; see x.__class__.__doc__ for signature"),
    BARE("__new__", TPS(tp_new), FN(slot_tp_new)),
    BARE("__del__", TPS(tp_del), FN(slot_tp_del)),
    {nullptr, 0, nullptr, nullptr, nullptr, 0, nullptr},
};

constexpr size_t kRowCount = sizeof(slotdefs) / sizeof(slotdefs[0]) - 1;
static_assert(kRowCount == 86, "the slot table has 86 rows");
// No name is carried by more than two rows; the arrays of rows per name leave room.
constexpr size_t kMaxRowsPerName = 4;

bool slotdefs_ready = false;
// For each row (in the sorted order), the rows that carry its name, ending with NULL.
ZvSlotDefEntry* same_name_rows[kRowCount][kMaxRowsPerName + 1];

// The distinct slot names by hash (open addressing): each taken cell holds one row that
// carries the name, plus one.
constexpr size_t kNameTableSize = 256;
static_assert(kNameTableSize > 2 * kRowCount);
uint8_t name_table[kNameTableSize];

// Enters each row in the name table under its name, which the row's interned str stands
// for: the first row of a name takes a cell, the later ones join its list. The lists keep
// the rows' order.
void build_name_table() {
    uint8_t first_of[kRowCount];
    uint8_t count[kRowCount] = {};
    for (size_t i = 0; i < kRowCount; ++i) {
        ZvObject* name = slotdefs[i].name_object;
        size_t h = static_cast<size_t>(ZvObject_Hash(name)) % kNameTableSize;
        while (name_table[h] && slotdefs[name_table[h] - 1].name_object != name) h = (h + 1) % kNameTableSize;
        if (!name_table[h]) name_table[h] = static_cast<uint8_t>(i + 1);
        size_t first = name_table[h] - 1;
        first_of[i] = static_cast<uint8_t>(first);
        if (count[first] < kMaxRowsPerName) same_name_rows[first][count[first]++] = &slotdefs[i];
    }
    for (size_t i = 0; i < kRowCount; ++i) {
        size_t first = first_of[i];
        for (size_t n = 0; n < count[first]; ++n) same_name_rows[i][n] = same_name_rows[first][n];
        same_name_rows[i][count[first]] = nullptr;
    }
}

// The first row carrying the name that equals key (an exact str of hash hash), or -1.
int find_slot_name(ZvObject* key, Zv_hash_t hash) {
    for (size_t h = static_cast<size_t>(hash) % kNameTableSize; name_table[h]; h = (h + 1) % kNameTableSize) {
        int row = name_table[h] - 1;
        ZvObject* name = slotdefs[row].name_object;
        if (name == key || (ZvObject_Hash(name) == hash && ZvObject_RichCompareBool(name, key, ZV_CMP_EQUAL) == 1))
            return row;
    }
    return -1;
}

// Which record a slot offset lies in: the type's own fields (0) or its number (1), mapping
// (2) or sequence (3) table, the order the sorted rows run in.
int slot_table(int slot) {
    return slot >= SQS(sq_len) ? 3 : slot >= MPS(mp_len) ? 2 : slot >= NBS(nb_add) ? 1 : 0;
}

// Where record table starts in the slot offsets, and where it lies in type (NULL: the
// type lacks the table).
constexpr int kTableStart[4] = {0, NBS(nb_add), MPS(mp_len), SQS(sq_len)};

char* table_base(ZvTypeInstance* type, int table) {
    switch (table) {
    case 0: return reinterpret_cast<char*>(type);
    case 1: return reinterpret_cast<char*>(type->tp_number_slots);
    case 2: return reinterpret_cast<char*>(type->tp_mapping_slots);
    default: return reinterpret_cast<char*>(type->tp_sequence_slots);
    }
}

// The rows that have a wrapper, in the sorted order, each with its slot's offset in its
// record, and for each record the end of its run of them: publishing a type's slots reads
// each record's place once and passes over a record the type lacks at once.
struct WrapperRow {
    uint8_t row;
    uint16_t offset;
};
WrapperRow wrapper_rows[kRowCount];
size_t wrapper_table_end[4];

zv::SlotNames ready_slot_names;

// The interned str of the row named text (one the table has).
ZvObject* row_name(const char* text) {
    for (size_t i = 0; i < kRowCount; ++i)
        if (std::strcmp(slotdefs[i].name, text) == 0) return slotdefs[i].name_object;
    Zv_FatalError("slot table row missing");
}

void init_slotdefs() {
    if (slotdefs_ready) return;
    for (size_t i = 0; i < kRowCount; ++i) {
        slotdefs[i].name_object = ZvUnicode_InternFromString(slotdefs[i].name);
        if (!slotdefs[i].name_object) Zv_FatalError("Out of memory interning slotdef names");
    }
    std::stable_sort(slotdefs, slotdefs + kRowCount,
                     [](const ZvSlotDefEntry& a, const ZvSlotDefEntry& b) { return a.slot < b.slot; });
    size_t n = 0;
    for (int t = 0; t < 4; ++t) {
        for (size_t i = 0; i < kRowCount; ++i) {
            if (!slotdefs[i].wrapper || slot_table(slotdefs[i].slot) != t) continue;
            wrapper_rows[n++] = {static_cast<uint8_t>(i), static_cast<uint16_t>(slotdefs[i].slot - kTableStart[t])};
        }
        wrapper_table_end[t] = n;
    }
    build_name_table();
    ready_slot_names = {row_name("__eq__"), row_name("__hash__"), row_name("__new__")};
    slotdefs_ready = true;
}

// The location of a slot in a type; NULL when the type lacks the slot's table.
void** slotptr(ZvTypeInstance* type, int slot) {
    int table = slot_table(slot);
    char* base = table_base(type, table);
    if (!base) return nullptr;
    return reinterpret_cast<void**>(base + (slot - kTableStart[table]));
}

// ---- __new__ -----------------------------------------------------------------------------

ZvObject* tp_new_wrapper(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    if (!self || !ZvType_Check(self)) Zv_FatalError("__new__() called with non-type 'self'");
    auto* type = reinterpret_cast<ZvTypeInstance*>(self);
    if (!ZvTuple_Check(args) || ZvTuple_GET_SIZE(args) < 1) {
        ZvErr_Format(ZvExc_TypeError, "%s.__new__(): not enough arguments", type->tp_name);
        return nullptr;
    }
    ZvObject* arg0 = ZvTuple_GET_ITEM(args, 0);
    if (!ZvType_Check(arg0)) {
        ZvErr_Format(ZvExc_TypeError, "%s.__new__(X): X is not a type object (%s)", type->tp_name,
                     Zv_TYPE(arg0)->tp_name);
        return nullptr;
    }
    auto* subtype = reinterpret_cast<ZvTypeInstance*>(arg0);
    if (!ZvType_IsSubtype(subtype, type)) {
        ZvErr_Format(ZvExc_TypeError, "%s.__new__(%s): %s is not a subtype of %s", type->tp_name,
                     subtype->tp_name, subtype->tp_name, type->tp_name);
        return nullptr;
    }
    ZvTypeInstance* staticbase = subtype;
    while (staticbase && (staticbase->tp_flags & ZV_TYPE_HEAP)) staticbase = staticbase->tp_base;
    if (staticbase && staticbase->tp_new != type->tp_new) {
        ZvErr_Format(ZvExc_TypeError, "%s.__new__(%s) is not safe, use %s.__new__()", type->tp_name,
                     subtype->tp_name, staticbase->tp_name);
        return nullptr;
    }
    Ref rest = Ref::steal(ZvTuple_GetSlice(args, 1, ZvTuple_GET_SIZE(args)));
    if (!rest) return nullptr;
    return type->tp_new(subtype, rest.get(), kwargs);
}

ZvMethodEntry tp_new_entry = {
    "__new__", reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(tp_new_wrapper)),
    METH_POSITIONAL | METH_WITH_KEYWORDS,
    "T.__new__(S, ...) -> a new object with type S, a subtype of T"};

int add_tp_new_wrapper(ZvTypeInstance* type) {
    ZvObject* func = ZvCFunction_NewEx(&tp_new_entry, reinterpret_cast<ZvObject*>(type), nullptr);
    if (!func) return -1;
    return zv::type_dict_add(type->tp_dict, ready_slot_names.new_, func) < 0 ? -1 : 0;
}

// ---- slot updates of classes --------------------------------------------------------------

// Among the rows named as row is, the location of the single one whose slot is filled in
// type; none when no row or more than one row has a filled slot.
void** resolve_slotdups(ZvTypeInstance* type, const ZvSlotDefEntry* row) {
    void** found = nullptr;
    for (ZvSlotDefEntry* const* pp = same_name_rows[row - slotdefs]; *pp; ++pp) {
        void** loc = slotptr(type, (*pp)->slot);
        if (!loc || !*loc) continue;
        if (found) return nullptr;
        found = loc;
    }
    return found;
}

bool is_tp_new_wrapper(ZvObject* descr) {
    if (Zv_TYPE(descr) != &ZvCFunction_Type) return false;
    ZvMethodEntry* entry = reinterpret_cast<ZvCFunctionInstance*>(descr)->entry;
    return entry && reinterpret_cast<void*>(entry->function) == reinterpret_cast<void*>(&tp_new_wrapper);
}

// Making a class looks up every slot name through its MRO, which would be a method-cache
// probe and, mostly, a walk of the MRO's dicts for each of the 86 rows. The lookup's answer
// for a name is the value of the first dict in the MRO that holds it; the dicts of the MRO
// are walked once instead, each of their keys that is a slot name noted for its rows
// (dicts whose keys are all exact strs: their lookups run no code, so the answers are
// those the lookups would give). When the MRO is a run of heap types followed by the MRO
// of a native type, only the run is walked: the names it lacks take what the native type
// answers, which is kept for the next class over the same base.

// Notes the slot names dict holds: each row carrying one of them, not noted yet by a dict
// earlier in an MRO, is marked in found with the dict's value for it. False when the dict
// is not an exact dict or holds a key that is no exact str: any other key could equal a
// name by a comparison of its own, so the rows are left to the lookup. Runs no code.
bool note_slot_names(ZvObject* dict, bool* found, ZvObject** value) {
    if (!ZvDict_CheckExact(dict)) return false;
    // The walk of ZvDict_Next over the table, read once: nothing here changes the dict.
    auto* mp = reinterpret_cast<ZvDictInstance*>(dict);
    for (ZvDictEntry *ep = mp->table, *end = mp->table + mp->mask + 1; ep != end; ++ep) {
        if (!ep->value) continue;
        if (!ZvUnicode_CheckExact(ep->key)) return false;
        int row = find_slot_name(ep->key, ep->hash);
        if (row < 0) continue;
        for (ZvSlotDefEntry* const* pp = same_name_rows[row]; *pp; ++pp) {
            size_t r = static_cast<size_t>(*pp - slotdefs);
            if (found[r]) continue;
            found[r] = true;
            value[r] = ep->value;
        }
    }
    return true;
}

// Answers every row not yet found from the dicts of the MRO's entries from start on, a
// name none of them holds having no value. False when an entry is no type or note_slot_names
// cannot walk its dict: found is then partly filled, and the caller looks the rows up instead.
bool answer_rows(ZvObject* mro, Zv_ssize_t start, bool* found, ZvObject** value) {
    for (Zv_ssize_t i = start; i < ZvTuple_GET_SIZE(mro); ++i) {
        ZvObject* item = ZvTuple_GET_ITEM(mro, i);
        if (!ZvType_Check(item)) return false;
        ZvObject* dict = reinterpret_cast<ZvTypeInstance*>(item)->tp_dict;
        if (dict && !note_slot_names(dict, found, value)) return false;
    }
    for (size_t r = 0; r < kRowCount; ++r) {
        if (found[r]) continue;
        found[r] = true;
        value[r] = nullptr;
    }
    return true;
}

// What the rows' names are in a native type: all rows answered, or none (known all false:
// each row is looked up when asked).
struct NativeAnswers {
    uint64_t stamp;
    bool known[kRowCount];
    ZvObject* value[kRowCount];
};

void answer_native(NativeAnswers& a, ZvTypeInstance* native) {
    std::fill(a.known, a.known + kRowCount, false);
    ZvObject* mro = native->tp_mro;
    if (!mro || !ZvTuple_CheckExact(mro) || !answer_rows(mro, 0, a.known, a.value))
        std::fill(a.known, a.known + kRowCount, false);
}

struct OwnNames {
    ZvTypeInstance* native;   // NULL when every row is held
    NativeAnswers* answers;   // what the native part answers
    bool held[kRowCount];
    ZvObject* value[kRowCount];   // of the held rows, borrowed from the MRO's dicts
};

bool scan_own_names(ZvTypeInstance* type, OwnNames* own) {
    ZvObject* mro = type->tp_mro;
    if (!mro || !ZvTuple_CheckExact(mro)) return false;
    std::fill(own->held, own->held + kRowCount, false);
    Zv_ssize_t n = ZvTuple_GET_SIZE(mro), k = 0;
    for (; k < n; ++k) {
        ZvObject* item = ZvTuple_GET_ITEM(mro, k);
        if (!ZvType_Check(item)) return false;
        auto* t = reinterpret_cast<ZvTypeInstance*>(item);
        if (!(t->tp_flags & ZV_TYPE_HEAP)) break;
        if (t->tp_dict && !note_slot_names(t->tp_dict, own->held, own->value)) return false;
    }
    own->native = nullptr;
    if (k < n) {
        auto* native = reinterpret_cast<ZvTypeInstance*>(ZvTuple_GET_ITEM(mro, k));
        ZvObject* rest = native->tp_mro;
        bool suffix = rest && ZvTuple_CheckExact(rest) && ZvTuple_GET_SIZE(rest) == n - k;
        for (Zv_ssize_t i = 0; suffix && i < n - k; ++i) suffix = ZvTuple_GET_ITEM(rest, i) == ZvTuple_GET_ITEM(mro, k + i);
        if (suffix) {
            own->native = native;
            return true;
        }
    }
    // Another MRO (several bases, or one a metaclass made): the rest of it is walked too.
    return answer_rows(mro, k, own->held, own->value);
}

// The native answers kept for the next class over the same base: classes made one after
// another ask their native base the same names. A record holds for the stamp of a valid
// tag, so it answers exactly while the type and its bases keep their dicts as they were
// (the values are borrowed from them, as in the method cache). Two records, the older one
// reused, cover a common base (object) taking turns with others (tuple, dict).
NativeAnswers native_answers[2];
int native_answers_recent = 0;

// The record of native, answered anew when it was not held; NULL when native has no valid
// tag.
NativeAnswers* native_answers_of(ZvTypeInstance* native) {
    if (!ZvType_HasFeature(native, ZV_TYPE_VERSION_VALID)) return nullptr;
    uint64_t stamp = zv::type_tag_stamp(native);
    for (int i = 0; i < 2; ++i) {
        if (native_answers[i].stamp == stamp) {
            native_answers_recent = i;
            return &native_answers[i];
        }
    }
    native_answers_recent = 1 - native_answers_recent;
    NativeAnswers& a = native_answers[native_answers_recent];
    a.stamp = stamp;
    answer_native(a, native);
    return &a;
}

ZvObject* native_row_lookup(ZvTypeInstance* native, NativeAnswers* answers, const ZvSlotDefEntry* p) {
    size_t row = static_cast<size_t>(p - slotdefs);
    if (!answers->known[row]) {
        answers->value[row] = _ZvType_Lookup(native, p->name_object);
        answers->known[row] = true;
    }
    return answers->value[row];
}

// Recomputes the slot of the group that starts at p: a native function inherited through a
// slot wrapper when exactly one is found ("specific"), else the row's dispatcher
// ("generic"). Returns the first row after the group. With own, a held row takes the
// value the scan found for it and any other what the native part answers.
[[gnu::always_inline]] inline ZvSlotDefEntry* update_one_slot(ZvTypeInstance* type, ZvSlotDefEntry* p, const OwnNames* own = nullptr) {
    const int slot = p->slot;
    void** loc = slotptr(type, slot);
    if (!loc) {
        do ++p;
        while (p->name && p->slot == slot);
        return p;
    }
    void* generic = nullptr;
    void* specific = nullptr;
    bool use_generic = false;
    do {
        const size_t at = static_cast<size_t>(p - slotdefs);
        ZvObject* descr = !own           ? _ZvType_Lookup(type, p->name_object)
                          : own->held[at] ? own->value[at]
                                           : native_row_lookup(own->native, own->answers, p);
        if (!descr) {
            if (loc == reinterpret_cast<void**>(&type->tp_next))
                specific = reinterpret_cast<void*>(&_ZvObject_NextNotImplemented);
            continue;
        }
        if (Zv_TYPE(descr) == &ZvWrapperDescr_Type) {
            void** dup = resolve_slotdups(type, p);
            if (!dup || dup == loc) generic = p->function;
            auto* d = reinterpret_cast<ZvWrapperDescrInstance*>(descr);
            auto* row = static_cast<const ZvSlotDefEntry*>(d->d_base.entry);
            if (row->wrapper == p->wrapper && ZvType_IsSubtype(type, d->d_base.owner_type)) {
                if (!specific || specific == d->wrapped)
                    specific = d->wrapped;
                else
                    use_generic = true;
            }
        } else if (loc == reinterpret_cast<void**>(&type->tp_new) && is_tp_new_wrapper(descr)) {
            specific = reinterpret_cast<void*>(type->tp_new);
        } else if (descr == Zv_None && loc == reinterpret_cast<void**>(&type->tp_hash)) {
            specific = reinterpret_cast<void*>(&ZvObject_HashNotImplemented);
        } else {
            use_generic = true;
            generic = p->function;
        }
    } while ((++p)->name && p->slot == slot);
    *loc = specific && !use_generic ? specific : generic;
    return p;
}

void fixup_slot_dispatchers(ZvTypeInstance* type) {
    init_slotdefs();
    OwnNames own;
    NativeAnswers unkept;   // for a native type without a valid tag, this class only
    const OwnNames* scanned = nullptr;
    if (scan_own_names(type, &own)) {
        if (own.native && !(own.answers = native_answers_of(own.native))) {
            answer_native(unkept, own.native);
            own.answers = &unkept;
        }
        scanned = &own;
    }
    for (ZvSlotDefEntry* p = slotdefs; p->name;) p = update_one_slot(type, p, scanned);
}

using SubclassCallback = int (*)(ZvTypeInstance* type, void* data);

int update_subclasses(ZvTypeInstance* type, ZvObject* name, SubclassCallback callback, void* data);

// A subclass that defines name itself hides the change from its whole subtree.
int recurse_down_subclasses(ZvTypeInstance* type, ZvObject* name, SubclassCallback callback,
                            void* data) {
    ZvObject* subclasses = type->tp_subclasses;
    if (!subclasses) return 0;
    for (Zv_ssize_t i = 0; i < ZvList_GET_SIZE(subclasses); i++) {
        ZvObject* sub = ZvWeakref_GET_OBJECT(ZvList_GET_ITEM(subclasses, i));
        if (!sub || sub == Zv_None) continue;
        auto* subtype = reinterpret_cast<ZvTypeInstance*>(sub);
        ZvObject* dict = subtype->tp_dict;
        if (dict && ZvDict_Check(dict) && ZvDict_GetItem(dict, name)) continue;
        if (update_subclasses(subtype, name, callback, data) < 0) return -1;
    }
    return 0;
}

int update_subclasses(ZvTypeInstance* type, ZvObject* name, SubclassCallback callback, void* data) {
    if (callback(type, data) < 0) return -1;
    return recurse_down_subclasses(type, name, callback, data);
}

int update_slots_callback(ZvTypeInstance* type, void* data) {
    for (auto** pp = static_cast<ZvSlotDefEntry**>(data); *pp; ++pp) update_one_slot(type, *pp);
    return 0;
}

int update_slot(ZvTypeInstance* type, ZvObject* name) {
    ZvType_Modified(type);
    init_slotdefs();
    ZvSlotDefEntry* rows[kMaxRowsPerName + 1];
    size_t n = 0;
    for (size_t i = 0; i < kRowCount && n < kMaxRowsPerName; ++i)
        if (slotdefs[i].name_object == name) rows[n++] = &slotdefs[i];
    rows[n] = nullptr;
    if (n == 0) return 0;
    for (size_t k = 0; k < n; ++k) {
        ZvSlotDefEntry* p = rows[k];
        while (p > slotdefs && (p - 1)->slot == p->slot) --p;
        rows[k] = p;
    }
    return update_subclasses(type, name, update_slots_callback, rows);
}

}  // namespace

const zv::SlotNames& zv::slot_names() {
    init_slotdefs();
    return ready_slot_names;
}

extern "C" {

int _ZvType_AddOperators(ZvTypeInstance* type) {
    init_slotdefs();
    ZvObject* dict = type->tp_dict;
    size_t i = 0;
    for (int t = 0; t < 4; ++t) {
        char* base = table_base(type, t);
        size_t end = wrapper_table_end[t];
        if (!base) {
            i = end;
            continue;
        }
        for (; i < end; ++i) {
            void* fn = *reinterpret_cast<void**>(base + wrapper_rows[i].offset);
            if (!fn) continue;
            ZvSlotDefEntry* row = &slotdefs[wrapper_rows[i].row];
            ZvObject* value;
            if (fn == reinterpret_cast<void*>(ZvObject_HashNotImplemented)) {
                Zv_INCREF(Zv_None);
                value = Zv_None;
            } else if (!(value = ZvDescr_NewWrapper(type, row, fn))) {
                return -1;
            }
            if (zv::type_dict_add(dict, row->name_object, value) < 0) return -1;
        }
    }
    if (type->tp_new && add_tp_new_wrapper(type) < 0) return -1;
    return 0;
}

}  // extern "C"

extern "C" {

void _ZvType_FixupSlotDispatchers(ZvTypeInstance* type) { fixup_slot_dispatchers(type); }

int _ZvType_UpdateSlot(ZvTypeInstance* type, ZvObject* name) { return update_slot(type, name); }

// A name carried by two rows is processed twice.
void _ZvType_UpdateAllSlots(ZvTypeInstance* type) {
    init_slotdefs();
    for (size_t i = 0; i < kRowCount; ++i) update_slot(type, slotdefs[i].name_object);
}

}  // extern "C"
