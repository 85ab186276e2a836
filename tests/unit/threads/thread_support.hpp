// Helpers of the thread tests: code compiled from source and run in a given globals
// dict, and native threads that enter the interpreter.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>

#include "compiler/compile_support.hpp"
#include "ref.hpp"
#include "support/runtime.hpp"
#include "zelvan.h"
#include "zv_thread.h"

namespace threadtest {

// The code object of src (module level); fails the test when it does not compile.
inline zv::Ref code_of(const char* src) {
    std::string err;
    zv::Ref code = zvtest::compile_src(src, &err);
    EXPECT_TRUE(code) << err;
    return code;
}

// Runs code in globals; "" or the error ("!Class: message", cleared).
inline std::string run_in(ZvObject* code, ZvObject* globals) {
    ZvObject* r = ZvEval_EvalCode(reinterpret_cast<ZvCodeInstance*>(code), globals, globals);
    if (r) {
        Zv_DECREF(r);
        return "";
    }
    return zvtest::outcome(nullptr);
}

// A dict of name -> object (new references are taken).
inline zv::Ref dict_of(std::initializer_list<std::pair<const char*, ZvObject*>> items) {
    zv::Ref d = zv::Ref::steal(ZvDict_New());
    for (auto& [k, v] : items) ZvDict_SetItemString(d.get(), k, v);
    return d;
}

inline long as_long(ZvObject* v) { return v ? ZvLong_AsLong(v) : -999; }

// Starts body on a new native thread; wait() releases the global lock (when the caller
// holds it) until the thread has finished.
class Thread {
public:
    template <class F>
    explicit Thread(F* body) : run_(&trampoline<F>), body_(body) {
        id_ = ZvThread_start_new_thread(&start, this);
        EXPECT_NE(id_, -1);
    }
    void wait() {
        ZvThreadState* saved = _ZvThreadState_Current ? ZvEval_SaveThread() : nullptr;
        while (!done_.load()) usleep(200);
        if (saved) ZvEval_RestoreThread(saved);
    }
    long id() const { return id_; }

private:
    template <class F>
    static void trampoline(void* body) { (*static_cast<F*>(body))(); }
    static void start(void* p) {
        auto* t = static_cast<Thread*>(p);
        t->run_(t->body_);
        t->done_.store(true);
    }
    void (*run_)(void*);
    void* body_;
    long id_ = -1;
    std::atomic<bool> done_{false};
};

inline int thread_count(ZvInterpreterState* interp) {
    int n = 0;
    for (ZvThreadState* t = ZvInterpreterState_ThreadHead(interp); t; t = ZvThreadState_Next(t)) n++;
    return n;
}

}  // namespace threadtest
