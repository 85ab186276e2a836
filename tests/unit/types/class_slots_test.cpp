// Special methods of classes written as class statements: the slots they fill when the
// class is made and when its attributes change, the dispatchers that call them, property
// and __new__, run as programs in a module namespace.
#include <gtest/gtest.h>

#include <string>

#include "compiler/compile_support.hpp"
#include "ref.hpp"
#include "support/runtime.hpp"
#include "types/type_fixture.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

// The builtins, with the exception classes the programs raise (the unit runtime does not
// put them there).
ZvObject* builtins_dict() {
    // The lambda runs on the first call only and its result is kept for the life of the process, a
    // null included. All programs therefore share this one dict: a name that one of them put into
    // the builtins would be seen by those after it.
    static ZvObject* dict = [] {
        ZvObject* mod = _ZvBuiltin_Init();
        ZvObject* d = mod ? ZvModule_GetDict(mod) : nullptr;
        // The IterationThroughGetitem program ends its iteration with raise IndexError. The name
        // is looked up in the globals and then here, so without this entry the lookup itself would
        // fail and the program would end with another error in place of ([0, 10, 20], True,
        // False).
        if (d) ZvDict_SetItemString(d, "IndexError", ZvExc_IndexError);
        return d;
    }();
    return dict;
}

// Runs src as module "m"; the repr of r afterwards, or "!Class: message" for the error the
// program ended with.
std::string run(const std::string& src) {
    // Each way out of run() is a string, so a failure at any stage shows up as a mismatch against
    // Case::expected, with the stage named in the text.
    std::string error;
    Ref code = zvtest::compile_src(src, &error);
    if (!code) return "!compile: " + error;
    // A fresh dict for each program: the classes, log lists and r of one case can't reach the
    // next.
    Ref globals = Ref::steal(ZvDict_New());
    Ref name = Ref::steal(ZvUnicode_FromString("m"));
    if (!globals || !name || !builtins_dict() ||
        ZvDict_SetItemString(globals.get(), "__builtins__", builtins_dict()) < 0 ||
        ZvDict_SetItemString(globals.get(), "__name__", name.get()) < 0)
        return "!setup: " + zvtest::take_error();
    // The one dict serves as globals and locals, as for a module body, so a top-level assignment
    // to r lands where it is looked up below, and methods find names such as log in their globals.
    Ref result = Ref::steal(
        ZvEval_EvalCode(reinterpret_cast<ZvCodeInstance*>(code.get()), globals.get(), globals.get()));
    if (!result) {
        // take_error() gives the message and, through type, the class; the two are joined here.
        // For HashNoneMakesUnhashable the name TypeError and the text unhashable type: 'A' give
        // !TypeError: unhashable type: 'A'. With no type the name is a question mark.
        ZvObject* type = nullptr;
        std::string text = zvtest::take_error(&type);
        return std::string("!") + (type ? zvtest::as_type(type)->tp_name : "?") + ": " + text;
    }
    // r is used as a borrowed pointer that globals keeps alive, so it isn't put in a Ref. A
    // program that should have failed but ran through comes out here: if
    // ReadOnlyPropertyRefusesAssignment accepted the assignment, the answer would be <no r>, which
    // differs from the expected AttributeError.
    ZvObject* r = ZvDict_GetItemString(globals.get(), "r");
    if (!r) return "<no r>";
    // The repr may run methods of the program's own classes, so it can fail too; the prefix !repr
    // tells that from an error in the program's body.
    Ref text = Ref::steal(ZvObject_Repr(r));
    if (!text) return "!repr " + zvtest::take_error();
    return zvtest::text_of(text.get());
}

// One program and its outcome. The fields point at string literals, which live as long as the
// process, so gtest may copy the struct freely.
struct Case {
    const char* name;
    const char* src;
    // A leading ! can't be confused with a str result, since the repr of a str starts with a
    // quote: r = '!x' would give '!x' with its quotes.
    const char* expected;  // repr of r, or "!Class: message"
};

// Fixture of the three suites SlotChoice, Dispatch and Property, which feed their cases to the
// single Run body below; a test is then named like Dispatch/ClassSlots.Run/LenMustNotBeNegative.
class ClassSlots : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ZVTEST_REQUIRE_EXCEPTIONS();
        // Comes before builtins_dict(), whose first result is kept for all later tests, so the
        // builtins are first made when the core types are ready.
        zvtest::ready_core_types();
        // A class statement calls __build_class__ from the builtins, so without it nearly all
        // programs would fail for that one reason. The skip in SetUp() keeps the test body from
        // running, and it also covers the cases with no class statement, such as
        // NewOfIntRefusesStr.
        if (!builtins_dict() || !ZvDict_GetItemString(builtins_dict(), "__build_class__"))
            GTEST_SKIP() << "class statements do not run yet";
    }
};

