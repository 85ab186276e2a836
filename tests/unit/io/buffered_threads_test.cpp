// Buffered streams shared by threads: the per-object lock keeps each write and each line
// whole while the raw calls run with the global lock released.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "io/io_support.hpp"
#include "support/runtime.hpp"
#include "threads/thread_support.hpp"
#include "zv_io.h"

using zv::Ref;
using iotest::show;

namespace {

// Together these give 4 * 300 = 1200 lines, the total both tests expect.
constexpr int kThreads = 4;
constexpr int kRounds = 300;

// Opens a file and wraps it in a buffered stream of the given size. On failure the result is empty
// and the Python error stays pending, so the caller can print it with show(nullptr).
Ref buffered(ZvTypeInstance* cls, const std::string& path, const char* mode, Zv_ssize_t size) {
    Ref raw = Ref::steal(ZvObject_CallFunction(reinterpret_cast<ZvObject*>(&ZvFileIO_Type), "ss", path.c_str(), mode));
    if (!raw) return {};
    return Ref::steal(ZvObject_CallFunction(reinterpret_cast<ZvObject*>(cls), "On", raw.get(), size));
}

// Each line has 37 bytes and the buffer 64, so two lines never fit together and raw writes happen
// constantly while other threads want the stream.
TEST(BufferedThreads, ConcurrentWritesStayWhole) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ASSERT_TRUE(iotest::ready());
    std::string path = iotest::make_file("threads_out", "");
    Ref f = buffered(&ZvBufferedWriter_Type, path, "w", 64);
    ASSERT_TRUE(f) << show(nullptr);
    ZvEval_InitThreads();
    std::atomic<int> failures{0};
    auto body = [&] {
        // A native thread must hold the global lock before it touches any object or error state,
        // and gives it back when its rounds are done.
        ZvGILState_STATE s = ZvGILState_Ensure();
        for (int i = 0; i < kRounds; i++) {
            ZvObject* r = ZvObject_CallMethod(f.get(), "write", "y", "abcdefghijklmnopqrstuvwxyz0123456789\n");
            if (!r) {
                ZvErr_Clear();
                failures++;
            } else {
                Zv_DECREF(r);
            }
        }
        ZvGILState_Release(s);
    };
    std::vector<std::unique_ptr<threadtest::Thread>> threads;
    for (int t = 0; t < kThreads; t++) threads.push_back(std::make_unique<threadtest::Thread>(&body));
    // The threads use f, failures and body by reference, so all must have ended before the stream
    // is closed and the counts are read.
    for (auto& t : threads) t->wait();
    EXPECT_EQ(failures.load(), 0);
    ASSERT_EQ(show(ZvObject_CallMethod(f.get(), "close", nullptr)), "None");
    std::string data = iotest::file_contents(path);
    const std::string line = "abcdefghijklmnopqrstuvwxyz0123456789\n";
    ASSERT_EQ(data.size(), line.size() * kThreads * kRounds);
    // Walks in steps of one line; a split or interleaved write would break the comparison at its
    // offset.
    for (size_t at = 0; at < data.size(); at += line.size()) ASSERT_EQ(data.compare(at, line.size(), line), 0) << at;
}

// Lines are 26 to 29 bytes long and the buffer holds 50, so many lines span two fills. A thread
// that got in between those fills would take a fragment.
TEST(BufferedThreads, ConcurrentReadlinesShareTheLines) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ASSERT_TRUE(iotest::ready());
    std::string text;
    for (int i = 0; i < kThreads * kRounds; i++) text += "line " + std::to_string(i) + " of the shared file\n";
    std::string path = iotest::make_file("threads_in", text);
    Ref f = buffered(&ZvBufferedReader_Type, path, "r", 50);
    ASSERT_TRUE(f) << show(nullptr);
    ZvEval_InitThreads();
    std::atomic<int> lines{0}, broken{0};
    auto body = [&] {
        ZvGILState_STATE s = ZvGILState_Ensure();
        for (;;) {
            ZvObject* r = ZvObject_CallMethod(f.get(), "readline", nullptr);
            if (!r) {
                ZvErr_Clear();
                broken++;
                break;
            }
            Zv_ssize_t n = ZvBytes_GET_SIZE(r);
            std::string got(ZvBytes_AS_STRING(r), static_cast<size_t>(n));
            Zv_DECREF(r);
            // Empty bytes mean end of file, which each thread meets for itself.
            if (n == 0) break;
            // Only the start and end of a line are checked, because the threads may receive the
            // lines in any order.
            if (got.rfind("line ", 0) != 0 || got.back() != '\n') broken++;
            lines++;
        }
        ZvGILState_Release(s);
    };
    std::vector<std::unique_ptr<threadtest::Thread>> threads;
    for (int t = 0; t < kThreads; t++) threads.push_back(std::make_unique<threadtest::Thread>(&body));
    for (auto& t : threads) t->wait();
    EXPECT_EQ(broken.load(), 0);
    EXPECT_EQ(lines.load(), kThreads * kRounds);
}

}  // namespace
