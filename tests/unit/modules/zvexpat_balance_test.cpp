// Reference balance of the zvexpat parser: a parse whose handlers run in synthetic
// frames, with buffering, interning, a failing handler, and with any one of its
// allocations failing: nothing leaks and nothing crashes. The module is the one built in
// the tree, loaded with dlopen. Needs a ZV_TESTING build (live-object counts, allocation
// failure injection); others skip.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>

#include "support/runtime.hpp"
#include "zelvan.h"

namespace {

ZvObject* zvexpat_module() {
    static ZvObject* module = [] {
        void* handle = dlopen(ZV_TEST_ZVEXPAT_MODULE, RTLD_NOW);
        if (!handle) return static_cast<ZvObject*>(nullptr);
        auto init = reinterpret_cast<ZvObject* (*)()>(dlsym(handle, "ZvInit_zvexpat"));
        return init ? init() : nullptr;
    }();
    return module;
}

std::string take_error() {
    ZvObject *type, *value, *tb;
    ZvErr_Fetch(&type, &value, &tb);
    if (!type) return "";
    std::string text = reinterpret_cast<ZvTypeInstance*>(type)->tp_name;
    Zv_XDECREF(type);
    Zv_XDECREF(value);
    Zv_XDECREF(tb);
    return text;
}

const char kDoc[] =
    "<!DOCTYPE r [<!ATTLIST r a CDATA 'd'><!ENTITY e 'x'>]>"
    "<r xmlns:p='urn:p'><?pi data?><!--c--><p:b p:k='v'>t&e;<![CDATA[z]]></p:b>tail&e;</r>";

// One parse: a parser with namespace processing and buffering, slice as every handler
// (it takes one to three arguments of any kind), the document parsed in two blocks.
// fail_start makes the start-tag handler raise instead. Returns the parse result.
ZvObject* run_parse(bool fail_start) {
    ZvObject* create = ZvObject_GetAttrString(zvexpat_module(), "ParserCreate");
    if (!create) return nullptr;
    ZvObject* parser = ZvObject_CallFunction(create, "(zs)", nullptr, " ");
    Zv_DECREF(create);
    if (!parser) return nullptr;
    ZvObject* handler = reinterpret_cast<ZvObject*>(&ZvSlice_Type);
    ZvObject* failing = reinterpret_cast<ZvObject*>(&ZvFloat_Type);  // float(name, attrs) raises
    const char* names[] = {"StartElementHandler", "EndElementHandler", "CharacterDataHandler",
                           "CommentHandler", "ProcessingInstructionHandler",
                           "StartNamespaceDeclHandler", "EndNamespaceDeclHandler"};
    ZvObject* result = nullptr;
    bool ok = true;
    for (const char* name : names) {
        ZvObject* h = (fail_start && name == names[0]) ? failing : handler;
        if (ZvObject_SetAttrString(parser, name, h) < 0) ok = false;
    }
    if (ok && ZvObject_SetAttrString(parser, "buffer_text", Zv_True) < 0) ok = false;
    if (ok) {
        size_t half = sizeof(kDoc) / 2;
        ZvObject* r = ZvObject_CallMethod(parser, "Parse", "(s#i)", kDoc, static_cast<int>(half), 0);
        if (r) {
            Zv_DECREF(r);
            result = ZvObject_CallMethod(parser, "Parse", "(s#i)", kDoc + half,
                                         static_cast<int>(sizeof(kDoc) - 1 - half), 1);
        }
    }
    Zv_DECREF(parser);
    return result;
}

class ZvexpatBalance : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zvtest::exceptions_ready()) GTEST_SKIP() << "exception classes unavailable";
        bool testing_build = _ZvMem_FailNthAllocation(1) != 0;
        _ZvMem_FailNthAllocation(0);
        if (!testing_build) GTEST_SKIP() << "needs a ZV_TESTING build";
        ASSERT_NE(zvexpat_module(), nullptr) << dlerror() << take_error();
    }
};

TEST_F(ZvexpatBalance, ParsesAndFailuresLeakNothing) {
    for (bool fail_start : {false, true}) {
        // Warms what the first parse makes once: the synthetic code objects and the
        // globals of frames made outside any running frame.
        Zv_XDECREF(run_parse(fail_start));
        take_error();
        Zv_ssize_t before = _Zv_LiveObjects();
        ZvObject* r = run_parse(fail_start);
        std::string error = r ? "" : take_error();
        EXPECT_EQ(r != nullptr, !fail_start) << error;
        if (fail_start) {
            EXPECT_EQ(error, "TypeError");
        }
        Zv_XDECREF(r);
        EXPECT_EQ(_Zv_LiveObjects(), before) << (fail_start ? "failing handler" : "parse");
    }
}

TEST_F(ZvexpatBalance, EachFailedAllocationLeaksNothing) {
    Zv_XDECREF(run_parse(false));
    take_error();
    Zv_ssize_t refused = 0, nth = 1;
    for (; nth <= 5000; ++nth) {
        Zv_ssize_t before = _Zv_LiveObjects();
        _ZvMem_FailNthAllocation(nth);
        ZvObject* r = run_parse(false);
        bool fired = _ZvMem_PendingFailure() == 0;
        _ZvMem_FailNthAllocation(0);
        std::string error = r ? "" : take_error();
        if (!r) {
            refused++;
            EXPECT_EQ(error, "MemoryError") << "failing allocation " << nth;
        }
        Zv_XDECREF(r);
        EXPECT_EQ(_Zv_LiveObjects(), before) << "failing allocation " << nth;
        if (!fired) break;
    }
    // Most allocations of the parse were reached, each failure surfacing as MemoryError.
    EXPECT_GT(refused, 10) << "allocations reached: " << nth;
}

}  // namespace
