// The operator module: each operator of the language as a function over the abstract
// object protocol, and the itemgetter, attrgetter and methodcaller callables.
#include <cstring>

#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

// ---- Adapters from the protocol's operations to method-table functions ------------------

template <ZvUnaryFn Op>
ZvObject* unary(ZvObject*, ZvObject* a) {
    // The unnamed first parameter is the module slot of the method-table signature, which none of
    // the operators here use. Op's result goes back untouched, so a null from a failing operation
    // reaches the caller as the error.
    return Op(a);
}

// For tests that answer with a C int: negative means an error is already set, zero is false and
// anything above is true. ZvObject_IsTrue and ZvObject_Not both fit this shape.
template <int (*Test)(ZvObject*)>
ZvObject* unary_bool(ZvObject*, ZvObject* a) {
    // The negative case has to be split off before the conversion, because a failure code such as
    // -1 is nonzero and would otherwise turn into True.
    int r = Test(a);
    if (r < 0) return nullptr;
    return ZvBool_FromLong(r);
}

// The name is the one argument-count errors report.
template <ZvBinaryFn Op, const char* Name>
ZvObject* binary(ZvObject*, ZvObject* args) {
    // a and b are borrowed from the args tuple, which stays alive for the whole call, so there is
    // nothing to release on either path.
    ZvObject *a, *b;
    if (!ZvArg_UnpackTuple(args, Name, 2, 2, &a, &b)) return nullptr;
    return Op(a, b);
}

// Power operations take a third operand, the modulus, so they cannot go through binary. The
// two-argument pow and ipow pass None there, meaning no modulus.
template <ZvObject* (*Op)(ZvObject*, ZvObject*, ZvObject*), const char* Name>
ZvObject* power(ZvObject*, ZvObject* args) {
    ZvObject *a, *b;
    if (!ZvArg_UnpackTuple(args, Name, 2, 2, &a, &b)) return nullptr;
    return Op(a, b, Zv_None);
}

// The comparison is fixed at compile time by Cmp. The rich comparison's own result is returned
// without being forced to a bool, so operands that answer == with some other object keep that
// answer.
template <int Cmp, const char* Name>
ZvObject* compare(ZvObject*, ZvObject* args) {
    ZvObject *a, *b;
    if (!ZvArg_UnpackTuple(args, Name, 2, 2, &a, &b)) return nullptr;
    return ZvObject_RichCompare(a, b, Cmp);
}

// Wraps sequence queries that yield a size or position. A negative result is the error signal, so
// zero is an ordinary answer: an index of 0 for a match on the first item, or a count of 0 for no
// match.
template <Zv_ssize_t (*Op)(ZvObject*, ZvObject*), const char* Name>
ZvObject* sequence_count(ZvObject*, ZvObject* args) {
    ZvObject *a, *b;
    if (!ZvArg_UnpackTuple(args, Name, 2, 2, &a, &b)) return nullptr;
    Zv_ssize_t r = Op(a, b);
    if (r < 0) return nullptr;
    return ZvLong_FromSsize_t(r);
}

// Named arrays are needed because a string literal cannot be a template argument for a const char*
// parameter, while an array with static storage can. The text is visible to users in
// argument-count errors and often differs from the table name: a wrong call to add reports op_add.
constexpr char kContains[] = "op_contains";
constexpr char kIndexOf[] = "indexOf";
constexpr char kCountOf[] = "countOf";
constexpr char kIs[] = "is_";
constexpr char kIsNot[] = "is_not";
constexpr char kAdd[] = "op_add";
constexpr char kSub[] = "op_sub";
constexpr char kMul[] = "op_mul";
constexpr char kFloorDiv[] = "op_floordiv";
constexpr char kTrueDiv[] = "op_truediv";
constexpr char kMod[] = "op_mod";
constexpr char kLshift[] = "op_lshift";
constexpr char kRshift[] = "op_rshift";
constexpr char kAnd[] = "op_and_";
constexpr char kXor[] = "op_xor";
constexpr char kOr[] = "op_or_";
constexpr char kIadd[] = "op_iadd";
constexpr char kIsub[] = "op_isub";
constexpr char kImul[] = "op_imul";
constexpr char kIfloorDiv[] = "op_ifloordiv";
constexpr char kItrueDiv[] = "op_itruediv";
constexpr char kImod[] = "op_imod";
constexpr char kIlshift[] = "op_ilshift";
constexpr char kIrshift[] = "op_irshift";
constexpr char kIand[] = "op_iand";
constexpr char kIxor[] = "op_ixor";
constexpr char kIor[] = "op_ior";
constexpr char kConcat[] = "op_concat";
constexpr char kIconcat[] = "op_iconcat";
constexpr char kGetItem[] = "op_getitem";
constexpr char kSetItem[] = "op_setitem";
constexpr char kDelItem[] = "op_delitem";
constexpr char kPow[] = "pow";
constexpr char kIpow[] = "ipow";
constexpr char kLt[] = "op_lt";
constexpr char kLe[] = "op_le";
constexpr char kEq[] = "op_eq";
constexpr char kNe[] = "op_ne";
constexpr char kGt[] = "op_gt";
constexpr char kGe[] = "op_ge";

