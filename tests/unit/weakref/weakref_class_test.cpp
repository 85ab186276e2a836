// Weak references to instances of classes written as class statements: sharing and list
// order with subclasses of ref, proxies forwarding to special methods, death of the
// referent, run as programs with the _weakref module bound to `w`.
#include <gtest/gtest.h>

#include <string>

#include "compiler/compile_support.hpp"
#include "ref.hpp"
#include "support/runtime.hpp"
#include "types/type_fixture.hpp"
#include "zelvan.h"

// Compiles and runs short programs that use weak references, and compares the repr of their global
// `r` with an expected string. run() turns every failure into text starting with "!", so a program
// that should raise is checked in the same way as one that returns a value. The Case rows reach it
// through the parameterized WeakrefClasses test. Globals are new for each program, while the
// builtins dict is built once and shared.
extern "C" ZvObject* ZvInit__weakref(void);

using zv::Ref;

namespace {

ZvObject* builtins_dict() {
    // The initializer runs on the first call only, and later calls get the same pointer, even if
    // it is null because the set-up failed. The exception classes are put in by hand so that
    // programs can name them, as in `except TypeError`.
    static ZvObject* dict = [] {
        ZvObject* mod = _ZvBuiltin_Init();
        ZvObject* d = mod ? ZvModule_GetDict(mod) : nullptr;
        if (d) {
            ZvDict_SetItemString(d, "ReferenceError", ZvExc_ReferenceError);
            ZvDict_SetItemString(d, "TypeError", ZvExc_TypeError);
        }
        return d;
    }();
    return dict;
}

// Runs src with `w` bound to the _weakref module; the repr of r, or "!Class: message".
std::string run(const std::string& src) {
    std::string error;
    Ref code = zvtest::compile_src(src, &error);
    if (!code) return "!compile: " + error;
    Ref globals = Ref::steal(ZvDict_New());
    Ref name = Ref::steal(ZvUnicode_FromString("m"));
    Ref module = Ref::steal(ZvInit__weakref());
    // The checks run from left to right and stop at the first failure, so no null pointer reaches
    // the dict calls after them.
    if (!globals || !name || !module || !builtins_dict() ||
        ZvDict_SetItemString(globals.get(), "__builtins__", builtins_dict()) < 0 ||
        ZvDict_SetItemString(globals.get(), "__name__", name.get()) < 0 ||
        ZvDict_SetItemString(globals.get(), "w", module.get()) < 0)
        return "!setup: " + zvtest::take_error();
    // The same dict serves as globals and locals, so what a program assigns at its top level, `r`
    // included, can be looked up there afterwards.
    Ref result = Ref::steal(
        ZvEval_EvalCode(reinterpret_cast<ZvCodeInstance*>(code.get()), globals.get(), globals.get()));
    if (!result) {
        ZvObject* type = nullptr;
        std::string text = zvtest::take_error(&type);
        // Gives for example "!ReferenceError: weakly-referenced object no longer exists", the form
        // that the rows expect.
        return std::string("!") + (type ? zvtest::as_type(type)->tp_name : "?") + ": " + text;
    }
    ZvObject* r = ZvDict_GetItemString(globals.get(), "r");
    if (!r) return "<no r>";
    Ref text = Ref::steal(ZvObject_Repr(r));
    if (!text) return "!repr " + zvtest::take_error();
    return zvtest::text_of(text.get());
}

// The name becomes part of the test's name, so it has to be unique and made of letters and digits
// only.
struct Case {
    const char* name;
    const char* src;
    const char* expected;
};

class WeakrefClasses : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        ZVTEST_REQUIRE_EXCEPTIONS();
        zvtest::ready_core_types();
        // Without __build_class__ a class statement cannot run, so the programs are skipped
        // instead of reported as failures.
        if (!builtins_dict() || !ZvDict_GetItemString(builtins_dict(), "__build_class__"))
            GTEST_SKIP() << "class statements do not run yet";
    }
};

