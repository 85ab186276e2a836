// Descriptors of native definitions used from the language: method descriptors read and
// called through the class, read-only getsets, and the binding checks of class-method
// descriptors.
#include <string>

#include "types/class_scope.hpp"

using zv::Ref;
using zvtest::Scope;

namespace {

TEST(MethodDescriptors, ThroughTheClassAndBoundToAnInstance) {
    Scope s;
    EXPECT_EQ(s.eval("repr(list.append)"), "\"<method 'append' of 'list' objects>\"");
    ASSERT_EQ(s.run("x = []\nm = x.append\nm(5)\n"), "");
    EXPECT_EQ(s.eval("(m.__self__ is x, x)"), "(True, [5])");
    EXPECT_EQ(s.run("list.append(x, 6)"), "");
    EXPECT_EQ(s.eval("x"), "[5, 6]");
    EXPECT_EQ(s.run("list.append((), 1)"),
              "TypeError: descriptor 'append' requires a 'list' object but received a 'tuple'");
    EXPECT_EQ(s.run("list.append()"),
              "TypeError: descriptor 'append' of 'list' object needs an argument");
}

TEST(GetSetDescriptors, WithoutASetterAssignmentAndDeletionAreRefused) {
    Scope s;
    ASSERT_EQ(s.run("w = [].__add__\n"), "");
    EXPECT_EQ(s.eval("w.__name__"), "'__add__'");
    EXPECT_EQ(s.run("w.__name__ = 'x'"),
              "AttributeError: attribute '__name__' of 'method-wrapper' objects is not writable");
    EXPECT_EQ(s.run("del w.__name__"),
              "AttributeError: attribute '__name__' of 'method-wrapper' objects is not writable");
}

// A native attribute setter applied to an object whose first native type has its own.
TEST(SlotWrapperCalls, SetattrOfObjectRefusedOnAType) {
    Scope s;
    EXPECT_EQ(s.run("object.__setattr__(int, 'x', 1)"),
              "TypeError: can't apply this __setattr__ to type object");
    EXPECT_EQ(s.run("object.__delattr__(int, 'x')"),
              "TypeError: can't apply this __delattr__ to type object");
    // The same setter on an object that uses it goes through.
    EXPECT_EQ(s.run("object.__setattr__(1, 'x', 2)"),
              "AttributeError: 'int' object has no attribute 'x'");
}

// The class-method descriptor of dict.fromkeys, bound by hand the way attribute lookup does.
TEST(ClassMethodDescriptors, BindingNeedsATypeThatDerivesFromTheOwner) {
    Scope s;
    ZvObject* descr = ZvDict_GetItemString(ZvDict_Type.tp_dict, "fromkeys");
    ASSERT_TRUE(descr);
    ASSERT_EQ(Zv_TYPE(descr), &ZvClassMethodDescr_Type);
    ZvTernaryFn get = Zv_TYPE(descr)->tp_get;
    Ref one = Ref::steal(ZvLong_FromLong(1));
    struct Case {
        ZvObject* obj;
        ZvObject* type;
        const char* error;
    } cases[] = {
        {nullptr, nullptr, "descriptor 'fromkeys' for type 'dict' needs either an object or a type"},
        {nullptr, one.get(), "descriptor 'fromkeys' for type 'dict' needs a type, not a 'int' as arg 2"},
        {nullptr, reinterpret_cast<ZvObject*>(&ZvLong_Type),
         "descriptor 'fromkeys' for type 'dict' doesn't apply to type 'int'"},
        {one.get(), nullptr, "descriptor 'fromkeys' for type 'dict' doesn't apply to type 'int'"},
    };
    for (const Case& c : cases) {
        Ref bound = Ref::steal(get(descr, c.obj, c.type));
        EXPECT_FALSE(bound);
        EXPECT_EQ(zvtest::take_error(), c.error);
    }
    // An instance alone binds to its type; the result is a builtin method of the class.
    Ref d = Ref::steal(ZvDict_New());
    Ref bound = Ref::steal(get(descr, d.get(), nullptr));
    ASSERT_TRUE(bound) << zvtest::take_error();
    s.set("f", bound.get());
    EXPECT_EQ(s.eval("(f.__self__ is dict, f('ab'))"), "(True, {'a': None, 'b': None})");
}

}  // namespace
