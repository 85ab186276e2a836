// Reference balance of the math module's allocating functions when any one of their
// allocations fails: fsum's partials leave the call's stack and grow on the raw
// allocator, factorial builds big products, log divides two logarithms. Nothing leaks,
// and a failed growth of the partials says so. The module is the one built in the tree,
// loaded with dlopen. Needs a ZV_TESTING build (live-object counts, allocation failure
// injection); others skip.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cmath>
#include <string>

#include "support/runtime.hpp"
#include "zelvan.h"

namespace {

ZvObject* math_module() {
    static ZvObject* module = [] {
        void* handle = dlopen(ZV_TEST_MATH_MODULE, RTLD_NOW);
        if (!handle) return static_cast<ZvObject*>(nullptr);
        auto init = reinterpret_cast<ZvObject* (*)()>(dlsym(handle, "ZvInit_math"));
        return init ? init() : nullptr;
    }();
    return module;
}

// math.<name>(*args), args a new tuple that is released; the result is returned.
ZvObject* call(const char* name, ZvObject* args) {
    ZvObject* r = nullptr;
    if (ZvObject* fn = ZvObject_GetAttrString(math_module(), name)) {
        if (args) r = ZvObject_Call(fn, args, nullptr);
        Zv_DECREF(fn);
    }
    Zv_XDECREF(args);
    return r;
}

// The text of the pending exception (cleared), or "" when there is none.
std::string take_error() {
    ZvObject *type, *value, *tb;
    ZvErr_Fetch(&type, &value, &tb);
    if (!type) return "";
    ZvErr_NormalizeException(&type, &value, &tb);
    std::string text = "?";
    if (ZvObject* s = value ? ZvObject_Str(value) : nullptr) {
        if (const char* c = _ZvUnicode_AsString(s)) text = c;
        Zv_DECREF(s);
    }
    ZvErr_Clear();
    Zv_XDECREF(type);
    Zv_XDECREF(value);
    Zv_XDECREF(tb);
    return text;
}

// The 39 powers of two 2**-1074, 2**-1020, ... 2**978: no two fit in one double, so each
// stays a partial of its own and fsum moves its partials off the stack.
ZvObject* spread_powers() {
    const int n = 39;
    ZvObject* list = ZvList_New(n);
    for (int i = 0; list && i < n; ++i) {
        ZvObject* f = ZvFloat_FromDouble(std::ldexp(1.0, 54 * i - 1074));
        if (!f || ZvList_SetItem(list, i, f) < 0) {
            Zv_DECREF(list);
            return nullptr;
        }
    }
    return list;
}

// Runs make() then math.<name> on its result with the nth allocation of the call failing,
// for n = 1, 2, ... until a call no longer reaches the nth allocation. Every run must
// release what it made; check sees each result (null after a failure, its text in error).
template <class Make, class Check>
void fail_each_allocation(const char* name, Make make, Check check) {
    // Warms what a call and a failed call fill once (caches, the shared empty str of an
    // error's text).
    for (Zv_ssize_t nth : {0, 1}) {
        ZvObject* args = make();
        _ZvMem_FailNthAllocation(nth);
        Zv_XDECREF(call(name, args));
        _ZvMem_FailNthAllocation(0);
        take_error();
    }
    for (Zv_ssize_t nth = 1; nth <= 1000; ++nth) {
        Zv_ssize_t before = _Zv_LiveObjects();
        ZvObject* args = make();
        ASSERT_NE(args, nullptr) << name;
        _ZvMem_FailNthAllocation(nth);
        ZvObject* r = call(name, args);
        bool fired = _ZvMem_PendingFailure() == 0;
        _ZvMem_FailNthAllocation(0);
        std::string error = r ? "" : take_error();
        check(r, error);
        Zv_XDECREF(r);
        EXPECT_EQ(_Zv_LiveObjects(), before) << name << " failing allocation " << nth;
        if (!fired) break;
    }
}

class MathBalance : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zvtest::exceptions_ready()) GTEST_SKIP() << "exception classes unavailable";
        bool testing_build = _ZvMem_FailNthAllocation(1) != 0;
        _ZvMem_FailNthAllocation(0);
        if (!testing_build) GTEST_SKIP() << "needs a ZV_TESTING build";
        ASSERT_NE(math_module(), nullptr) << dlerror();
    }
};

TEST_F(MathBalance, FsumPartialsGrowOrFailCleanly) {
    ZvObject* values = spread_powers();
    ASSERT_NE(values, nullptr);
    ZvObject* whole = call("fsum", ZvTuple_Pack(1, values));
    ASSERT_NE(whole, nullptr) << take_error();
    double want = ZvFloat_AS_DOUBLE(whole);
    Zv_DECREF(whole);
    bool partials_refused = false;
    fail_each_allocation("fsum", [&] { return ZvTuple_Pack(1, values); },
                         [&](ZvObject* r, const std::string& error) {
                             if (r) {
                                 EXPECT_EQ(ZvFloat_AS_DOUBLE(r), want);
                             }
                             if (error == "math.fsum partials") partials_refused = true;
                         });
    EXPECT_TRUE(partials_refused);
    Zv_DECREF(values);
}

TEST_F(MathBalance, FactorialAndLogLeakNothing) {
    ZvObject* one = ZvLong_FromLong(1);
    ZvObject* bits = ZvLong_FromLong(5000);
    ZvObject* big = ZvNumber_Lshift(one, bits);
    ASSERT_NE(big, nullptr);
    auto any = [](ZvObject*, const std::string&) {};
    fail_each_allocation("factorial", [] { return Zv_BuildValue("(i)", 300); }, any);
    fail_each_allocation("log", [&] { return Zv_BuildValue("(Oi)", big, 3); }, any);
    Zv_DECREF(big);
    Zv_DECREF(bits);
    Zv_DECREF(one);
}

}  // namespace