// Written out rather than made from sequence_count because the answer must become a bool, not an
// int. The container comes first: contains(a, b) searches a for b, the reverse of the order in the
// expression b in a.
ZvObject* op_contains(ZvObject*, ZvObject* args) {
    ZvObject *a, *b;
    if (!ZvArg_UnpackTuple(args, kContains, 2, 2, &a, &b)) return nullptr;
    int r = ZvSequence_Contains(a, b);
    if (r < 0) return nullptr;
    return ZvBool_FromLong(r);
}

// One body serves both is_ and is_not by comparing the identity result with Same. For two distinct
// objects a == b is false, so is_not (Same false) computes false == false and gives True, while
// is_ gives False. No user code runs and the test cannot fail.
template <bool Same, const char* Name>
ZvObject* identity(ZvObject*, ZvObject* args) {
    ZvObject *a, *b;
    if (!ZvArg_UnpackTuple(args, Name, 2, 2, &a, &b)) return nullptr;
    return ZvBool_FromLong((a == b) == Same);
}

// inv and invert are two functions over the one operation.
ZvObject* op_invert(ZvObject*, ZvObject* a) { return ZvNumber_Invert(a); }

// The protocol call reports success as an int rather than an object, so this and op_delitem must
// supply None as the result themselves.
ZvObject* op_setitem(ZvObject*, ZvObject* args) {
    ZvObject *a, *b, *c;
    if (!ZvArg_UnpackTuple(args, kSetItem, 3, 3, &a, &b, &c)) return nullptr;
    if (ZvObject_SetItem(a, b, c) < 0) return nullptr;
    Zv_RETURN_NONE;
}

// Same shape as op_setitem with two arguments. Returning null on a negative status passes on the
// error that the deletion set.
ZvObject* op_delitem(ZvObject*, ZvObject* args) {
    ZvObject *a, *b;
    if (!ZvArg_UnpackTuple(args, kDelItem, 2, 2, &a, &b)) return nullptr;
    if (ZvObject_DelItem(a, b) < 0) return nullptr;
    Zv_RETURN_NONE;
}

// Each plain name directly before its special-method twin.
#define ZV_OP_ONE(name, fn, doc) {name, fn, METH_ONE_ARG, doc}
// These entries receive all their arguments as one tuple, and the function unpacks and counts them
// itself. That is why setitem, which takes three, is also listed under TWO.
#define ZV_OP_TWO(name, fn, doc) {name, fn, METH_POSITIONAL, doc}
// kind is pasted onto ZV_OP_ to choose the ONE or TWO form, and both entries share one function
// and doc string. A template with a comma in its argument list must be wrapped in parentheses when
// passed here, or the preprocessor would split it into two macro arguments.
#define ZV_OP_PAIR(kind, name, twin, fn, doc) ZV_OP_##kind(name, fn, doc), ZV_OP_##kind(twin, fn, doc)

