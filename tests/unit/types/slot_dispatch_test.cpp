// Classes whose special methods are written in the language: which function each slot gets
// when the class is made or changed, and how the dispatchers call the special methods.
// Class statements do not run yet, so a class is made by hand from the namespace that a
// body of definitions leaves, the way class creation does it.
#include <string>

#include "slot_dispatch.hpp"
#include "types/class_scope.hpp"

using zv::Ref;
using zvtest::as_obj;
using zvtest::Scope;
namespace d = zv::dispatch;

namespace {

// Slots have many different function types; as plain addresses they can be compared with each
// other and with nullptr.
void* fn(auto f) { return reinterpret_cast<void*>(f); }

// Also accepts null, so a failed call shows its error text in the test output instead of crashing.
// The argument stays owned by the caller.
std::string repr_text(ZvObject* o) {
    if (!o) return "<null: " + zvtest::take_error() + ">";
    Ref r = Ref::steal(ZvObject_Repr(o));
    return r ? zvtest::text_of(r.get()) : "<repr failed: " + zvtest::take_error() + ">";
}

// ---- which function a slot gets --------------------------------------------------------

TEST(SlotChoice, DefinedMethodsGetDispatchersAndNativeOnesStay) {
    Scope s;
    ZvTypeInstance* a = s.define("A", "def __add__(self, o): return 'A+'\n"
                                      "def __getattr__(self, n): return n\n"
                                      "def __len__(self): return 3\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(fn(a->tp_number_slots->nb_add), fn(d::slot_nb_add));
    // One __add__ could serve both the number and the sequence slot. Only the number slot is
    // filled, so a + 1 has a single route to the method.
    EXPECT_EQ(fn(a->tp_sequence_slots->sq_add), nullptr);
    EXPECT_EQ(fn(a->tp_getattr_obj), fn(d::slot_tp_getattr_hook));
    EXPECT_EQ(fn(a->tp_getattr_cstr), nullptr);
    // The mapping and sequence length slots share one dispatcher, so both must be filled from the
    // single __len__.
    EXPECT_EQ(fn(a->tp_mapping_slots->mp_len), fn(d::slot_sq_length));
    EXPECT_EQ(fn(a->tp_sequence_slots->sq_len), fn(d::slot_sq_length));
    // Inherited from object through its slot wrappers and its __new__.
    EXPECT_EQ(fn(a->tp_repr), fn(ZvBaseObject_Type.tp_repr));
    EXPECT_EQ(fn(a->tp_setattr_obj), fn(ZvBaseObject_Type.tp_setattr_obj));
    // If the inherited __new__ were wrapped in a dispatcher, each creation would take a detour
    // through a lookup that ends at this same function.
    EXPECT_EQ(fn(a->tp_new), fn(ZvBaseObject_Type.tp_new));
    // No __next__ anywhere: the slot that refuses.
    EXPECT_EQ(fn(a->tp_next), fn(_ZvObject_NextNotImplemented));
    // Nothing on the MRO at all: empty.
    EXPECT_EQ(fn(a->tp_call), nullptr);
    EXPECT_EQ(fn(a->tp_number_slots->nb_neg), nullptr);

    s.instance(a, "a");
    EXPECT_EQ(s.eval("a + 1"), "'A+'");
    EXPECT_EQ(s.eval("len(a)"), "3");
    EXPECT_EQ(s.eval("a.missing"), "'missing'");
}

TEST(SlotChoice, EmptySubclassOfStrKeepsTheNativeFunctions) {
    Scope s;
    ZvTypeInstance* t = s.define("S", "", {&ZvUnicode_Type}, false);
    ASSERT_TRUE(t);
    // str concatenates through its sequence slot and formats through nb_mod. The subclass must
    // mirror that layout: sq_add copied, nb_add left empty.
    EXPECT_EQ(fn(t->tp_sequence_slots->sq_add), fn(ZvUnicode_Type.tp_sequence_slots->sq_add));
    EXPECT_EQ(fn(t->tp_number_slots->nb_add), nullptr);
    EXPECT_EQ(fn(t->tp_number_slots->nb_mod), fn(ZvUnicode_Type.tp_number_slots->nb_mod));
    EXPECT_EQ(fn(t->tp_richcompare), fn(ZvUnicode_Type.tp_richcompare));
    EXPECT_EQ(fn(t->tp_hash), fn(ZvUnicode_Type.tp_hash));
}

TEST(SlotChoice, HashSetToNoneMakesInstancesUnhashable) {
    Scope s;
    ZvTypeInstance* a = s.define("A", "__hash__ = None\n");
    ASSERT_TRUE(a);
    // None is not treated as a method to call: the slot gets the function that refuses, and the
    // error it raises names the class.
    EXPECT_EQ(fn(a->tp_hash), fn(ZvObject_HashNotImplemented));
    s.instance(a, "a");
    EXPECT_EQ(s.eval("hash(a)"), "TypeError: unhashable type: 'A'");
}

// dict.__len__ wraps a native function that expects the memory layout of a dict. Copying that
// function into A would run it on an object of another layout. The dispatcher calls the wrapper
// instead, and its type check raises the TypeError below.
TEST(SlotChoice, ForeignSlotWrapperGetsTheDispatcherNotTheNativeFunction) {
    Scope s;
    ZvTypeInstance* a = s.define("A", "__len__ = dict.__len__\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(fn(a->tp_mapping_slots->mp_len), fn(d::slot_sq_length));
    s.instance(a, "a");
    EXPECT_EQ(s.eval("len(a)"),
              "TypeError: descriptor '__len__' for 'dict' objects doesn't apply to 'A' object");
}

// ---- assignment to class attributes ------------------------------------------------------

TEST(SlotUpdate, AssignmentReachesSubclassesThatDoNotDefineTheName) {
    Scope s;
    ZvTypeInstance* a = s.define("A", "");
    ZvTypeInstance* b = s.define("B", "", {a});
    // C defines __len__ itself, so an update that starts at A must pass it by, while B, which
    // defines nothing, has to follow A.
    ZvTypeInstance* c = s.define("C", "def __len__(self): return 7\n", {a});
    ASSERT_TRUE(a && b && c);
    s.instance(a, "a");
    s.instance(b, "b");
    s.instance(c, "c");
    EXPECT_EQ(s.eval("len(a)"), "TypeError: object of type 'A' has no len()");

    ASSERT_EQ(s.run("def f(self): return 5\n"), "");
    ASSERT_EQ(zvtest::set_class_attr(a, "__len__", s.get("f")), 0);
    // A and B now answer 5 through f, and C still gives its own 7.
    EXPECT_EQ(s.eval("(len(a), len(b), len(c))"), "(5, 5, 7)");

    // Deleting it again empties the slot of A and B; C keeps its own.
    ASSERT_EQ(zvtest::set_class_attr(a, "__len__", nullptr), 0);
    EXPECT_EQ(fn(a->tp_mapping_slots->mp_len), nullptr);
    EXPECT_EQ(fn(b->tp_mapping_slots->mp_len), nullptr);
    EXPECT_EQ(s.eval("len(b)"), "TypeError: object of type 'B' has no len()");
    EXPECT_EQ(s.eval("len(c)"), "7");

    // Deleting from a subclass restores the slot from the MRO.
    ASSERT_EQ(zvtest::set_class_attr(a, "__len__", s.get("f")), 0);
    // A has f again at this point, so with its own definition gone C must fall back to the
    // inherited one and change from 7 to 5.
    ASSERT_EQ(zvtest::set_class_attr(c, "__len__", nullptr), 0);
    EXPECT_EQ(s.eval("len(c)"), "5");
}

// The same two special cases as at class creation, None for __hash__ and a lone __getattr__, must
// also work when the attribute arrives later, on an instance that already exists.
TEST(SlotUpdate, HashNoneAndGetattrAddedAfterCreation) {
    Scope s;
    ZvTypeInstance* a = s.define("A", "");
    ASSERT_TRUE(a);
    s.instance(a, "a");
    ASSERT_EQ(zvtest::set_class_attr(a, "__hash__", Zv_None), 0);
    EXPECT_EQ(s.eval("hash(a)"), "TypeError: unhashable type: 'A'");
    ASSERT_EQ(s.run("def ga(self, n): return 'got ' + n\n"), "");
    ASSERT_EQ(zvtest::set_class_attr(a, "__getattr__", s.get("ga")), 0);
    EXPECT_EQ(s.eval("a.zz"), "'got zz'");
    EXPECT_EQ(fn(a->tp_getattr_cstr), nullptr);
}

// ---- the two-operand rule -------------------------------------------------------------

TEST(TwoOperand, ReflectedMethodOfAnOverridingSubclassRunsFirstAndOnce) {
    Scope s;
    ZvTypeInstance* a = s.define("A", "def __add__(self, o):\n"
                                      "    log.append('A.add'); return 'A+'\n"
                                      "def __radd__(self, o):\n"
                                      "    log.append('A.radd'); return NotImplemented\n");
    ZvTypeInstance* b = s.define("B", "def __radd__(self, o):\n"
                                      "    log.append('B.radd'); return NotImplemented\n", {a});
    ZvTypeInstance* c = s.define("C", "", {a});
    ASSERT_TRUE(a && b && c);
    s.instance(a, "a");
    s.instance(b, "b");
    s.instance(c, "c");
    // B derives from A and overrides __radd__, so its reflected method goes first. It returns
    // NotImplemented, then A.__add__ answers 'A+'. B.radd stands in the log once: it is not asked
    // again after the forward attempt.
    EXPECT_EQ(s.eval("a + b"), "'A+'");
    EXPECT_EQ(s.log(), "['B.radd', 'A.add']");
    // C inherits A's __radd__: nothing overloaded, so the left operand goes first.
    s.clear_log();
    EXPECT_EQ(s.eval("a + c"), "'A+'");
    EXPECT_EQ(s.log(), "['A.add']");
}

TEST(TwoOperand, ForwardThenReflectedAndSameTypeStopsAfterForward) {
    Scope s;
    ZvTypeInstance* a = s.define("A", "def __sub__(self, o):\n"
                                      "    log.append(('sub', o)); return NotImplemented\n"
                                      "def __rsub__(self, o):\n"
                                      "    log.append(('rsub', o)); return 'r'\n");
    ASSERT_TRUE(a);
    s.instance(a, "a");
    s.instance(a, "a2");
    // int has no answer for an A on the right, so __rsub__ runs on a and receives the left operand
    // 10.
    EXPECT_EQ(s.eval("10 - a"), "'r'");
    EXPECT_EQ(s.log(), "[('rsub', 10)]");
    s.clear_log();
    // After __sub__ declines, int is no help either, and A's own __rsub__ is not tried because a
    // is on the left. The log therefore holds the one forward call.
    EXPECT_EQ(s.eval("a - 10"), "TypeError: unsupported operand type(s) for -: 'A' and 'int'");
    EXPECT_EQ(s.log(), "[('sub', 10)]");
    s.clear_log();
    // Two instances of one class: the reflected method is not tried.
    EXPECT_EQ(s.eval("a - a2"), "TypeError: unsupported operand type(s) for -: 'A' and 'A'");
    // The entry goes on with the default repr of a2, so the comparison stops after the first eight
    // characters.
    EXPECT_EQ(s.log().substr(0, 8), "[('sub',");
}

TEST(TwoOperand, PowerWithAModulusNeverTriesTheReflectedMethod) {
    Scope s;
    ZvTypeInstance* b = s.define("B", "def __rpow__(self, o, m=None): return ('rpow', o, m)\n");
    ZvTypeInstance* p = s.define("P", "def __pow__(self, o, m=None): return ('pow', o, m)\n");
    ASSERT_TRUE(b && p);
    s.instance(b, "b");
    s.instance(p, "p");
    EXPECT_EQ(s.eval("2 ** b"), "('rpow', 2, None)");
    // __rpow__ would accept a third argument, but with a modulus it is not consulted, and the
    // error lists all three operand types.
    EXPECT_EQ(s.eval("pow(2, b, 5)"),
              "TypeError: unsupported operand type(s) for pow(): 'int', 'B', 'int'");
    // The forward method does receive the modulus: m is 5 here, while the default None applied in
    // 2 ** b.
    EXPECT_EQ(s.eval("pow(p, 3, 5)"), "('pow', 3, 5)");
}

TEST(TwoOperand, InPlaceMethodsAndTheirFallback) {
    Scope s;
    ZvTypeInstance* a = s.define("A", "def __iadd__(self, o): return ('iadd', o)\n"
                                      "def __ipow__(self, o): return ('ipow', o)\n"
                                      "def __mul__(self, o): return ('mul', o)\n");
    ASSERT_TRUE(a);
    s.instance(a, "a");
    // An in-place operator rebinds its name to whatever the method returns, so each one starts
    // from a fresh name for a. There is no __imul__, so y *= 2 falls back to __mul__. __ipow__
    // accepts a single operand, so its dispatcher must not pass a modulus.
    EXPECT_EQ(s.run("x = a\nx += 1\ny = a\ny *= 2\nz = a\nz **= 3\n"), "");
    EXPECT_EQ(s.eval("(x, y, z)"), "(('iadd', 1), ('mul', 2), ('ipow', 3))");
}

// ---- single-operand and conversion dispatchers --------------------------------------------

TEST(Dispatchers, UnaryAndConversionMethods) {
    Scope s;
    ZvTypeInstance* a = s.define("A", "def __neg__(self): return 'neg'\n"
                                      "def __pos__(self): return 'pos'\n"
                                      "def __abs__(self): return 'abs'\n"
                                      "def __invert__(self): return 'inv'\n"
                                      "def __int__(self): return 42\n"
                                      "def __float__(self): return 2.5\n"
                                      "def __index__(self): return 1\n"
                                      "def __call__(self, *a, **k): return (a, k)\n");
    ASSERT_TRUE(a);
    s.instance(a, "a");
    // The unary operators hand back whatever the method returns, here strings, without checking
    // the type.
    EXPECT_EQ(s.eval("(-a, +a, abs(a), ~a, int(a), float(a))"),
              "('neg', 'pos', 'abs', 'inv', 42, 2.5)");
    // __index__ returns 1, which selects the second element.
    EXPECT_EQ(s.eval("[10, 20, 30][a]"), "20");
    EXPECT_EQ(s.eval("a(1, k=2)"), "((1,), {'k': 2})");
}

// One class and one expression on its instance a: body defines the special methods, expected is
// the repr of the value or the text of the error.
struct ResultCase {
    const char* body;
    const char* expr;
    const char* expected;
};

class CheckedResults : public ::testing::TestWithParam<ResultCase> {};

// Native slots return plain integers for length, truth and hash, so a dispatcher has to convert
// and check what the method returned. Each case gets its own Scope, so no class or error carries
// over to the next.
TEST_P(CheckedResults, ResultsOfSpecialMethodsAreChecked) {
    const ResultCase& c = GetParam();
    Scope s;
    ZvTypeInstance* a = s.define("A", c.body);
    ASSERT_TRUE(a);
    s.instance(a, "a");
    EXPECT_EQ(s.eval(c.expr), c.expected) << c.body;
}

// Truth asks __bool__ first, then __len__, and is True with neither. A hash of -1 becomes -2
// because -1 signals an error in the slot, and 2 ** 70 is hashed again as an int, whereas the same
// number as a length overflows. With only __getitem__, iteration counts up from 0 until
// IndexError: indices 0, 1 and 2 give 0, 10 and 20, so 20 is found and 5 is not. In the last case
// __getattr__ runs only after __getattribute__ raised AttributeError.
INSTANTIATE_TEST_SUITE_P(
    Dispatchers, CheckedResults,
    ::testing::Values(
        ResultCase{"def __len__(self): return -1\n", "len(a)",
                   "ValueError: __len__() should return >= 0"},
        ResultCase{"def __len__(self): return 2 ** 70\n", "len(a)",
                   "OverflowError: cannot fit 'int' into an index-sized integer"},
        ResultCase{"def __bool__(self): return 1\n", "bool(a)",
                   "TypeError: __bool__ should return bool, returned int"},
        ResultCase{"def __bool__(self): return False\n", "bool(a)", "False"},
        ResultCase{"def __len__(self): return 0\n", "bool(a)", "False"},
        ResultCase{"pass\n", "bool(a)", "True"},
        ResultCase{"def __hash__(self): return -1\n", "hash(a)", "-2"},
        ResultCase{"def __hash__(self): return 2 ** 70\n", "hash(a) == hash(2 ** 70)", "True"},
        ResultCase{"def __hash__(self): return 'x'\n", "hash(a)",
                   "TypeError: an integer is required"},
        ResultCase{"def __repr__(self): return 'R'\n", "(repr(a), str(a))", "('R', 'R')"},
        ResultCase{"def __str__(self): return 'S'\n", "str(a)", "'S'"},
        ResultCase{"def __iter__(self): return iter([1, 2])\n", "list(a)", "[1, 2]"},
        ResultCase{"def __getitem__(self, i):\n    if i > 2: raise IndexError\n    return i * 10\n",
                   "(list(a), 20 in a, 5 in a)", "([0, 10, 20], True, False)"},
        ResultCase{"def __contains__(self, x): return x == 'k'\n", "('k' in a, 'j' in a)",
                   "(True, False)"},
        ResultCase{"def __next__(self): return 'n'\n", "next(a)", "'n'"},
        ResultCase{"def __getattribute__(self, n):\n    if n == 'x': return 1\n"
                   "    raise AttributeError(n)\n"
                   "def __getattr__(self, n): return 'fallback ' + n\n",
                   "(a.x, a.y)", "(1, 'fallback y')"}));

TEST(Dispatchers, InitMustReturnNone) {
    Scope s;
    ZvTypeInstance* a = s.define("A", "def __init__(self, x): self.x = x; return 0\n");
    ZvTypeInstance* b = s.define("B", "def __init__(self, x): self.x = x\n");
    ASSERT_TRUE(a && b);
    ZvObject* ia = s.instance(a, "a");
    ZvObject* ib = s.instance(b, "b");
    // The one positional argument is None and becomes x. tp_init is called directly so that its
    // return code can be checked as well as the error.
    Ref args = Ref::steal(ZvTuple_Pack(1, Zv_None));
    // The int 0 is still a wrong result: what counts is that the method returned something other
    // than None, and the slot reports that as -1 with an exception set.
    EXPECT_EQ(a->tp_init(ia, args.get(), nullptr), -1);
    EXPECT_EQ(zvtest::take_error(), "__init__() should return None, not 'int'");
    EXPECT_EQ(b->tp_init(ib, args.get(), nullptr), 0);
    EXPECT_EQ(s.eval("b.x"), "None");
}

TEST(Dispatchers, NewFetchesTheStaticMethodAndPassesTheClass) {
    Scope s;
    // As a static method __new__ gets no class bound to it, so the dispatcher has to put the class
    // in front of the arguments itself.
    ZvTypeInstance* a = s.define("A", "def __new__(cls, *args, **kw): return (cls.__name__, args, kw)\n"
                                      "__new__ = staticmethod(__new__)\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(fn(a->tp_new), fn(d::slot_tp_new));
    Ref args = Ref::steal(ZvTuple_Pack(2, Zv_None, Zv_True));
    // The method's tuple comes back as it is, although it is no instance of A. Null for the
    // keywords reaches the method as an empty dict.
    Ref res = Ref::steal(a->tp_new(a, args.get(), nullptr));
    ASSERT_TRUE(res) << zvtest::take_error();
    EXPECT_EQ(repr_text(res.get()), "('A', (None, True), {})");
}

TEST(Dispatchers, ItemAccessGoesThroughTheMappingMethods) {
    Scope s;
    ZvTypeInstance* a = s.define("A", "def __getitem__(self, k): return ('get', k)\n"
                                      "def __setitem__(self, k, v): log.append(('set', k, v))\n"
                                      "def __delitem__(self, k): log.append(('del', k))\n");
    ASSERT_TRUE(a);
    s.instance(a, "a");
    // A negative index reaches the method unchanged (the class has no length).
    EXPECT_EQ(s.eval("(a[-1], a['k'])"), "(('get', -1), ('get', 'k'))");
    EXPECT_EQ(s.run("a[1] = 2\ndel a['x']\n"), "");
    EXPECT_EQ(s.log(), "[('set', 1, 2), ('del', 'x')]");
    // The sequence dispatchers take native indices.
    ZvObject* ia = s.get("a");
    // The native index 3 is turned into an int object before __getitem__ sees it.
    Ref item = Ref::steal(a->tp_sequence_slots->sq_getitem(ia, 3));
    EXPECT_EQ(repr_text(item.get()), "('get', 3)");
    // One slot covers storing and deleting: a value leads to __setitem__, and null, as in the next
    // call, leads to __delitem__.
    EXPECT_EQ(a->tp_sequence_slots->sq_setitem(ia, 4, Zv_None), 0);
    EXPECT_EQ(a->tp_sequence_slots->sq_setitem(ia, 5, nullptr), 0);
    EXPECT_EQ(s.log(), "[('set', 1, 2), ('del', 'x'), ('set', 4, None), ('del', 5)]");
}

TEST(Dispatchers, RichComparisonTriesBothHalves) {
    Scope s;
    ZvTypeInstance* a = s.define("A", "def __lt__(self, o):\n"
                                      "    log.append('A.lt'); return NotImplemented\n");
    ZvTypeInstance* b = s.define("B", "def __gt__(self, o):\n"
                                      "    log.append(('B.gt', type(o).__name__)); return 'gt'\n"
                                      "def __eq__(self, o): return 'eq'\n");
    ASSERT_TRUE(a && b);
    s.instance(a, "a");
    s.instance(b, "b");
    // A.__lt__ declines, so the comparison is mirrored to b > a. B.__gt__ then receives a, which
    // is why the log shows type 'A'. Its string result is returned without conversion to bool.
    EXPECT_EQ(s.eval("a < b"), "'gt'");
    EXPECT_EQ(s.log(), "['A.lt', ('B.gt', 'A')]");
    EXPECT_EQ(s.eval("b == 1"), "'eq'");
    // int cannot compare itself with a B, and the mirror of == is == again, so B.__eq__ answers
    // with the operands swapped.
    EXPECT_EQ(s.eval("1 == b"), "'eq'");
}

TEST(Dispatchers, DescriptorMethodsServeClassAttributes) {
    Scope s;
    ZvTypeInstance* dt = s.define("D", "def __get__(self, obj, owner):\n"
                                       "    return ('get', obj is None, owner.__name__)\n"
                                       "def __set__(self, obj, v): log.append(('set', v))\n"
                                       "def __delete__(self, obj): log.append('delete')\n");
    ASSERT_TRUE(dt);
    // The descriptor needs a name in the scope before C is defined, because the body of C refers
    // to dd.
    s.instance(dt, "dd");
    ZvTypeInstance* c = s.define("C", "attr = dd\n");
    ASSERT_TRUE(c);
    s.instance(c, "c");
    EXPECT_EQ(s.eval("c.attr"), "('get', False, 'C')");
    // Both statements must reach the descriptor found on the class. If the value were stored in
    // the instance instead, the log would stay empty.
    EXPECT_EQ(s.run("c.attr = 5\ndel c.attr\n"), "");
    EXPECT_EQ(s.log(), "[('set', 5), 'delete']");
}

TEST(Dispatchers, DescriptorGetClearsItselfOnceGetIsGone) {
    Scope s;
    ZvTypeInstance* dt = s.define("D", "def __get__(self, obj, owner): return 'got'\n");
    ASSERT_TRUE(dt);
    ZvObject* descr = s.instance(dt, "dd");
    // Removed behind the slot's back (the dict changed without an update).
    ZvObject* key = ZvUnicode_InternFromString("__get__");
    // Deleting from the dict directly skips the slot update that set_class_attr triggers, so
    // tp_get still holds the dispatcher although __get__ is gone.
    ASSERT_EQ(ZvDict_DelItem(dt->tp_dict, key), 0);
    // Tells the type that its dict changed, so that the lookup in the dispatcher does not find the
    // old __get__ again.
    ZvType_Modified(dt);
    // Without a __get__ the object is an ordinary attribute value, so the dispatcher returns the
    // descriptor itself as a new reference. It also empties tp_get, so later lookups skip the
    // detour.
    Ref r = Ref::steal(d::slot_tp_descr_get(descr, Zv_None, nullptr));
    EXPECT_EQ(r.get(), descr);
    EXPECT_EQ(fn(dt->tp_get), nullptr);
}

TEST(Dispatchers, GetattrHookDropsItselfWhenGetattrIsGone) {
    Scope s;
    ZvTypeInstance* a = s.define("A", "def __getattr__(self, n): return 'hook'\n");
    ASSERT_TRUE(a);
    ZvObject* obj = s.instance(a, "a");
    ZvObject* key = ZvUnicode_InternFromString("__getattr__");
    ASSERT_EQ(ZvDict_DelItem(a->tp_dict, key), 0);
    ZvType_Modified(a);
    Ref name = zvtest::str("nothing");
    // The hook is called directly, as a caller that read the slot before the deletion would do. It
    // finds no __getattr__, so the error of the normal lookup stands.
    Ref r = Ref::steal(d::slot_tp_getattr_hook(obj, name.get()));
    EXPECT_FALSE(r);
    EXPECT_EQ(zvtest::take_error(), "'A' object has no attribute 'nothing'");
    // The hook has put the plain dispatcher in its own place, so later lookups no longer search
    // for __getattr__.
    EXPECT_EQ(fn(a->tp_getattr_obj), fn(d::slot_tp_getattro));
}

// The finaliser runs with the count at 0, as a deallocator calls it.
TEST(Dispatchers, FinaliserCanResurrectAndKeepsThePendingException) {
    Scope s;
    ZvTypeInstance* a = s.define("A", "def __del__(self): log.append(self)\n");
    ZvTypeInstance* b = s.define("B", "def __del__(self): raise ValueError('in del')\n");
    ASSERT_TRUE(a && b);

    // release gives up the Ref's ownership. Otherwise its destructor would drop a reference that
    // the test has already taken away by setting the count to 0.
    ZvObject* ia = zvtest::new_instance(a).release();
    Zv_REFCNT(ia) = 0;
    // __del__ appends self to the log, which takes a new reference while the finaliser runs. The
    // count must come out as 1, so that the deallocator knows the object lives on.
    d::slot_tp_del(ia);
    EXPECT_EQ(Zv_REFCNT(ia), 1);  // the log holds it now
    EXPECT_EQ(ZvList_GET_SIZE(s.get("log")), 1);
    EXPECT_EQ(ZvList_GET_ITEM(s.get("log"), 0), ia);

    ZvObject* ib = zvtest::new_instance(b).release();
    // An exception is already set when the finaliser starts, as happens when objects die during
    // error handling. __del__ raises one of its own, which must not replace it.
    ZvErr_SetString(ZvExc_KeyError, "pending");
    // A finaliser has no caller to raise to, so the ValueError is written to stderr, where the
    // test picks it up.
    testing::internal::CaptureStderr();
    Zv_REFCNT(ib) = 0;
    d::slot_tp_del(ib);
    std::string err = testing::internal::GetCapturedStderr();
    // Nothing kept a reference this time, so the count is back at 0 and the object may be freed.
    EXPECT_EQ(Zv_REFCNT(ib), 0);
    EXPECT_NE(err.find("in del"), std::string::npos) << err;
    ZvObject* type = nullptr;
    EXPECT_EQ(zvtest::take_error(&type), "pending");
    EXPECT_EQ(type, ZvExc_KeyError);
    // The finaliser was called by hand and freed nothing. Setting the count to 1 lets the next
    // line release the object in the ordinary way instead of decrementing from 0.
    Zv_REFCNT(ib) = 1;
    Zv_DECREF(ib);
}

}  // namespace
