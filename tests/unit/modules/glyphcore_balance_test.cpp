// Reference balance of the _glyphcore engine on its success and error paths, and when any
// one of its allocations fails: no object is leaked and nothing crashes. The engine runs
// the fixture codecs of glyphcodec_probe; both libraries are the ones built in the tree,
// loaded with dlopen as the executable loads them. Needs a ZV_TESTING build (live-object
// counts, allocation failure injection); others skip.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <functional>
#include <vector>

#include "support/module_calls.hpp"
#include "support/runtime.hpp"
#include "zelvan.h"

namespace {

ZvObject* glyphcore() {
    static ZvObject* module = [] {
        ZvObject* m = zvtest::load_extension(ZV_TEST_GLYPHCORE_MODULE, "ZvInit__glyphcore");
        // The probe's getcodec imports _glyphcore by name.
        if (m) ZvDict_SetItemString(ZvImport_GetModuleDict(), "_glyphcore", m);
        return m;
    }();
    return module;
}

ZvObject* probe() {
    static ZvObject* module = zvtest::load_extension(ZV_TEST_GLYPHPROBE_MODULE, "ZvInit_glyphcodec_probe");
    return module;
}

void drop(ZvObject* o) {
    Zv_XDECREF(o);
    ZvErr_Clear();
}

ZvObject* codec(const char* name) { return zvtest::call_attr(probe(), "getcodec", "(s)", name); }

ZvObject* method(ZvObject* o, const char* name, const char* format, ...) {
    va_list va;
    va_start(va, format);
    ZvObject* r = zvtest::call_attr_va(o, name, format, va);
    va_end(va);
    return r;
}

// A subclass of one of the four base types with the named fixture codec, made once: a
// class lives in reference cycles, which the live-object counts would see.
ZvObject* make_subclass(const char* base, const char* codec_name) {
    ZvObject* c = codec(codec_name);
    ZvObject* b = ZvObject_GetAttrString(glyphcore(), base);
    ZvObject* cls = nullptr;
    if (c && b) cls = ZvObject_CallFunction(reinterpret_cast<ZvObject*>(&ZvType_Type), "s(O){sO}", "Sub", b, "codec", c);
    Zv_XDECREF(c);
    Zv_XDECREF(b);
    return cls;
}

// Units of a str: ASCII, a CJK character, an unencodable one, a surrogate pair.
const ZvCodeUnit kMixed[] = {'a', 0x4E01, 0x00E9, 0xD83D, 0xDE00, 'z'};

struct Operation {
    const char* name;
    std::function<void()> run;
};

std::vector<Operation> operations() {
    return {
        {"one-shot encode",
         [] {
             ZvObject* c = codec("twobyte");
             for (const char* errors : {"strict", "ignore", "replace", "probe.replace", "probe.nosuch"})
                 drop(method(c, "encode", "(u#s)", kMixed, Zv_ssize_t{6}, errors));
             drop(c);
         }},
        {"one-shot decode",
         [] {
             ZvObject* c = codec("twobyte");
             for (const char* errors : {"strict", "ignore", "replace", "probe.replace"})
                 drop(method(c, "decode", "(y#s)", "a\x81\x82\xff\x80\x01\xf6\x00\x81", Zv_ssize_t{9}, errors));
             drop(c);
         }},
        {"shifted and faulty codecs",
         [] {
             ZvObject* s = codec("shifted");
             drop(method(s, "encode", "(u#s)", kMixed, Zv_ssize_t{3}, "replace"));
             drop(method(s, "decode", "(y#)", "a\x0e\x30\x22\x0f\x0e\x30", Zv_ssize_t{7}));
             drop(s);
             ZvObject* f = codec("faulty");
             drop(method(f, "encode", "(s)", "aI"));
             drop(method(f, "decode", "(y)", "aT"));
             drop(f);
             drop(codec("failinit"));
         }},
        {"incremental encoder",
         [] {
             static ZvObject* cls = make_subclass("MultibyteIncrementalEncoder", "twobyte");
             ZvObject* e = cls ? ZvObject_CallFunction(cls, "(s)", "replace") : nullptr;
             drop(method(e, "encode", "(u#)", kMixed, Zv_ssize_t{4}));
             drop(method(e, "encode", "(u#i)", kMixed + 4, Zv_ssize_t{2}, 1));
             drop(method(e, "reset", nullptr));
             drop(e);
         }},
        {"incremental decoder",
         [] {
             static ZvObject* cls = make_subclass("MultibyteIncrementalDecoder", "twobyte");
             ZvObject* d = cls ? ZvObject_CallFunction(cls, nullptr) : nullptr;
             drop(method(d, "decode", "(y)", "a\x81"));
             drop(method(d, "decode", "(y#i)", "", Zv_ssize_t{0}, 1));  // incomplete: strict error
             drop(method(d, "decode", "(y)", "\x82\xff"));
             drop(method(d, "reset", nullptr));
             drop(d);
         }},
    };
}

class GlyphcoreBalance : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zvtest::exceptions_ready()) GTEST_SKIP() << "exception classes unavailable";
        bool testing_build = _ZvMem_FailNthAllocation(1) != 0;
        _ZvMem_FailNthAllocation(0);
        if (!testing_build) GTEST_SKIP() << "needs a ZV_TESTING build";
        ASSERT_NE(glyphcore(), nullptr) << dlerror();
        ASSERT_NE(probe(), nullptr) << dlerror();
        ZvObject* c = codec("twobyte");  // the probe reaches _glyphcore by import
        ASSERT_NE(c, nullptr);
        Zv_DECREF(c);
        // A registered handler that is the built-in replace, reached by name.
        ZvObject* replace = ZvCodec_LookupError("replace");
        ASSERT_NE(replace, nullptr);
        ZvCodec_RegisterError("probe.replace", replace);
        Zv_DECREF(replace);
    }
};

TEST_F(GlyphcoreBalance, EveryOperationReleasesWhatItMakes) {
    for (const Operation& op : operations()) {
        op.run();  // warms the shared objects and caches
        Zv_ssize_t before = _Zv_LiveObjects();
        for (int i = 0; i < 3; ++i) op.run();
        EXPECT_EQ(_Zv_LiveObjects(), before) << op.name;
        EXPECT_EQ(ZvErr_Occurred(), nullptr) << op.name;
    }
}

TEST_F(GlyphcoreBalance, AnyFailedAllocationLeaksNothing) {
    for (const Operation& op : operations()) {
        op.run();
        for (Zv_ssize_t nth = 1; nth <= 300; ++nth) {
            Zv_ssize_t before = _Zv_LiveObjects();
            _ZvMem_FailNthAllocation(nth);
            op.run();
            bool fired = _ZvMem_PendingFailure() == 0;
            _ZvMem_FailNthAllocation(0);
            EXPECT_EQ(_Zv_LiveObjects(), before) << op.name << " failing allocation " << nth;
            if (!fired) break;
        }
    }
}

}  // namespace