// The all-null entry at the end marks where the table stops, so new entries go before it. A plain
// name without a special-method twin uses ZV_OP_ONE or ZV_OP_TWO directly, as truth, indexOf,
// countOf, is_ and is_not do.
ZvMethodEntry operator_functions[] = {
    ZV_OP_ONE("truth", (unary_bool<ZvObject_IsTrue>), "truth(a): True when a is true, else False"),
    ZV_OP_PAIR(TWO, "contains", "__contains__", op_contains, "contains(a, b): b in a"),
    ZV_OP_TWO("indexOf", (sequence_count<ZvSequence_Index, kIndexOf>), "indexOf(a, b): the first index of an item of a equal to b"),
    ZV_OP_TWO("countOf", (sequence_count<ZvSequence_Count, kCountOf>), "countOf(a, b): how many items of a equal b"),
    ZV_OP_TWO("is_", (identity<true, kIs>), "is_(a, b): a is b"),
    ZV_OP_TWO("is_not", (identity<false, kIsNot>), "is_not(a, b): a is not b"),
    ZV_OP_PAIR(ONE, "index", "__index__", unary<ZvNumber_Index>, "index(a): a as an int, by its __index__"),
    ZV_OP_PAIR(TWO, "add", "__add__", (binary<ZvNumber_Add, kAdd>), "add(a, b): a + b"),
    ZV_OP_PAIR(TWO, "sub", "__sub__", (binary<ZvNumber_Subtract, kSub>), "sub(a, b): a - b"),
    ZV_OP_PAIR(TWO, "mul", "__mul__", (binary<ZvNumber_Multiply, kMul>), "mul(a, b): a * b"),
    ZV_OP_PAIR(TWO, "floordiv", "__floordiv__", (binary<ZvNumber_FloorDivide, kFloorDiv>), "floordiv(a, b): a // b"),
    ZV_OP_PAIR(TWO, "truediv", "__truediv__", (binary<ZvNumber_TrueDivide, kTrueDiv>), "truediv(a, b): a / b"),
    ZV_OP_PAIR(TWO, "mod", "__mod__", (binary<ZvNumber_Remainder, kMod>), "mod(a, b): a % b"),
    ZV_OP_PAIR(ONE, "neg", "__neg__", unary<ZvNumber_Negative>, "neg(a): -a"),
    ZV_OP_PAIR(ONE, "pos", "__pos__", unary<ZvNumber_Positive>, "pos(a): +a"),
    ZV_OP_PAIR(ONE, "abs", "__abs__", unary<ZvNumber_Absolute>, "abs(a): abs(a)"),
    ZV_OP_PAIR(ONE, "inv", "__inv__", unary<ZvNumber_Invert>, "inv(a): ~a"),
    ZV_OP_PAIR(ONE, "invert", "__invert__", op_invert, "invert(a): ~a"),
    ZV_OP_PAIR(TWO, "lshift", "__lshift__", (binary<ZvNumber_Lshift, kLshift>), "lshift(a, b): a << b"),
    ZV_OP_PAIR(TWO, "rshift", "__rshift__", (binary<ZvNumber_Rshift, kRshift>), "rshift(a, b): a >> b"),
    ZV_OP_PAIR(ONE, "not_", "__not__", unary_bool<ZvObject_Not>, "not_(a): not a"),
    ZV_OP_PAIR(TWO, "and_", "__and__", (binary<ZvNumber_And, kAnd>), "and_(a, b): a & b"),
    ZV_OP_PAIR(TWO, "xor", "__xor__", (binary<ZvNumber_Xor, kXor>), "xor(a, b): a ^ b"),
    ZV_OP_PAIR(TWO, "or_", "__or__", (binary<ZvNumber_Or, kOr>), "or_(a, b): a | b"),
    ZV_OP_PAIR(TWO, "iadd", "__iadd__", (binary<ZvNumber_InPlaceAdd, kIadd>), "iadd(a, b): a += b, giving the new a"),
    ZV_OP_PAIR(TWO, "isub", "__isub__", (binary<ZvNumber_InPlaceSubtract, kIsub>), "isub(a, b): a -= b"),
    ZV_OP_PAIR(TWO, "imul", "__imul__", (binary<ZvNumber_InPlaceMultiply, kImul>), "imul(a, b): a *= b"),
    ZV_OP_PAIR(TWO, "ifloordiv", "__ifloordiv__", (binary<ZvNumber_InPlaceFloorDivide, kIfloorDiv>),
               "ifloordiv(a, b): a //= b"),
    ZV_OP_PAIR(TWO, "itruediv", "__itruediv__", (binary<ZvNumber_InPlaceTrueDivide, kItrueDiv>),
               "itruediv(a, b): a /= b"),
    ZV_OP_PAIR(TWO, "imod", "__imod__", (binary<ZvNumber_InPlaceRemainder, kImod>), "imod(a, b): a %= b"),
    ZV_OP_PAIR(TWO, "ilshift", "__ilshift__", (binary<ZvNumber_InPlaceLshift, kIlshift>), "ilshift(a, b): a <<= b"),
    ZV_OP_PAIR(TWO, "irshift", "__irshift__", (binary<ZvNumber_InPlaceRshift, kIrshift>), "irshift(a, b): a >>= b"),
    ZV_OP_PAIR(TWO, "iand", "__iand__", (binary<ZvNumber_InPlaceAnd, kIand>), "iand(a, b): a &= b"),
    ZV_OP_PAIR(TWO, "ixor", "__ixor__", (binary<ZvNumber_InPlaceXor, kIxor>), "ixor(a, b): a ^= b"),
    ZV_OP_PAIR(TWO, "ior", "__ior__", (binary<ZvNumber_InPlaceOr, kIor>), "ior(a, b): a |= b"),
    ZV_OP_PAIR(TWO, "concat", "__concat__", (binary<ZvSequence_Concat, kConcat>), "concat(a, b): the sequence a + b"),
    ZV_OP_PAIR(TWO, "iconcat", "__iconcat__", (binary<ZvSequence_InPlaceConcat, kIconcat>),
               "iconcat(a, b): the sequence a += b"),
    ZV_OP_PAIR(TWO, "getitem", "__getitem__", (binary<ZvObject_GetItem, kGetItem>), "getitem(a, b): a[b]"),
    ZV_OP_PAIR(TWO, "setitem", "__setitem__", op_setitem, "setitem(a, b, c): a[b] = c"),
    ZV_OP_PAIR(TWO, "delitem", "__delitem__", op_delitem, "delitem(a, b): del a[b]"),
    ZV_OP_PAIR(TWO, "pow", "__pow__", (power<ZvNumber_Power, kPow>), "pow(a, b): a ** b"),
    ZV_OP_PAIR(TWO, "ipow", "__ipow__", (power<ZvNumber_InPlacePower, kIpow>), "ipow(a, b): a **= b"),
    ZV_OP_PAIR(TWO, "lt", "__lt__", (compare<ZV_CMP_LESS, kLt>), "lt(a, b): a < b"),
    ZV_OP_PAIR(TWO, "le", "__le__", (compare<ZV_CMP_LESS_EQUAL, kLe>), "le(a, b): a <= b"),
    ZV_OP_PAIR(TWO, "eq", "__eq__", (compare<ZV_CMP_EQUAL, kEq>), "eq(a, b): a == b"),
    ZV_OP_PAIR(TWO, "ne", "__ne__", (compare<ZV_CMP_NOT_EQUAL, kNe>), "ne(a, b): a != b"),
    ZV_OP_PAIR(TWO, "gt", "__gt__", (compare<ZV_CMP_GREATER, kGt>), "gt(a, b): a > b"),
    ZV_OP_PAIR(TWO, "ge", "__ge__", (compare<ZV_CMP_GREATER_EQUAL, kGe>), "ge(a, b): a >= b"),
    {nullptr, nullptr, 0, nullptr},
};
// Guards against entries being lost or doubled: 5 single names plus 43 pairs make 91, and the
// extra 1 is the terminator. Adding a pair means raising 91 by two.
static_assert(sizeof operator_functions / sizeof operator_functions[0] == 91 + 1);

