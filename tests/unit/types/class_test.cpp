// Class statements and calls of type: metatypes, bases and layouts, __slots__, instance
// dicts and weak references, super in all its forms, __class__ assignment, abstract
// classes and the attributes of type and object, run as programs in a module namespace.
#include <gtest/gtest.h>

#include <string>

#include "compiler/ast_support.hpp"
#include "compiler/compile_support.hpp"
#include "ref.hpp"
#include "support/runtime.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

// Makes the core types ready once per process. The fixture and the two plain tests at the end all
// call it, in whatever order gtest runs them, so it has to allow repeated calls.
void ready_types() {
    static bool done = false;
    if (!done) _Zv_ReadyTypes();
    done = true;
}

ZvObject* builtins_module() {
    static ZvObject* mod = nullptr;
    // Tries again while the pointer is still null: a failed _ZvBuiltin_Init() is repeated by the
    // next caller, while a module once made is kept and shared by all programs.
    if (!mod) mod = _ZvBuiltin_Init();
    return mod;
}

// Runs src as module "m" with the builtins; the repr of r afterwards, or
// "!Class: message" for the error the program ended with.
std::string run(const std::string& src) {
    std::string error;
    Ref code = zvtest::compile_src(src, &error);
    if (!code) return "!compile: " + error;
    // Made anew for each program, so a class A of one case is not seen by the next. The Ref
    // releases the dict when run() returns, and with it the classes and instances that nothing
    // else holds.
    Ref globals = Ref::steal(ZvDict_New());
    // Class creation takes __module__ from __name__ in the globals, so this m is what the expected
    // texts show: type('C', (), {'x': 1}) has the __module__ 'm', and the repr of class A is
    // <class 'm.A'>. Changing it would break those cases.
    Ref name = Ref::steal(ZvUnicode_FromString("m"));
    // The module itself is stored as __builtins__, and the evaluator finds names such as type,
    // super and classmethod through it. A null dict or module stops the chain before an insertion
    // is tried, and a negative result means that an insertion failed.
    if (!globals || !builtins_module() || ZvDict_SetItemString(globals.get(), "__builtins__", builtins_module()) < 0 ||
        ZvDict_SetItemString(globals.get(), "__name__", name.get()) < 0)
        return "!setup: " + zvtest::take_error();
    // Globals and locals are the same dict, which makes this module-level code: B.sup = super(B)
    // finds the B bound by the class statement before it, and r ends up where the lookup below
    // reads it. The value of the run is only tested for null and then released.
    Ref result = Ref::steal(
        ZvEval_EvalCode(reinterpret_cast<ZvCodeInstance*>(code.get()), globals.get(), globals.get()));
    // Only the ! is added here, so the text of take_error() has to carry the class name as well:
    // NulInAName expects !ValueError: __name__ must not contain null bytes. Programs that are
    // meant to fail often have no r, and this return comes before it is looked up.
    if (!result) return "!" + zvtest::take_error();
    ZvObject* r = ZvDict_GetItemString(globals.get(), "r");
    // Reached when a program runs to its end without binding r. For LayoutConflict, class C(int,
    // str) being accepted would lead here, and <no r> would not match the expected TypeError, so a
    // missing error can't pass unnoticed.
    if (!r) return "<no r>";
    // The result is compared as text, so r needs a stable repr: programs give names, numbers,
    // sorted lists or truth values rather than plain instances, whose default repr may differ from
    // run to run.
    Ref text = Ref::steal(ZvObject_Repr(r));
    if (!text) return "!repr " + zvtest::take_error();
    return zvtest::text_of(text.get());
}

struct Case {
    const char* name;
    // Passed to run() as a std::string, which ends at the first NUL. NulInAName therefore doubles
    // the backslash in its literal: the program gets the four characters of the escape, and only
    // the str compiled from it holds the null byte.
    const char* src;
    // The quoting follows repr. A str r comes with its quotes, so TheMostDerivedMetatypeWins
    // expects 'M2' and not M2; a str that itself holds single quotes comes in double ones, so the
    // repr of the renamed class is expected as "<class 'm.Z'>".
    const char* expected;  // repr of r, or "!Class: message"
};

