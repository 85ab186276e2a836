// Weak stand-ins for calls that the int, range, slice and iterator types make into areas
// that have not landed yet; the strong definitions replace them at link time. Each works
// for the cases these types need and fails with a clear error otherwise.
#include <cstdarg>
#include <initializer_list>

#include "longobject.hpp"
#include "nc1_deps.hpp"

#define ZV_WEAK extern "C" __attribute__((weak))

namespace {

void not_yet(const char* name) { ZvErr_Format(ZvExc_SystemError, "%s is not available yet", name); }

// The left operand's slot, then the right one's; NotImplemented from both is a TypeError.
ZvObject* binop(ZvObject* v, ZvObject* w, ZvBinaryFn ZvNumberSlots::*slot, const char* sign) {
    for (ZvObject* o : {v, w}) {
        ZvNumberSlots* nb = Zv_TYPE(o)->tp_number_slots;
        if (!nb || !(nb->*slot)) continue;
        ZvObject* r = (nb->*slot)(v, w);
        if (r != Zv_NotImplemented) return r;
        Zv_DECREF(r);
    }
    ZvErr_Format(ZvExc_TypeError, "unsupported operand type(s) for %s: '%.100s' and '%.100s'", sign,
                 Zv_TYPE(v)->tp_name, Zv_TYPE(w)->tp_name);
    return nullptr;
}

}  // namespace

ZV_WEAK ZvObject* ZvNumber_Index(ZvObject* o) {
    if (ZvLong_Check(o)) {
        Zv_INCREF(o);
        return o;
    }
    ZvNumberSlots* nb = Zv_TYPE(o)->tp_number_slots;
    if (!nb || !nb->nb_index) {
        ZvErr_Format(ZvExc_TypeError, "'%.200s' object cannot be interpreted as an integer", Zv_TYPE(o)->tp_name);
        return nullptr;
    }
    ZvObject* r = nb->nb_index(o);
    if (r && !ZvLong_Check(r)) {
        ZvErr_Format(ZvExc_TypeError, "__index__ returned non-int (type %.200s)", Zv_TYPE(r)->tp_name);
        Zv_DECREF(r);
        return nullptr;
    }
    return r;
}

ZV_WEAK ZvObject* ZvNumber_Long(ZvObject* o) {
    if (ZvLong_Check(o)) return zv::long_long(o);
    ZvNumberSlots* nb = Zv_TYPE(o)->tp_number_slots;
    if (nb && nb->nb_int) return nb->nb_int(o);
    if (ZvUnicode_Check(o)) return ZvLong_FromUnicode(ZvUnicode_AS_UNICODE(o), ZvUnicode_GET_SIZE(o), 10);
    not_yet("ZvNumber_Long");
    return nullptr;
}

ZV_WEAK ZvObject* ZvNumber_Add(ZvObject* v, ZvObject* w) { return binop(v, w, &ZvNumberSlots::nb_add, "+"); }
ZV_WEAK ZvObject* ZvNumber_Subtract(ZvObject* v, ZvObject* w) { return binop(v, w, &ZvNumberSlots::nb_sub, "-"); }
ZV_WEAK ZvObject* ZvNumber_Multiply(ZvObject* v, ZvObject* w) { return binop(v, w, &ZvNumberSlots::nb_mul, "*"); }
ZV_WEAK ZvObject* ZvNumber_FloorDivide(ZvObject* v, ZvObject* w) {
    return binop(v, w, &ZvNumberSlots::nb_floordiv, "//");
}
ZV_WEAK ZvObject* ZvNumber_Negative(ZvObject* o) {
    ZvNumberSlots* nb = Zv_TYPE(o)->tp_number_slots;
    if (nb && nb->nb_neg) return nb->nb_neg(o);
    ZvErr_Format(ZvExc_TypeError, "bad operand type for unary -: '%.200s'", Zv_TYPE(o)->tp_name);
    return nullptr;
}

ZV_WEAK int ZvArg_UnpackTuple(ZvObject* args, const char* name, Zv_ssize_t min, Zv_ssize_t max, ...) {
    if (!ZvTuple_Check(args)) {
        ZvErr_SetString(ZvExc_SystemError, "ZvArg_UnpackTuple() argument list is not a tuple");
        return 0;
    }
    Zv_ssize_t l = ZvTuple_GET_SIZE(args);
    if (l < min || l > max) {
        const char* bound = min == max ? "" : l < min ? "at least " : "at most ";
        Zv_ssize_t n = l < min ? min : max;
        if (name)
            ZvErr_Format(ZvExc_TypeError, "%s expected %s%zd arguments, got %zd", name, bound, n, l);
        else
            ZvErr_Format(ZvExc_TypeError, "unpacked tuple should have %s%zd elements, but has %zd", bound, n, l);
        return 0;
    }
    va_list va;
    va_start(va, max);
    for (Zv_ssize_t i = 0; i < l; i++) *va_arg(va, ZvObject**) = ZvTuple_GET_ITEM(args, i);
    va_end(va);
    return 1;
}

ZV_WEAK int _ZvArg_NoKeywords(const char* funcname, ZvObject* kwargs) {
    if (!kwargs) return 1;
    if (!ZvDict_CheckExact(kwargs)) {
        ZV_BAD_INTERNAL_CALL();
        return 0;
    }
    if (ZvDict_Size(kwargs) == 0) return 1;
    ZvErr_Format(ZvExc_TypeError, "%s does not take keyword arguments", funcname);
    return 0;
}

// Only the empty spec, which is str() of the int.
ZV_WEAK ZvObject* _ZvLong_FormatAdvanced(ZvObject* obj, const ZvCodeUnit*, Zv_ssize_t length) {
    if (length == 0) return _ZvLong_Format(obj, 10);
    not_yet("_ZvLong_FormatAdvanced");
    return nullptr;
}
