// The bool type: a non-subclassable int type with exactly two instances.
#include "zelvan.h"
#include "ref.hpp"

using zv::Ref;

namespace {

// The text is interned on the first call and kept in a function static that owns one reference, so
// the caller is given a reference of its own. If interning fails the static stays null and the
// next call tries again.
ZvObject* bool_repr(ZvObject* self) {
    static ZvObject* true_text;
    static ZvObject* false_text;
    ZvObject** cache = self == Zv_True ? &true_text : &false_text;
    if (!*cache && !(*cache = ZvUnicode_InternFromString(self == Zv_True ? "True" : "False")))
        return nullptr;
    Zv_INCREF(*cache);
    return *cache;
}

// With no argument x stays Zv_False, so bool() gives False. A truth test that fails returns a
// negative number, which must not reach ZvBool_FromLong, where it would count as true.
ZvObject* bool_new(ZvTypeInstance*, ZvObject* args, ZvObject* kwargs) {
    static const char* kwlist[] = {"x", nullptr};
    ZvObject* x = Zv_False;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "|O:bool", const_cast<char**>(kwlist), &x))
        return nullptr;
    int t = ZvObject_IsTrue(x);
    if (t < 0) return nullptr;
    return ZvBool_FromLong(t);
}

// Two bools give a bool; any other pair goes to the int slot of the same name, so True | 6 is
// worked out as 1 | 6 and gives the int 7.
template <bool (*Op)(bool, bool), ZvBinaryFn ZvNumberSlots::*Slot>
ZvObject* bool_binary(ZvObject* a, ZvObject* b) {
    if (ZvBool_Check(a) && ZvBool_Check(b)) return ZvBool_FromLong(Op(a == Zv_True, b == Zv_True));
    ZvBinaryFn f = ZvLong_Type.tp_number_slots ? ZvLong_Type.tp_number_slots->*Slot : nullptr;
    if (!f) Zv_RETURN_NOTIMPLEMENTED;
    return f(a, b);
}

bool op_and(bool a, bool b) { return a && b; }
bool op_or(bool a, bool b) { return a || b; }
bool op_xor(bool a, bool b) { return a != b; }

ZvNumberSlots bool_number_slots = {
    .nb_and = bool_binary<op_and, &ZvNumberSlots::nb_and>,
    .nb_xor = bool_binary<op_xor, &ZvNumberSlots::nb_xor>,
    .nb_or = bool_binary<op_or, &ZvNumberSlots::nb_or>,
};

}  // namespace

extern "C" {

ZvTypeInstance ZvBool_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "bool",
    .tp_basicsize = sizeof(ZvLongInstance),
    .tp_itemsize = sizeof(ZvDigit),
    .tp_repr = bool_repr,
    .tp_number_slots = &bool_number_slots,
    .tp_str = bool_repr,
    .tp_flags = ZV_TYPE_HAS_VERSION,
    .tp_doc = "bool(x) -> bool\n\nReturns True when the argument x is true, False otherwise.\n"
              "The builtins True and False are the only two instances of the class bool.\n"
              "The class bool is a subclass of the class int, and cannot be subclassed.",
    .tp_base = &ZvLong_Type,
    .tp_new = bool_new,
};

// The two instances are laid out as ints: size 0 for the value 0, and size 1 with the digit 1 for
// True.
ZvLongInstance _Zv_FalseStruct = {ZV_VAR_OBJECT_HEAD_INIT(&ZvBool_Type, 0), {0}};
ZvLongInstance _Zv_TrueStruct = {ZV_VAR_OBJECT_HEAD_INIT(&ZvBool_Type, 1), {1}};

// Callers own the result, so the count goes up even though both objects are static.
ZvObject* ZvBool_FromLong(long v) {
    ZvObject* r = v ? Zv_True : Zv_False;
    Zv_INCREF(r);
    return r;
}

}  // extern "C"
