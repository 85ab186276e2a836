// Reference balance of the zlib module on its success and error paths, and when any one
// of its allocations fails: no object is leaked and nothing crashes. The module is the
// one built in the tree, loaded with dlopen as the executable loads it. Needs a
// ZV_TESTING build (live-object counts, allocation failure injection); others skip.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>
#include <string>
#include <vector>

#include "support/module_calls.hpp"
#include "support/runtime.hpp"
#include "zelvan.h"

namespace {

// Loaded once and kept for the whole run. SetUp triggers the load before any failure is armed.
ZvObject* zlib_module() {
    static ZvObject* module = zvtest::load_extension(ZV_TEST_ZLIB_MODULE, "ZvInit_zlib");
    return module;
}

// Takes null as well as an object, and clears the pending error, so a step that fails does not
// disturb the one after it. The check that no error is left after an operation relies on this.
void drop(ZvObject* o) {
    Zv_XDECREF(o);
    ZvErr_Clear();
}

// Calls zlib.<name>(*args) built from a value format; the result is released.
ZvObject* call(const char* name, const char* format, ...) {
    va_list va;
    va_start(va, format);
    ZvObject* r = zvtest::call_attr_va(zlib_module(), name, format, va);
    va_end(va);
    return r;
}

// When an injected failure stops the creation of a stream, o is null here and goes on to
// call_attr_va as it is.
ZvObject* method(ZvObject* o, const char* name, const char* format, ...) {
    va_list va;
    va_start(va, format);
    ZvObject* r = zvtest::call_attr_va(o, name, format, va);
    va_end(va);
    return r;
}

const std::string& sample() {
    static const std::string s = [] {
        std::string t;
        // The 3000 lines come to 49890 bytes: 13 fixed characters per line and 10890 digits in
        // all.
        for (int i = 0; i < 3000; i++) t += "sample line " + std::to_string(i) + "\n";
        return t;
    }();
    return s;
}

const std::string& compressed() {
    static const std::string c = [] {
        std::string out;
        ZvObject* b = call("compress", "(y#)", sample().data(), static_cast<Zv_ssize_t>(sample().size()));
        // The bytes are copied into a std::string and the object is dropped, so the cached data
        // adds nothing to the live-object count. If compression fails the string stays empty,
        // which SetUp checks.
        if (b) out.assign(ZvBytes_AS_STRING(b), static_cast<size_t>(ZvBytes_GET_SIZE(b)));
        drop(b);
        return out;
    }();
    return c;
}

#define DATA sample().data(), static_cast<Zv_ssize_t>(sample().size())
#define PACKED compressed().data(), static_cast<Zv_ssize_t>(compressed().size())

struct Operation {
    const char* name;
    std::function<void()> run;
};

// An operation here may be a chain of calls whose results are dropped one by one, so it reports no
// success or failure of its own.
std::vector<Operation> operations() {
    return {
        {"compress", [] { drop(call("compress", "(y#i)", DATA, 6)); }},
        {"compress bad level", [] { drop(call("compress", "(y#i)", DATA, 42)); }},
        {"decompress small buffer", [] { drop(call("decompress", "(y#in)", PACKED, 15, Zv_ssize_t{1})); }},
        {"decompress truncated", [] { drop(call("decompress", "(y#)", compressed().data(), Zv_ssize_t{40})); }},
        {"checksums",
         [] {
             drop(call("crc32", "(y#I)", DATA, 7u));
             drop(call("adler32", "(y#)", DATA));
         }},
        {"compressor stream",
         [] {
             ZvObject* c = call("compressobj", "(i)", 9);
             drop(method(c, "compress", "(y#)", DATA));
             drop(method(c, "flush", "(i)", 2));
             ZvObject* copy = method(c, "copy", nullptr);
             // Finishing the copy makes the next line an attempt to copy a spent stream, while c
             // is still to be flushed.
             drop(method(copy, "flush", nullptr));
             drop(method(copy, "copy", nullptr));  // spent: ValueError
             drop(copy);
             drop(method(c, "flush", nullptr));
             drop(c);
         }},
        {"decompressor stream",
         [] {
             ZvObject* d = call("decompressobj", "()");
             // The limit of 100 stops far short of the 49890 bytes of output, so the copy below is
             // taken from a stream in mid-course.
             drop(method(d, "decompress", "(y#i)", PACKED, 100));
             ZvObject* copy = method(d, "copy", nullptr);
             // The garbage goes to the copy, so that d can carry on from its own state.
             drop(method(copy, "decompress", "(y#)", "garbage", Zv_ssize_t{7}));
             drop(copy);
             drop(method(d, "flush", "(i)", 5));
             drop(method(d, "decompress", "(y#i)", "x", Zv_ssize_t{1}, -1));
             drop(d);
         }},
        {"bad options", [] { drop(call("decompressobj", "(i)", 3)); }},
    };
}

class ZlibBalance : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zvtest::exceptions_ready()) GTEST_SKIP() << "exception classes unavailable";
        // Nonzero means that failure injection is built in. The next line disarms it before
        // anything else allocates.
        bool testing_build = _ZvMem_FailNthAllocation(1) != 0;
        _ZvMem_FailNthAllocation(0);
        if (!testing_build) GTEST_SKIP() << "needs a ZV_TESTING build";
        ASSERT_NE(zlib_module(), nullptr) << dlerror();
        // Besides checking the data, this builds it now. Otherwise the first operation to use it
        // could do so with a failure armed and cache an empty string.
        ASSERT_FALSE(compressed().empty());
    }
};

TEST_F(ZlibBalance, EveryOperationReleasesWhatItMakes) {
    for (const Operation& op : operations()) {
        op.run();  // warms the shared objects and caches
        Zv_ssize_t before = _Zv_LiveObjects();
        for (int i = 0; i < 3; ++i) op.run();
        EXPECT_EQ(_Zv_LiveObjects(), before) << op.name;
        // Each call's error is cleared by drop, so one that is still pending here was left behind
        // outside those calls.
        EXPECT_EQ(ZvErr_Occurred(), nullptr) << op.name;
    }
}

TEST_F(ZlibBalance, AnyFailedAllocationLeaksNothing) {
    for (const Operation& op : operations()) {
        op.run();
        // Moves the failure one allocation further each time and ends with the first run that does
        // not reach it, or at 200.
        for (Zv_ssize_t nth = 1; nth <= 200; ++nth) {
            Zv_ssize_t before = _Zv_LiveObjects();
            _ZvMem_FailNthAllocation(nth);
            op.run();
            // Has to be read before the disarming call, which resets the pending count.
            bool fired = _ZvMem_PendingFailure() == 0;
            _ZvMem_FailNthAllocation(0);
            // Only the count is compared: the operation has already cleared its errors, so their
            // kind can no longer be seen.
            EXPECT_EQ(_Zv_LiveObjects(), before) << op.name << " failing allocation " << nth;
            if (!fired) break;
        }
    }
}

}  // namespace