#undef ZV_OP_PAIR
#undef ZV_OP_TWO
#undef ZV_OP_ONE

// ---- itemgetter and attrgetter ----------------------------------------------------------

// Both hold n keys: the single key itself when n is 1, else the tuple of them.
struct GetterInstance {
    // The object head has to stay first, since as_getter and the casts back to ZvObject* treat
    // both pointers as the same address.
    ZV_OBJECT_HEAD
    Zv_ssize_t count;
    // An owned reference. Whether it is one key or a tuple of keys must be decided by count, not
    // by its type: itemgetter((1, 2)) has count 1 and a tuple as its single key, so it looks up
    // obj[(1, 2)] rather than two items.
    ZvObject* keys;
};

// An unchecked cast, valid only for instances of the two getter types, whose slots are its only
// users.
GetterInstance* as_getter(ZvObject* o) { return reinterpret_cast<GetterInstance*>(o); }

// Shared constructor of itemgetter and attrgetter. Name goes into argument-count errors and
// NoKeywords into the error for keyword arguments, which are refused.
template <const char* Name, const char* NoKeywords>
ZvObject* getter_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    if (!_ZvArg_NoKeywords(NoKeywords, kwds)) return nullptr;
    Zv_ssize_t n = ZvTuple_GET_SIZE(args);
    // With two or more keys the argument tuple itself is kept, so no new tuple is built.
    ZvObject* keys = args;
    // For one argument the unpacking replaces keys with that argument. For none it fails and sets
    // the count error, so an instance always has count of at least 1.
    if (n <= 1 && !ZvArg_UnpackTuple(args, Name, 1, 1, &keys)) return nullptr;
    GetterInstance* g = ZvObject_GC_New(GetterInstance, type);
    if (!g) return nullptr;
    g->count = n;
    // keys is borrowed at this point, either from args or as args itself, so the instance needs a
    // reference of its own.
    Zv_INCREF(keys);
    g->keys = keys;
    // Tracking comes last because the collector may traverse a tracked object at any time, and
    // getter_traverse reads keys.
    ZvObject_GC_Track(g);
    return reinterpret_cast<ZvObject*>(g);
}