TEST_P(WeakrefClasses, Run) {
    const Case& c = GetParam();
    EXPECT_EQ(run(c.src), c.expected) << c.src;
    // An error left pending fails the program that caused it and is then cleared before the next
    // one runs.
    EXPECT_FALSE(ZvErr_Occurred());
    ZvErr_Clear();
}

std::string case_name(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

// In the first program plain references to one object are shared, but those of a subclass are not,
// and the list is [basic, r2, r1]: the plain one first, then the newest subclass instance. In the
// callback program ref() is already None when the callback runs. In the hash program the first
// attempt fails and leaves nothing stored, so hash(x) gives 5 once the class has a __hash__. In
// the last one, equality is decided by the referents' __eq__, though a and b are different
// objects.
INSTANTIATE_TEST_SUITE_P(
    Programs, WeakrefClasses,
    ::testing::Values(
        Case{"SubclassOfRefNeverShares",
             "class A: pass\n"
             "class R(w.ref): pass\n"
             "o = A()\n"
             "basic = w.ref(o)\n"
             "r1 = R(o)\n"
             "r2 = R(o)\n"
             "refs = w.getweakrefs(o)\n"
             "r = (r1 is r2, w.ref(o) is basic, refs[0] is basic, refs[1] is r2, refs[2] is r1,\n"
             "     w.getweakrefcount(o), r1() is o)\n",
             "(False, True, True, True, True, 3, True)"},
        Case{"DeadReferenceCallsBackAndCallsNone",
             "class A: pass\n"
             "seen = []\n"
             "o = A()\n"
             "x = w.ref(o, lambda ref: seen.append(ref() is None))\n"
             "del o\n"
             "r = (seen, x(), repr(x).endswith('; dead>'))\n",
             "([True], None, True)"},
        Case{"ProxyForwardsToSpecialMethods",
             "class A:\n"
             "    k = 7\n"
             "    def __add__(self, o): return ('add', o)\n"
             "    def __radd__(self, o): return ('radd', o)\n"
             "    def __len__(self): return 4\n"
             "    def __bytes__(self): return b'raw'\n"
             "o = A()\n"
             "p = w.proxy(o)\n"
             "r = (p + 3, 3 + p, len(p), p.k, bytes(p), type(p).__name__)\n",
             "(('add', 3), ('radd', 3), 4, 7, b'raw', 'weakproxy')"},
        Case{"DeadProxyRaisesReferenceError",
             "class A:\n"
             "    def __len__(self): return 4\n"
             "o = A()\n"
             "p = w.proxy(o)\n"
             "del o\n"
             "r = len(p)\n",
             "!ReferenceError: weakly-referenced object no longer exists"},
        Case{"ProxyOfACallableInstance",
             "class F:\n"
             "    def __call__(self, *a): return len(a)\n"
             "o = F()\n"
             "p = w.proxy(o)\n"
             "r = (p(1, 2), type(p).__name__, hasattr(p, '__bytes__'))\n",
             "(2, 'weakcallableproxy', False)"},
        Case{"HashOfAnUnhashableReferentIsNotCached",
             "class A:\n"
             "    __hash__ = None\n"
             "o = A()\n"
             "x = w.ref(o)\n"
             "def attempt():\n"
             "    try:\n"
             "        hash(x)\n"
             "    except TypeError as e:\n"
             "        return str(e)\n"
             "first = attempt()\n"
             "A.__hash__ = lambda self: 5\n"
             "r = (first, hash(x), hash(x))\n",
             "(\"unhashable type: 'A'\", 5, 5)"},
        Case{"LiveReferencesCompareTheirReferents",
             "class A:\n"
             "    def __eq__(self, o): return True\n"
             "    __hash__ = object.__hash__\n"
             "a, b = A(), A()\n"
             "r = (w.ref(a) == w.ref(b), w.ref(a) != w.ref(b))\n",
             "(True, False)"}),
    case_name);

}  // namespace
