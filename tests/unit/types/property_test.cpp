// property and the read-only dict proxy, used from the language.
#include <string>

#include "types/class_scope.hpp"

using zv::Ref;
using zvtest::Scope;

namespace {

// A class C whose attribute x is the property made by the expression; instances c.
ZvTypeInstance* with_property(Scope& s, const std::string& expr) {
    // The getter returns the class name of its self, and put and drop write to the log, so a test
    // can tell that a function ran and with what. They are defined before C because its body names
    // them in expr.
    std::string err = s.run("def get(self): 'the getter'; return ('got', self.__class__.__name__)\n"
                            "def put(self, v): log.append(('put', v))\n"
                            "def drop(self): log.append('drop')\n");
    EXPECT_EQ(err, "");
    // A class that could not be made comes back as null without an instance c, so callers assert
    // on the result before using c.
    ZvTypeInstance* c = s.define("C", "x = " + expr + "\n");
    if (c) s.instance(c, "c");
    return c;
}

TEST(Property, ReadAssignAndDeleteCallTheFunctions) {
    Scope s;
    ASSERT_TRUE(with_property(s, "property(get, put, drop)"));
    // 'C' in the result shows that the getter received the instance, not the property or the
    // class.
    EXPECT_EQ(s.eval("c.x"), "('got', 'C')");
    EXPECT_EQ(s.run("c.x = 4\ndel c.x\n"), "");
    EXPECT_EQ(s.log(), "[('put', 4), 'drop']");
    // Through the class: the property itself.
    EXPECT_EQ(s.eval("type(C.x).__name__"), "'property'");
    EXPECT_EQ(s.eval("(C.x.fget is get, C.x.fset is put, C.x.fdel is drop)"), "(True, True, True)");
}

// One property that lacks a function: expr builds it, action is the statement run against c, and
// error is the full text expected from the run.
struct MissingCase {
    const char* expr;
    const char* action;
    const char* error;
};

class PropertyMissing : public ::testing::TestWithParam<MissingCase> {};

TEST_P(PropertyMissing, AbsentFunctionsRefuse) {
    Scope s;
    ASSERT_TRUE(with_property(s, GetParam().expr));
    EXPECT_EQ(s.run(GetParam().action), GetParam().error);
}

// Each action needs exactly the function its property lacks. The last case passes None for all
// three, which must count as absent just as leaving them out does.
INSTANTIATE_TEST_SUITE_P(
    Property, PropertyMissing,
    ::testing::Values(MissingCase{"property()", "c.x", "AttributeError: unreadable attribute"},
                      MissingCase{"property(get)", "c.x = 1", "AttributeError: can't set attribute"},
                      MissingCase{"property(get, put)", "del c.x",
                                  "AttributeError: can't delete attribute"},
                      MissingCase{"property(None, None, None)", "c.x",
                                  "AttributeError: unreadable attribute"}));

TEST(Property, DocComesFromTheGetterUnlessGiven) {
    Scope s;
    ASSERT_TRUE(with_property(s, "property(get)"));
    EXPECT_EQ(s.eval("C.x.__doc__"), "'the getter'");
    EXPECT_EQ(s.eval("property(get, doc='own').__doc__"), "'own'");
    // put has no docstring of its own, so there is nothing to take over and the result is None.
    EXPECT_EQ(s.eval("property(put).__doc__"), "None");
    EXPECT_EQ(s.eval("property(fget=get, fdel=drop).fdel is drop"), "True");
    // Integers are no usable accessors, yet the error is about the count of five.
    EXPECT_EQ(s.eval("property(1, 2, 3, 4, 5)"),
              "TypeError: property() takes at most 4 arguments (5 given)");
}

TEST(Property, CopiesReplaceOneFunctionAndRefetchTheGetterDoc) {
    Scope s;
    ASSERT_TRUE(with_property(s, "property(get)"));
    // Each call returns a new property, so the chain C.x, p, q, r can be checked link by link.
    // Passing None in r = q.setter(None) replaces nothing: r keeps put from q.
    ASSERT_EQ(s.run("def get2(self): 'second getter'; return 2\n"
                    "p = C.x.setter(put)\n"
                    "q = p.getter(get2)\n"
                    "r = q.setter(None)\n"
                    "e = property(get, None, None, 'explicit').getter(get2)\n"),
              "");
    EXPECT_EQ(s.eval("(p is C.x, p.fget is get, p.fset is put, p.__doc__)"),
              "(False, True, True, 'the getter')");
    // The doc of p came from its getter, so exchanging the getter fetches it again. In e below the
    // doc was given explicitly and survives the same exchange.
    EXPECT_EQ(s.eval("(q.fget is get2, q.fset is put, q.__doc__)"), "(True, True, 'second getter')");
    EXPECT_EQ(s.eval("(r.fget is get2, r.fset is put)"), "(True, True)");
    EXPECT_EQ(s.eval("e.__doc__"), "'explicit'");
    EXPECT_EQ(s.eval("C.x.deleter(drop).fdel is drop"), "True");
}

// Looking up the getter's __doc__ may fail: an Exception is dropped, anything else fails.
TEST(Property, FailingDocLookupOfTheGetter) {
    Scope s;
    // kind is looked up when the method runs, so rebinding the global switches the exception
    // without making a new class. Names other than __doc__ give 0.
    ASSERT_TRUE(s.define("G", "def __getattribute__(self, n):\n"
                              "    if n == '__doc__': raise kind('doc')\n"
                              "    return 0\n"));
    s.instance(reinterpret_cast<ZvTypeInstance*>(s.get("G")), "g");
    EXPECT_EQ(s.run("kind = ValueError\np = property(g)\n"), "");
    EXPECT_EQ(s.eval("p.__doc__"), "None");
    // KeyboardInterrupt does not derive from Exception, so making the property fails instead of
    // leaving the doc as None.
    EXPECT_EQ(s.run("kind = KeyboardInterrupt\np = property(g)\n"), "KeyboardInterrupt: doc");
}

TEST(DictProxy, ReadsThroughToTheMappingAndRefusesChanges) {
    Scope s;
    ASSERT_EQ(s.run("d = {'a': 1, 'b': 2}\n"), "");
    // The new reference goes to the Ref, which releases it at the end of the test; set only makes
    // the proxy reachable as p.
    Ref proxy = Ref::steal(ZvDictProxy_New(s.get("d")));
    ASSERT_TRUE(proxy);
    s.set("p", proxy.get());
    EXPECT_EQ(s.eval("(len(p), p['a'], 'b' in p, 'z' in p, sorted(p))"),
              "(2, 1, True, False, ['a', 'b'])");
    EXPECT_EQ(s.eval("(p.get('a'), p.get('z'), p.get('z', 0))"), "(1, None, 0)");
    EXPECT_EQ(s.eval("(sorted(p.keys()), sorted(p.values()), sorted(p.items()))"),
              "(['a', 'b'], [1, 2], [('a', 1), ('b', 2)])");
    EXPECT_EQ(s.eval("(p == d, p != d, str(p) == str(d))"), "(True, False, True)");
    // The copy has equal contents but is a separate dict, so it gives no way to change d through
    // the proxy.
    EXPECT_EQ(s.eval("(p.copy() == d, p.copy() is d)"), "(True, False)");
    EXPECT_EQ(s.run("p['c'] = 3"),
              "TypeError: 'dict_proxy' object does not support item assignment");
    EXPECT_EQ(s.eval("p['z']"), "KeyError: 'z'");
    // Changes of the mapping show through.
    EXPECT_EQ(s.run("d['c'] = 3"), "");
    // d started with two entries and gained 'c' after the proxy was made, so 3 proves that the
    // proxy refers to d and holds no snapshot.
    EXPECT_EQ(s.eval("len(p)"), "3");
}

TEST(DictProxy, MembershipOverAMappingThatIsNotADict) {
    Scope s;
    // M has __contains__ and no items or length, so the answers can only come from the mapping's
    // own membership test, not from dict functions.
    ZvTypeInstance* m = s.define("M", "def __contains__(self, k): return k == 'yes'\n");
    ASSERT_TRUE(m);
    ZvObject* mapping = s.instance(m, "m");
    Ref proxy = Ref::steal(ZvDictProxy_New(mapping));
    s.set("p", proxy.get());
    EXPECT_EQ(s.eval("('yes' in p, 'no' in p)"), "(True, False)");
}

}  // namespace