// Keywords given to the call are ignored.
template <const char* Name, ZvObject* (*Fetch)(ZvObject*, ZvObject*)>
ZvObject* getter_call(ZvObject* self, ZvObject* args, ZvObject*) {
    ZvObject* obj;
    if (!ZvArg_UnpackTuple(args, Name, 1, 1, &obj)) return nullptr;
    GetterInstance* g = as_getter(self);
    // A single key gives the bare value, not a tuple of one.
    if (g->count == 1) return Fetch(obj, g->keys);
    // The Ref owns the tuple while it is being filled, so a failed fetch partway drops it along
    // with the items already stored.
    Ref result = Ref::steal(ZvTuple_New(g->count));
    if (!result) return nullptr;
    for (Zv_ssize_t i = 0; i < g->count; i++) {
        ZvObject* item = Fetch(obj, ZvTuple_GET_ITEM(g->keys, i));
        if (!item) return nullptr;
        // The tuple takes over the reference that Fetch returned, so item is not released here.
        ZvTuple_SET_ITEM(result.get(), i, item);
    }
    return result.release();
}

// Untracking comes first so that the collector cannot visit the object while its reference is
// being dropped.
void getter_destroy(ZvObject* self) {
    ZvObject_GC_UnTrack(self);
    Zv_XDECREF(as_getter(self)->keys);
    ZvObject_GC_Del(self);
}

// Reporting keys lets the collector find cycles that run through a key. One visit covers both
// layouts, since a tuple of keys reports its own items.
int getter_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    Zv_VISIT(as_getter(self)->keys);
    return 0;
}

// obj.a.b.c for the name "a.b.c": each part between dots is looked up in turn, so an
// empty part looks up the empty name.
ZvObject* dotted_getattr(ZvObject* obj, ZvObject* name) {
    // Names are checked here, when the getter is called, and not in getter_new. attrgetter(1) is
    // therefore created without complaint and raises TypeError on its first use.
    if (!ZvUnicode_Check(name)) {
        ZvErr_SetString(ZvExc_TypeError, "attribute name must be a string");
        return nullptr;
    }
    Zv_ssize_t size;
    // s points into storage belonging to name, which the getter keeps alive through its keys. The
    // length is used throughout instead of a terminator, so a zero byte inside the name does not
    // cut it short.
    const char* s = _ZvUnicode_AsStringAndSize(name, &size);
    if (!s) return nullptr;
    const char* end = s + size;
    const char* dot = static_cast<const char*>(std::memchr(s, '.', size));
    // The common undotted name of an exact str needs no new str of its own.
    if (!dot && ZvUnicode_CheckExact(name)) return ZvObject_GetAttr(obj, name);
    // cur holds the object reached so far, which keeps each intermediate alive while its attribute
    // is looked up.
    Ref cur = Ref::borrow(obj);
    // For "a.b" the first pass has dot at index 1, takes "a" and moves s to index 2. The second
    // search finds no dot, so stop is end, the part is "b" and its value is returned. For "a." the
    // second part has length zero. An undotted name of a str subclass passes through once and is
    // looked up as a plain str.
    for (;;) {
        const char* stop = dot ? dot : end;
        Ref part = Ref::steal(ZvUnicode_FromStringAndSize(s, stop - s));
        if (!part) return nullptr;
        // The lookup completes before the assignment replaces cur, so the previous object is still
        // held while its attribute is fetched.
        cur = Ref::steal(ZvObject_GetAttr(cur.get(), part.get()));
        // One exit for two cases: a failed lookup leaves cur empty and null is returned, and after
        // the last part cur gives its reference to the caller.
        if (!cur || !dot) return cur.release();
        s = dot + 1;
        dot = static_cast<const char*>(std::memchr(s, '.', end - s));
    }
}