// Fixture of the six suites below, from Creation to TypeAttributes. They share the single body
// Programs.Run, so adding a case takes only another Case entry in the suite it belongs to;
// TypeOfAnInt runs as Creation/Programs.Run/TypeOfAnInt.
class Programs : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ZVTEST_REQUIRE_EXCEPTIONS();
        // Comes before run(), which makes the builtins module on its first call and works with the
        // core types as soon as it compiles a program.
        ready_types();
    }
};

TEST_P(Programs, Run) {
    const Case& c = GetParam();
    // For TypeOfAnInt, run() executes r = type(3) is int, finds r bound to True and gives the text
    // True, which equals the expected one. For TwoArgumentsAreRefused the evaluation fails and the
    // text starts with !TypeError. Both kinds of outcome go through this one comparison.
    EXPECT_EQ(run(c.src), c.expected) << c.src;
    // The locals of run() are gone by now, so this also catches an error left behind while the
    // program's classes and instances were being destroyed, which the returned text can't show.
    EXPECT_FALSE(ZvErr_Occurred());
    ZvErr_Clear();
}

// gtest needs these names unique within one suite. The same name in two suites is fine, as the
// suite's prefix keeps the tests apart.
std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// Creating classes: the one-argument form, bases, metatypes and their conflicts.
INSTANTIATE_TEST_SUITE_P(
    Creation, Programs,
    ::testing::Values(
        Case{"TypeOfAnInt", "r = type(3) is int\n", "True"},
        Case{"ThreeArgumentsMakeAClassOfObject",
             "C = type('C', (), {'x': 1})\nr = (C.__name__, C.__bases__ == (object,), C.x, C.__module__)\n",
             "('C', True, 1, 'm')"},
        Case{"TwoArgumentsAreRefused", "r = type('C', ())\n", "!TypeError: type() takes 1 or 3 arguments"},
        Case{"NameMustBeAStr", "r = type(1, (), {})\n",
             "!TypeError: type() argument 1 must be str, not int"},
        Case{"ClassStatement",
             "class A:\n"
             "    'doc of A'\n"
             "    k = 5\n"
             "    def f(self, n): return self.k + n\n"
             "r = (A().f(2), A.__doc__, A.__module__, repr(A))\n",
             "(7, 'doc of A', 'm', \"<class 'm.A'>\")"},
        Case{"InstanceAttributesLiveInTheInstanceDict",
             "class A: pass\n"
             "a = A()\n"
             "a.x = 1\n"
             "a.__dict__['y'] = 2\n"
             "r = (a.__dict__ == {'x': 1, 'y': 2}, a.y, hasattr(A, 'x'))\n",
             "(True, 2, False)"},
        Case{"MroOfADiamond",
             "class A: pass\nclass B(A): pass\nclass C(A): pass\nclass D(B, C): pass\n"
             "r = [k.__name__ for k in D.__mro__]\n",
             "['D', 'B', 'C', 'A', 'object']"},
        Case{"MroOfSingleBaseChains",
             "class M(type):\n    def mro(cls): return [cls, object]\n"
             "class A: pass\nclass Z: pass\nclass B(A): pass\nclass C(B): pass\n"
             "class P(metaclass=M): pass\nclass Q(P): pass\n"
             "before = [k.__name__ for k in C.__mro__]\n"
             "B.__bases__ = (Z,)\n"
             "r = (before, [k.__name__ for k in C.__mro__], [k.__name__ for k in Q.__mro__],\n"
             "     bool.__mro__ == (bool, int, object))\n",
             "(['C', 'B', 'A', 'object'], ['C', 'B', 'Z', 'object'], ['Q', 'object'], True)"},
        Case{"MetaclassKeyword",
             "class M(type):\n"
             "    def hello(cls): return 'hi ' + cls.__name__\n"
             "class A(metaclass=M): pass\n"
             "class B(A): pass\n"
             "r = (type(A) is M, type(B) is M, B.hello())\n",
             "(True, True, 'hi B')"},
        Case{"MetatypeCalledWithOneArgument",
             "class M(type): pass\nr = M(3)\n", "<class 'int'>"},
        Case{"MetaclassConflict",
             "class M1(type): pass\nclass M2(type): pass\n"
             "class A(metaclass=M1): pass\nclass B(metaclass=M2): pass\n"
             "class C(A, B): pass\n",
             "!TypeError: metaclass conflict: the metaclass of a derived class must be a (non-strict) "
             "subclass of the metaclasses of all its bases"},
        Case{"TheMostDerivedMetatypeWins",
             "class M1(type): pass\nclass M2(M1): pass\n"
             "class A(metaclass=M1): pass\nclass B(metaclass=M2): pass\n"
             "C = type('C', (A, B), {})\nr = type(C).__name__\n",
             "'M2'"},
        Case{"PrepareOfTheMetaclassGivesTheNamespace",
             "class M(type):\n"
             "    @classmethod\n"
             "    def __prepare__(mcls, name, bases):\n"
             "        return {'seen': (mcls.__name__, name, len(bases))}\n"
             "class A(metaclass=M): pass\n"
             "r = A.seen\n",
             "('M', 'A', 0)"},
        Case{"KeywordsGoToPrepareAndTheMetaclass",
             "def meta(name, bases, ns, **kw): return (ns['seen'], sorted(kw))\n"
             "meta.__prepare__ = lambda name, bases, **kw: {'seen': (name, len(bases), sorted(kw))}\n"
             "class A(object, metaclass=meta, flag=1): pass\n"
             "r = A\n",
             "(('A', 1, ['flag']), ['flag'])"},
        Case{"PrepareOfTypeIsAnEmptyDict", "r = type.__prepare__('x', (), a=1)\n", "{}"},
        Case{"MetaclassMayBeAnyCallable",
             "def meta(name, bases, ns): return (name, bases, sorted(k for k in ns if k[0] != '_'))\n"
             "class A(int, metaclass=meta):\n    z = 1\n"
             "r = A\n",
             "('A', (<class 'int'>,), ['z'])"},
        Case{"LayoutConflict",
             "class C(int, str): pass\n", "!TypeError: multiple bases have instance lay-out conflict"},
        Case{"BoolIsNotAnAcceptableBase",
             "class C(bool): pass\n", "!TypeError: type 'bool' is not an acceptable base type"},
        Case{"ANonTypeBaseConflictsWithTheMetatype",
             "r = type('C', (1,), {})\n",
             "!TypeError: metaclass conflict: the metaclass of a derived class must be a (non-strict) "
             "subclass of the metaclasses of all its bases"},
        Case{"NewBecomesAStaticMethod",
             "class A:\n"
             "    def __new__(cls, *args): return ('made', cls.__name__, args)\n"
             "r = (type(A.__dict__['__new__']).__name__, A.__new__(A, 1))\n",
             "('staticmethod', ('made', 'A', (1,)))"}),
    case_name);

