// The shared runtime of the unit tests, until the real run time exists.
//
// tests/unit/main.cpp starts it once, before any test runs: one interpreter state and
// one current thread state (so the error indicator works), the str core, and the
// exception classes with their two pre-allocated instances. A test only includes this
// header and uses what it needs:
//
//   zvtest::require_exceptions();        // skips the test while the classes cannot be
//                                        // made yet (their containers have not landed)
//   zvtest::StderrCapture cap;           // everything written to C stderr (fd 2) from
//   ...                                  // here on is kept instead of shown;
//   EXPECT_EQ(cap.text(), "...");        // text() stops capturing and returns it
//
//   std::string msg;                     // runs the body; true when it ended in
//   EXPECT_TRUE(zvtest::ends_fatally([] { Zv_FatalError("x"); }, &msg));  // Zv_FatalError
//
//   zvtest::ErrorGuard g;                // fails the test if an error is left set at
//                                        // the end of the scope, and clears it
//
// The thread state is zvtest::thread_state(); tests that set handled_value or
// recursion_level there restore them before they end.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zelvan.h"

namespace zvtest {

// Starts the runtime; idempotent. Called from main().
void start_runtime();

ZvThreadState* thread_state();

// The sys module made at start-up (its dict is the interpreter.s sys_dict), or null.
ZvObject* sys_module();

// True when the exception classes and their instances could be made at start-up.
bool exceptions_ready();

// Skips the calling test when the exception classes are not available.
#define ZVTEST_REQUIRE_EXCEPTIONS()                                                     \
    do {                                                                                \
        if (!::zvtest::exceptions_ready()) GTEST_SKIP() << "exception classes unavailable"; \
    } while (0)

// Redirects file descriptor 2 into a temporary file for its lifetime.
class StderrCapture {
public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Stops capturing (once) and returns everything written meanwhile.
    std::string text();

private:
    int saved_fd_ = -1;
    FILE* file_ = nullptr;
    std::string text_;
};

// Runs body with the fatal-error hook installed; returns true when Zv_FatalError was
// called (its message in *message), false when body returned normally. The hook leaves
// body with longjmp, so body must not own objects with destructors that matter.
bool ends_fatally(const std::function<void()>& body, std::string* message = nullptr);

// Fails the test when an error is still set as the scope ends.
struct ErrorGuard {
    ~ErrorGuard();
};

// The UTF-8 text of a str (borrowed); "<not a str>" otherwise.
std::string text_of(ZvObject* s);

// The text of a result (released), or "!Class: message" for the pending error (cleared).
inline std::string outcome(ZvObject* r) {
    if (r) {
        std::string text = text_of(r);
        Zv_DECREF(r);
        return text;
    }
    ZvObject *type, *val, *tb;
    ZvErr_Fetch(&type, &val, &tb);
    if (!type) return "!<no error>";
    std::string out = std::string("!") + reinterpret_cast<ZvTypeInstance*>(type)->tp_name;
    if (val && ZvUnicode_Check(val)) out += ": " + text_of(val);
    Zv_XDECREF(type);
    Zv_XDECREF(val);
    Zv_XDECREF(tb);
    return out;
}

}  // namespace zvtest