// The plain names go into argument-count errors, and those with parentheses into the error for
// unexpected keywords.
constexpr char kItemGetter[] = "itemgetter";
constexpr char kItemGetterNoKw[] = "itemgetter()";
constexpr char kAttrGetter[] = "attrgetter";
constexpr char kAttrGetterNoKw[] = "attrgetter()";

// Creation, destruction and traversal are shared with attrgetter_type; what sets this type apart
// is the fetch function, here plain subscription. The ZV_TYPE_COLLECTED flag goes together with
// the GC allocation in getter_new, the traverse slot and the GC free in getter_destroy, so these
// must change as a set.
ZvTypeInstance itemgetter_type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "operator.itemgetter",
    .tp_basicsize = sizeof(GetterInstance),
    .tp_destroy = getter_destroy,
    .tp_call = getter_call<kItemGetter, ZvObject_GetItem>,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED,
    .tp_doc = "itemgetter(key, ...)\n\n"
              "A callable that subscripts its argument: itemgetter(k)(obj) is obj[k], and with\n"
              "several keys the result is the tuple of obj[k] for each key in turn.",
    .tp_visit_refs = getter_traverse,
    .tp_new = getter_new<kItemGetter, kItemGetterNoKw>,
};

// Fetches through dotted_getattr, so each name may be a dotted path. attrgetter('a.b', 'c')(obj)
// gives the tuple (obj.a.b, obj.c).
ZvTypeInstance attrgetter_type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "operator.attrgetter",
    .tp_basicsize = sizeof(GetterInstance),
    .tp_destroy = getter_destroy,
    .tp_call = getter_call<kAttrGetter, dotted_getattr>,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED,
    .tp_doc = "attrgetter(name, ...)\n\n"
              "A callable that fetches attributes of its argument: attrgetter('a.b')(obj) is\n"
              "obj.a.b, and with several names the result is the tuple of them in turn.",
    .tp_visit_refs = getter_traverse,
    .tp_new = getter_new<kAttrGetter, kAttrGetterNoKw>,
};

// ---- methodcaller -----------------------------------------------------------------------

struct MethodCallerInstance {
    // First for the same reason as in GetterInstance: as_caller relies on the head being at the
    // start.
    ZV_OBJECT_HEAD
    ZvObject* name;
    // The positional arguments after the method name, an empty tuple when there are none.
    ZvObject* args;
    // Null when methodcaller was created without keywords, which is why it is handled with the X
    // forms of the reference macros.
    ZvObject* kwds;
};

MethodCallerInstance* as_caller(ZvObject* o) { return reinterpret_cast<MethodCallerInstance*>(o); }

extern ZvTypeInstance methodcaller_type;

ZvObject* methodcaller_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    // Must come before item 0 of args is read below, because that access does no bounds check of
    // its own.
    if (ZvTuple_GET_SIZE(args) < 1) {
        ZvErr_SetString(ZvExc_TypeError, "methodcaller needs at least one argument, the method name");
        return nullptr;
    }
    MethodCallerInstance* mc = ZvObject_GC_New(MethodCallerInstance, type);
    if (!mc) return nullptr;
    // The fields are cleared before self takes ownership, since from then on an early return runs
    // methodcaller_destroy, which would otherwise release uninitialised pointers.
    mc->name = mc->args = mc->kwds = nullptr;
    Ref self = Ref::steal(reinterpret_cast<ZvObject*>(mc));
    // methodcaller("m", 1, 2) stores (1, 2) here and "m" as the name.
    mc->args = ZvTuple_GetSlice(args, 1, ZvTuple_GET_SIZE(args));
    if (!mc->args) return nullptr;
    // The tuple lends this item, so the instance takes its own reference on the next line.
    mc->name = ZvTuple_GET_ITEM(args, 0);
    Zv_INCREF(mc->name);
    Zv_XINCREF(kwds);
    mc->kwds = kwds;
    // The object becomes visible to the collector only once all three fields have their final
    // values.
    ZvObject_GC_Track(mc);
    return self.release();
}