// __slots__: validation, mangling and sorting, and what instances then lack.
INSTANTIATE_TEST_SUITE_P(
    Slots, Programs,
    ::testing::Values(
        Case{"AStrIsOneSlot",
             "class A:\n    __slots__ = 'x'\n"
             "a = A()\na.x = 3\n"
             "r = (a.x, A.__dict__['x'].__name__, hasattr(a, '__dict__'))\n",
             "(3, 'x', False)"},
        Case{"PrivateNamesAreMangledAndSorted",
             "class C:\n    __slots__ = ('zeta', '__x', 'alpha')\n"
             "r = sorted(k for k in C.__dict__ if k in ('zeta', '_C__x', 'alpha', '__x'))\n",
             "['_C__x', 'alpha', 'zeta']"},
        Case{"AnUnsetSlotIsAnAttributeError",
             "class A:\n    __slots__ = ('x',)\nA().x\n",
             "!AttributeError: x"},
        Case{"NoDictMeansNoNewAttributes",
             "class A:\n    __slots__ = ()\nA().y = 1\n",
             "!AttributeError: 'A' object has no attribute 'y'"},
        Case{"NoDictGetter",
             "class A:\n    __slots__ = ('a',)\nclass B(A):\n    __slots__ = ('b',)\n"
             "b = B()\nb.a = 1\nb.b = 2\nr = (b.a, b.b, hasattr(b, '__dict__'), hasattr(b, '__weakref__'))\n",
             "(1, 2, False, False)"},
        Case{"DictAndWeakrefCanBeAskedFor",
             "class A:\n    __slots__ = ('__dict__', '__weakref__', 'v')\n"
             "a = A()\na.v = 1\na.w = 2\n"
             "r = (a.__dict__, a.__weakref__)\n",
             "({'w': 2}, None)"},
        Case{"NamesMustBeIdentifiers",
             "class A:\n    __slots__ = ('a b',)\n", "!TypeError: __slots__ must be identifiers"},
        Case{"ItemsMustBeStrs",
             "class A:\n    __slots__ = (1,)\n",
             "!TypeError: __slots__ items must be strings, not 'int'"},
        Case{"DictTwice",
             "class A: pass\nclass B(A):\n    __slots__ = ('__dict__',)\n",
             "!TypeError: __dict__ slot disallowed: we already got one"},
        Case{"WeakrefTwice",
             "class A:\n    __slots__ = ('__weakref__', '__weakref__')\n",
             "!TypeError: __weakref__ slot disallowed: either we already got one, or __itemsize__ != 0"},
        Case{"NonemptySlotsOnAVariableSizeBase",
             "class A(tuple):\n    __slots__ = ('x',)\n",
             "!TypeError: nonempty __slots__ not supported for subtype of 'tuple'"},
        Case{"AnotherBaseBringsTheDict",
             "class A:\n    __slots__ = ()\nclass B: pass\nclass C(A, B):\n    __slots__ = ()\n"
             "c = C()\nc.q = 1\nr = c.__dict__\n",
             "{'q': 1}"},
        Case{"SlotsFromAnIterable",
             "class A:\n    __slots__ = iter(['p', 'q'])\n"
             "a = A()\na.p = 1\na.q = 2\nr = (a.p, a.q)\n",
             "(1, 2)"}),
    case_name);