TEST_P(ClassSlots, Run) {
    const Case& c = GetParam();
    // An EXPECT rather than an ASSERT, so the error check below runs after a mismatch as well; the
    // source is printed with it because the case name alone doesn't show the program.
    EXPECT_EQ(run(c.src), c.expected) << c.src;
    // run() turns an error into text through take_error(), so none may be pending here, neither
    // after a program expected to fail nor after one that gave its r.
    EXPECT_FALSE(ZvErr_Occurred());
    ZvErr_Clear();
}

// Name generator of the three suites. gtest accepts only letters, digits and underscores here, so
// a new Case::name must keep to them.
std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// Which function a slot gets when the class is made or an attribute changes.
INSTANTIATE_TEST_SUITE_P(
    SlotChoice, ClassSlots,
    ::testing::Values(
        Case{"AddServesNumbersOnly",
             "class A:\n"
             "    def __add__(self, o): return ('add', o)\n"
             "r = (A() + 1, [1] + [2])\n",
             "(('add', 1), [1, 2])"},
        Case{"EmptyListSubclassConcatenatesNatively",
             "class L(list): pass\n"
             "x = L([1]) + [2]\n"
             "r = (x, type(x).__name__)\n",
             "([1, 2], 'list')"},
        Case{"HashNoneMakesUnhashable",
             "class A:\n"
             "    __hash__ = None\n"
             "r = hash(A())\n",
             "!TypeError: unhashable type: 'A'"},
        Case{"LenAssignedLaterReachesSubclasses",
             "class A: pass\n"
             "class B(A): pass\n"
             "class C(A):\n"
             "    def __len__(self): return 7\n"
             "A.__len__ = lambda self: 5\n"
             "r = (len(A()), len(B()), len(C()))\n",
             "(5, 5, 7)"},
        Case{"DeletedLenEmptiesTheSlot",
             "class A:\n"
             "    def __len__(self): return 1\n"
             "class B(A): pass\n"
             "del A.__len__\n"
             "r = len(B())\n",
             "!TypeError: object of type 'B' has no len()"},
        Case{"ForeignSlotWrapperIsNotInstalledNatively",
             "class A:\n"
             "    __len__ = dict.__len__\n"
             "r = len(A())\n",
             "!TypeError: descriptor '__len__' for 'dict' objects doesn't apply to 'A' object"},
        Case{"GetattrOnlyForMissingAttributes",
             "class A:\n"
             "    x = 1\n"
             "    def __getattr__(self, n): return 'missing ' + n\n"
             "a = A()\n"
             "a.y = 2\n"
             "r = (a.x, a.y, a.z)\n",
             "(1, 2, 'missing z')"},
        Case{"SetattrAndDelattrOfTheClass",
             "log = []\n"
             "class A:\n"
             "    def __setattr__(self, n, v): log.append((n, v))\n"
             "    def __delattr__(self, n): log.append(n)\n"
             "a = A()\n"
             "a.p = 1\n"
             "del a.q\n"
             "r = log\n",
             "[('p', 1), 'q']"},
        Case{"BasesAssignmentRecomputesEverySlot",
             "class A:\n"
             "    def __len__(self): return 1\n"
             "class B:\n"
             "    def __len__(self): return 2\n"
             "    def __neg__(self): return 'neg'\n"
             "class C(A): pass\n"
             "class D(C): pass\n"
             "C.__bases__ = (B,)\n"
             "r = (len(C()), -C(), len(D()), -D())\n",
             "(2, 'neg', 2, 'neg')"}),
    case_name);