// Takes exactly one positional argument, the target object; keywords given to this call are
// ignored. The arguments for the method are those stored at creation, reused for each call.
ZvObject* methodcaller_call(ZvObject* self, ZvObject* args, ZvObject*) {
    ZvObject* obj;
    if (!ZvArg_UnpackTuple(args, "methodcaller", 1, 1, &obj)) return nullptr;
    MethodCallerInstance* mc = as_caller(self);
    // The attribute is looked up afresh on each call, so one caller works on objects of different
    // types. The name is used whole, unlike in attrgetter: "a.b" is a single attribute name here,
    // not a path.
    Ref method = Ref::steal(ZvObject_GetAttr(obj, mc->name));
    if (!method) return nullptr;
    return ZvObject_Call(method.get(), mc->args, mc->kwds);
}

// Also runs on an instance whose construction stopped early, so any of the fields may still be
// null and each is released with XDECREF.
void methodcaller_destroy(ZvObject* self) {
    MethodCallerInstance* mc = as_caller(self);
    ZvObject_GC_UnTrack(self);
    Zv_XDECREF(mc->name);
    Zv_XDECREF(mc->args);
    Zv_XDECREF(mc->kwds);
    ZvObject_GC_Del(self);
}

int methodcaller_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    Zv_VISIT(as_caller(self)->args);
    Zv_VISIT(as_caller(self)->kwds);
    return 0;
}

ZvTypeInstance methodcaller_type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "operator.methodcaller",
    .tp_basicsize = sizeof(MethodCallerInstance),
    .tp_destroy = methodcaller_destroy,
    .tp_call = methodcaller_call,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED,
    .tp_doc = "methodcaller(name, *args, **kwds)\n\n"
              "A callable that calls a method of its argument: methodcaller(name, *args, **kwds)(obj)\n"
              "is getattr(obj, name)(*args, **kwds).",
    .tp_visit_refs = methodcaller_traverse,
    .tp_new = methodcaller_new,
};

// The method table can hold only functions, so the three callable types are added separately by
// ZvInit_operator.
ZvModuleDef operator_module = {
    ZvModuleDefHead_INIT,
    "operator",
    "Every operator of the language as a function: add(a, b) is a + b, getitem(a, b) is\n"
    "a[b], and so on. Most also carry the special-method name (__add__ beside add). The\n"
    "types itemgetter, attrgetter and methodcaller make callables that subscript, fetch\n"
    "attributes of, or call a method of their argument.",
    -1,
    operator_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Gives the caller a new reference to the finished module. On failure it returns null, and m drops
// the partly filled module.
extern "C" ZV_API ZvObject* ZvInit_operator(void) {
    Ref m = Ref::steal(ZvModule_Create2(&operator_module, 1013));
    if (!m) return nullptr;
    static constexpr struct {
        const char* name;
        ZvTypeInstance* type;
    } kTypes[] = {
        {"itemgetter", &itemgetter_type},
        {"attrgetter", &attrgetter_type},
        {"methodcaller", &methodcaller_type},
    };
    for (const auto& t : kTypes) {
        // A type has to be readied before it is exposed, because this step completes its slots and
        // inherited behaviour.
        if (ZvType_Ready(t.type) < 0) return nullptr;
        // ZvModule_AddObject takes over one reference, but only when it succeeds. The reference is
        // therefore added beforehand and given back by hand in the failure branch.
        Zv_INCREF(t.type);
        if (ZvModule_AddObject(m.get(), t.name, reinterpret_cast<ZvObject*>(t.type)) < 0) {
            Zv_DECREF(t.type);
            return nullptr;
        }
    }
    return m.release();
}