// The __dict__ and __weakref__ attributes of instances.
INSTANTIATE_TEST_SUITE_P(
    InstanceDict, Programs,
    ::testing::Values(
        Case{"AssigningADict",
             "class A: pass\na = A()\na.__dict__ = {'k': 9}\nr = a.k\n", "9"},
        Case{"AssigningANonDict",
             "class A: pass\nA().__dict__ = 1\n",
             "!TypeError: __dict__ must be set to a dictionary, not a 'int'"},
        Case{"DeletingTheDictStartsAFreshOne",
             "class A: pass\na = A()\na.x = 1\ndel a.__dict__\nr = a.__dict__\n", "{}"},
        Case{"NoDictOnSlotsOnly",
             "class A:\n    __slots__ = ()\nA().__dict__\n",
             "!AttributeError: 'A' object has no attribute '__dict__'"},
        Case{"IntSubclassKeepsItsDictInTheLastWord",
             "class I(int): pass\ni = I(7)\ni.tag = 'x'\n"
             "r = (i + 1, i.tag, I.__dictoffset__ < 0, I.__itemsize__ == int.__itemsize__)\n",
             "(8, 'x', True, True)"}),
    case_name);

// super in every form, with its errors.
INSTANTIATE_TEST_SUITE_P(
    Super, Programs,
    ::testing::Values(
        Case{"ZeroArgumentChain",
             "class A:\n    def f(self): return ['A']\n"
             "class B(A):\n    def f(self): return ['B'] + super().f()\n"
             "class C(A):\n    def f(self): return ['C'] + super().f()\n"
             "class D(B, C):\n    def f(self): return ['D'] + super().f()\n"
             "r = D().f()\n",
             "['D', 'B', 'C', 'A']"},
        Case{"TwoArgumentForm",
             "class A:\n    def f(self): return 'A'\n"
             "class B(A):\n    def f(self): return 'B' + super(B, self).f()\n"
             "r = B().f()\n",
             "'BA'"},
        Case{"ClassMethodThroughSuper",
             "class A:\n    @classmethod\n    def make(cls): return cls.__name__\n"
             "class B(A):\n    @classmethod\n    def make(cls): return 'B:' + super().make()\n"
             "r = B.make()\n",
             "'B:B'"},
        Case{"ClassLevelSuperLeavesFunctionsUnbound",
             "class A:\n    def f(self): return 'A.f'\n"
             "    @classmethod\n    def g(cls): return cls.__name__\n"
             "class B(A): pass\n"
             "s = super(B, B)\n"
             "r = (s.f(1), s.g())\n",
             "('A.f', 'B')"},
        Case{"ClassOfASuperIsSuper",
             "class A: pass\nclass B(A): pass\nr = super(B, B()).__class__ is super\n", "True"},
        Case{"Attributes",
             "class A: pass\nclass B(A): pass\nb = B()\ns = super(B, b)\n"
             "r = (s.__thisclass__ is B, s.__self__ is b, s.__self_class__ is B, super(B).__self__)\n",
             "(True, True, True, None)"},
        Case{"UnboundRepr",
             "class A: pass\nr = repr(super(A))\n", "\"<super: <class 'A'>, NULL>\""},
        Case{"BoundRepr",
             "class A: pass\nclass B(A): pass\nr = repr(super(B, B()))\n",
             "\"<super: <class 'B'>, <B object>>\""},
        Case{"UnboundSuperBindsThroughAnInstance",
             "class A:\n    def f(self): return 'A.f'\n"
             "class B(A): pass\n"
             "B.sup = super(B)\n"
             "r = B().sup.f()\n",
             "'A.f'"},
        Case{"NotAnInstance",
             "class A: pass\nsuper(A, 3)\n",
             "!TypeError: super(type, obj): obj must be an instance or subtype of type"},
        Case{"FirstArgumentDeleted",
             "class A:\n    def f(self):\n        del self\n        return super()\nA().f()\n",
             "!SystemError: super(): arg[0] deleted"},
        Case{"NoArguments",
             "class A:\n    def f():\n        return super()\nA.f()\n",
             "!SystemError: super(): no arguments"},
        Case{"NoClassCell",
             "def f(x):\n    return super()\nf(1)\n",
             "!SystemError: super(): __class__ cell not found"},
        Case{"NoKeywords",
             "super(int, x=1)\n", "!TypeError: super does not take keyword arguments"},
        Case{"FirstArgumentMustBeAType",
             "super(1)\n", "!TypeError: super() argument 1 must be type, not int"}),
    case_name);