// The dispatchers and the checks of what the special methods return.
INSTANTIATE_TEST_SUITE_P(
    Dispatch, ClassSlots,
    ::testing::Values(
        Case{"OverridingSubclassReflectedFirstAndOnce",
             "log = []\n"
             "class A:\n"
             "    def __add__(self, o): log.append('A.add'); return 'A+'\n"
             "class B(A):\n"
             "    def __radd__(self, o): log.append('B.radd'); return NotImplemented\n"
             "r = (A() + B(), log)\n",
             "('A+', ['B.radd', 'A.add'])"},
        Case{"ReflectedForANativeLeftOperand",
             "class A:\n"
             "    def __rsub__(self, o): return ('rsub', o)\n"
             "r = 10 - A()\n",
             "('rsub', 10)"},
        Case{"PowerWithModulusSkipsReflected",
             "class B:\n"
             "    def __rpow__(self, o, m=None): return 'rpow'\n"
             "r = (2 ** B(), pow(2, B(), 5))\n",
             "!TypeError: unsupported operand type(s) for pow(): 'int', 'B', 'int'"},
        Case{"LenMustNotBeNegative",
             "class A:\n"
             "    def __len__(self): return -1\n"
             "r = len(A())\n",
             "!ValueError: __len__() should return >= 0"},
        Case{"BoolMustReturnBool",
             "class A:\n"
             "    def __bool__(self): return 1\n"
             "r = bool(A())\n",
             "!TypeError: __bool__ should return bool, returned int"},
        Case{"TruthFromLenOrTrue",
             "class Z:\n"
             "    def __len__(self): return 0\n"
             "class N: pass\n"
             "r = (bool(Z()), bool(N()))\n",
             "(False, True)"},
        Case{"HashMinusOneBecomesMinusTwo",
             "class A:\n"
             "    def __hash__(self): return -1\n"
             "r = hash(A())\n",
             "-2"},
        Case{"InitMustReturnNone",
             "class A:\n"
             "    def __init__(self): return 0\n"
             "r = A()\n",
             "!TypeError: __init__() should return None, not 'int'"},
        Case{"NewIsAStaticMethodGettingTheClass",
             "class A:\n"
             "    def __new__(cls, x): return (cls.__name__, x)\n"
             "r = A(3)\n",
             "('A', 3)"},
        Case{"ComparisonReflectsToTheOtherClass",
             "class A:\n"
             "    def __lt__(self, o): return NotImplemented\n"
             "class B:\n"
             "    def __gt__(self, o): return ('gt', type(o).__name__)\n"
             "r = A() < B()\n",
             "('gt', 'A')"},
        Case{"IterationThroughGetitem",
             "class S:\n"
             "    def __getitem__(self, i):\n"
             "        if i > 2: raise IndexError\n"
             "        return i * 10\n"
             "r = (list(S()), 20 in S(), 5 in S())\n",
             "([0, 10, 20], True, False)"},
        Case{"DescriptorClassServesAttributes",
             "log = []\n"
             "class D:\n"
             "    def __get__(self, obj, owner): return ('get', obj is None, owner.__name__)\n"
             "    def __set__(self, obj, v): log.append(('set', v))\n"
             "    def __delete__(self, obj): log.append('del')\n"
             "class C:\n"
             "    d = D()\n"
             "c = C()\n"
             "c.d = 1\n"
             "del c.d\n"
             "r = (c.d, C.d, log)\n",
             "(('get', False, 'C'), ('get', True, 'C'), [('set', 1), 'del'])"},
        Case{"CallAndItems",
             "class A:\n"
             "    def __call__(self, *a, **k): return (a, k)\n"
             "    def __getitem__(self, k): return ('item', k)\n"
             "r = (A()(1, x=2), A()[-1], A()['k'])\n",
             "(((1,), {'x': 2}), ('item', -1), ('item', 'k'))"},
        Case{"FinaliserCanResurrect",
             "saved = []\n"
             "class A:\n"
             "    def __del__(self): saved.append(self)\n"
             "A()\n"
             "r = (len(saved), type(saved[0]).__name__)\n",
             "(1, 'A')"}),
    case_name);

// property, with the decorator forms and subclasses.
INSTANTIATE_TEST_SUITE_P(
    Property, ClassSlots,
    ::testing::Values(
        Case{"DecoratorsBuildOneProperty",
             "class C:\n"
             "    @property\n"
             "    def x(self):\n"
             "        'the x'\n"
             "        return self._x\n"
             "    @x.setter\n"
             "    def x(self, v): self._x = v * 2\n"
             "    @x.deleter\n"
             "    def x(self): del self._x\n"
             "c = C()\n"
             "c.x = 4\n"
             "a = c.x\n"
             "del c.x\n"
             "r = (a, hasattr(c, '_x'), C.x.__doc__)\n",
             "(8, False, 'the x')"},
        Case{"ReadOnlyPropertyRefusesAssignment",
             "class C:\n"
             "    @property\n"
             "    def x(self): return 1\n"
             "C().x = 2\n",
             "!AttributeError: can't set attribute"},
        Case{"SubclassCopiesIntoItsOwnClass",
             "class P(property): pass\n"
             "def g(self):\n"
             "    'doc of g'\n"
             "    return 1\n"
             "p = P(g)\n"
             "q = p.setter(None)\n"
             "r = (type(q).__name__, p.__doc__, q.__doc__)\n",
             "('P', 'doc of g', 'doc of g')"},
        Case{"NewOfIntRefusesStr",
             "r = int.__new__(str)\n",
             "!TypeError: int.__new__(str): str is not a subtype of int"},
        Case{"NewOfObjectIsNotSafeForInt",
             "r = object.__new__(int)\n",
             "!TypeError: object.__new__(int) is not safe, use int.__new__()"}),
    case_name);

}  // namespace