// __class__ assignment, abstract classes, object's own methods.
INSTANTIATE_TEST_SUITE_P(
    Object, Programs,
    ::testing::Values(
        Case{"ClassAssignmentBetweenPlainClasses",
             "class A:\n    def who(self): return 'A'\nclass B:\n    def who(self): return 'B'\n"
             "a = A()\na.__class__ = B\nr = (a.who(), type(a) is B)\n",
             "('B', True)"},
        Case{"ClassAssignmentWithDifferentSlots",
             "class A:\n    __slots__ = ('x',)\nclass B:\n    __slots__ = ('y',)\nA().__class__ = B\n",
             "!TypeError: __class__ assignment: 'A' object layout differs from 'B'"},
        Case{"ClassAssignmentWithTheSameSlots",
             "class A:\n    __slots__ = ('x',)\nclass B:\n    __slots__ = ('x',)\n"
             "a = A()\na.__class__ = B\nr = type(a).__name__\n",
             "'B'"},
        Case{"ClassAssignmentOnlyForClasses",
             "class A: pass\nA().__class__ = int\n",
             "!TypeError: __class__ assignment: only for heap types"},
        Case{"ObjectTakesNoArguments",
             "object(1)\n", "!TypeError: object.__new__() takes no parameters"},
        Case{"AbstractClassIsRefused",
             "class A: pass\nA.__abstractmethods__ = frozenset(['b', 'a'])\nA()\n",
             "!TypeError: Can't instantiate abstract class A with abstract methods a, b"},
        Case{"ClearedAbstractMethodsAllowInstances",
             "class A: pass\nA.__abstractmethods__ = frozenset(['a'])\nA.__abstractmethods__ = ()\n"
             "r = type(A()).__name__\n",
             "'A'"},
        Case{"AbstractMethodsOfAPlainClass",
             "class A: pass\nA.__abstractmethods__\n", "!AttributeError: __abstractmethods__"},
        Case{"SizeOfAnObject", "r = object().__sizeof__() == object.__basicsize__\n", "True"},
        Case{"FormatOfAnObject",
             "class A: pass\na = A()\nr = a.__format__('') == str(a)\n", "True"},
        Case{"FormatSpecMustBeAStr",
             "object().__format__(1)\n", "!TypeError: __format__() argument 1 must be str, not int"},
        Case{"SubclassHook", "r = object.__subclasshook__(int)\n", "NotImplemented"},
        Case{"ReduceExUsesAnOverriddenReduce",
             "class A:\n    def __reduce__(self): return 'custom'\nr = A().__reduce_ex__(2)\n",
             "'custom'"},
        Case{"GetnewargsMustGiveATuple",
             "class A:\n    def __getnewargs__(self): return 1\nA().__reduce_ex__(2)\n",
             "!TypeError: __getnewargs__ should return a tuple, not 'int'"},
        Case{"InstanceAndSubclassChecks",
             "class A: pass\nclass B(A): pass\n"
             "r = (type.__instancecheck__(A, B()), type.__subclasscheck__(B, A), A.__subclasses__() == [B])\n",
             "(True, False, True)"}),
    case_name);

// The attributes of type itself.
INSTANTIATE_TEST_SUITE_P(
    TypeAttributes, Programs,
    ::testing::Values(
        Case{"NamesAndModulesOfStaticTypes",
             "r = (int.__name__, int.__module__, repr(int), object.__base__, bool.__base__ is int)\n",
             "('int', 'builtins', \"<class 'int'>\", None, True)"},
        Case{"RenamingAClass",
             "class A: pass\nA.__name__ = 'Z'\nr = (A.__name__, repr(A))\n", "('Z', \"<class 'm.Z'>\")"},
        Case{"RenamingAStaticType",
             "int.__name__ = 'x'\n", "!TypeError: can't set attributes of built-in/extension type 'int'"},
        Case{"NulInAName",
             "class A: pass\nA.__name__ = 'a\\x00b'\n", "!ValueError: __name__ must not contain null bytes"},
        Case{"SizesOfTheRoots",
             "r = (object.__basicsize__ < type.__basicsize__, type.__itemsize__ > 0, object.__flags__ > 0)\n",
             "(True, True, True)"},
        Case{"DictOfATypeIsReadOnlyFromItsClass",
             "class A:\n    q = 1\nr = A.__dict__['q']\n", "1"},
        Case{"TypeInitArguments",
             "type.__init__(int, 1, 2)\n", "!TypeError: type.__init__() takes 1 or 3 arguments"},
        Case{"ModuleAssignment",
             "class A: pass\nA.__module__ = 'elsewhere'\nr = repr(A)\n", "\"<class 'elsewhere.A'>\""}),
    case_name);

// Destroying instances: deep chains and weak references.
TEST(ClassInstances, ALongChainIsDestroyedWithoutDeepRecursion) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ready_types();
    // The loop makes 100000 nodes, each holding the one before it in next, and the first holding
    // None. Afterwards n and head both name the last node. n = None leaves head as the only
    // holder, so head = None frees that node, which drops the last reference to the one before,
    // and so on down the chain. Without n = None the chain would live until the globals go. Nested
    // native calls for all 100000 levels could exhaust the stack, which would end the process and
    // not just fail the comparison.
    EXPECT_EQ(run("class N:\n    pass\n"
                  "head = None\n"
                  "i = 0\n"
                  "while i < 100000:\n"
                  "    n = N()\n"
                  "    n.next = head\n"
                  "    head = n\n"
                  "    i += 1\n"
                  "n = None\n"
                  "head = None\n"
                  "r = 'done'\n"),
              "'done'");
    // Deallocation that nests too deeply puts objects on this list and destroys them later, from a
    // shallower level. Null means that the list was emptied and no node of the chain is still
    // waiting.
    EXPECT_EQ(_ZvTrash_delete_later, nullptr);
    // The depth counter must be back at its start: each step into a nested deallocation has to be
    // matched by a step out. A count left above zero would carry over into later deallocations in
    // the same process.
    EXPECT_EQ(_ZvTrash_delete_nesting, 0);
}

// Compares a class whose instances are no larger than a bare object with an ordinary class. An
// instance of A has neither a dict nor slots, so it has no attribute that could close a cycle; an
// instance of B has a dict, which can refer back to it.
TEST(ClassInstances, BareHeaderInstancesAreNotCollected) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ready_types();
    // 1 << 14 is 16384, the flag bit the test reads on both classes. For A the masked value itself
    // goes into r and must be 0. For B the program compares it: in the test programs & binds
    // tighter than !=, so the last item means (B.__flags__ & 16384) != 0 and gives True; with C++
    // precedence it would be B.__flags__ & 1. The first item checks that empty __slots__ add
    // nothing to the instance size.
    EXPECT_EQ(run("class A:\n    __slots__ = ()\nclass B: pass\n"
                  "r = (A.__basicsize__ == object.__basicsize__, A.__flags__ & (1 << 14), B.__flags__ & (1 << 14) != 0)\n"),
              "(True, 0, True)");
}

}  // namespace
