// Pending calls: the 31-call ring, draining at the periodic point, no re-entry, failing
// calls, and queuing from a signal handler and from another thread.
#include "threads/thread_support.hpp"

#include <csignal>
#include <vector>

#include "ceval.hpp"

namespace {

using threadtest::code_of;
using threadtest::dict_of;
using threadtest::run_in;

std::vector<long> ran;

int record(void* arg) {
    ran.push_back(reinterpret_cast<long>(arg));
    return 0;
}

void drain() {
    while (zv::pending_to_do.load()) ASSERT_EQ(Zv_MakePendingCalls(), 0);
}

TEST(PendingCalls, ThirtyOneFitAndTheLoopDrainsThem) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    drain();
    ran.clear();
    for (long i = 1; i <= 31; i++) EXPECT_EQ(Zv_AddPendingCall(record, reinterpret_cast<void*>(i)), 0) << i;
    zv::pending_to_do.store(0);
    _Zv_Ticker = 50;
    EXPECT_EQ(Zv_AddPendingCall(record, reinterpret_cast<void*>(32)), -1);   // full
    // Refused, yet the flag is set and the ticker zeroed, so the ring drains soon.
    EXPECT_EQ(zv::pending_to_do.load(), 1);
    EXPECT_EQ(_Zv_Ticker, 0);
    zv::Ref code = code_of("n = 0\nwhile n < 10:\n    n += 1\n");
    zv::Ref g = dict_of({});
    EXPECT_EQ(run_in(code.get(), g.get()), "");
    ASSERT_EQ(ran.size(), 31u);
    for (long i = 0; i < 31; i++) EXPECT_EQ(ran[i], i + 1);
    EXPECT_EQ(zv::pending_to_do.load(), 0);
    EXPECT_EQ(Zv_AddPendingCall(record, reinterpret_cast<void*>(1)), 0);   // room again
    drain();
}

int queue_another(void*) {
    ran.push_back(100);
    Zv_AddPendingCall(record, reinterpret_cast<void*>(101));
    return 0;
}

int reenter(void*) {
    ran.push_back(200);
    EXPECT_EQ(Zv_MakePendingCalls(), 0);   // busy: returns at once
    ran.push_back(201);
    return 0;
}

int fail_with_key_error(void*) {
    ZvErr_SetString(ZvExc_KeyError, "from a pending call");
    return -1;
}

TEST(PendingCalls, QueuedDuringADrainRunInIt) {
    drain();
    ran.clear();
    Zv_AddPendingCall(queue_another, nullptr);
    EXPECT_EQ(Zv_MakePendingCalls(), 0);
    EXPECT_EQ(ran, (std::vector<long>{100, 101}));
}

TEST(PendingCalls, NoReentry) {
    drain();
    ran.clear();
    Zv_AddPendingCall(reenter, nullptr);
    Zv_AddPendingCall(record, reinterpret_cast<void*>(1));
    EXPECT_EQ(Zv_MakePendingCalls(), 0);
    // The inner drain ran nothing; the second call ran after the first returned.
    EXPECT_EQ(ran, (std::vector<long>{200, 201, 1}));
}

TEST(PendingCalls, AFailureEndsTheDrainAndRaisesInTheLoop) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    drain();
    ran.clear();
    Zv_AddPendingCall(fail_with_key_error, nullptr);
    Zv_AddPendingCall(record, reinterpret_cast<void*>(5));
    zv::Ref code = code_of("n = 0\nwhile n < 1000:\n    n += 1\n");
    zv::Ref g = dict_of({});
    EXPECT_EQ(run_in(code.get(), g.get()), "!KeyError: from a pending call");
    EXPECT_TRUE(ran.empty());
    EXPECT_EQ(zv::pending_to_do.load(), 1);   // the rest waits for the next periodic point
    EXPECT_EQ(run_in(code.get(), g.get()), "");
    EXPECT_EQ(ran, (std::vector<long>{5}));
}

void queue_from_handler(int) { Zv_AddPendingCall(record, reinterpret_cast<void*>(77)); }

TEST(PendingCalls, QueuedFromASignalHandler) {
    drain();
    ran.clear();
    struct sigaction sa{}, old{};
    sa.sa_handler = queue_from_handler;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, &old);
    raise(SIGUSR1);
    raise(SIGUSR1);
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(zv::pending_to_do.load(), 1);
    EXPECT_EQ(Zv_MakePendingCalls(), 0);
    EXPECT_EQ(ran, (std::vector<long>{77, 77}));
}

int set_flag(void* flag) {
    ZvObject* one = ZvLong_FromLong(1);
    return ZvList_SetItem(static_cast<ZvObject*>(flag), 0, one);
}

TEST(PendingCalls, AnotherThreadQueuesAndOnlyTheMainThreadRuns) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    drain();
    ran.clear();
    ZvEval_InitThreads();
    // Another thread's drain runs nothing once the main thread is known.
    int other_result = -5;
    auto try_drain = [&] {
        Zv_AddPendingCall(record, reinterpret_cast<void*>(9));
        other_result = Zv_MakePendingCalls();
    };
    {
        threadtest::Thread t(&try_drain);
        t.wait();
    }
    EXPECT_EQ(other_result, 0);
    EXPECT_TRUE(ran.empty());
    drain();
    EXPECT_EQ(ran, (std::vector<long>{9}));

    // The main thread spins in bytecode until a call queued by another thread runs.
    zv::Ref flag = zv::Ref::steal(ZvList_New(0));
    zv::Ref zero = zv::Ref::steal(ZvLong_FromLong(0));
    ZvList_Append(flag.get(), zero.get());
    zv::Ref g = dict_of({{"flag", flag.get()}});
    zv::Ref code = code_of("n = 0\nwhile flag[0] == 0 and n < 50000000:\n    n += 1\n");
    ZvObject* target = flag.get();
    auto queue = [&] {
        usleep(10000);
        Zv_AddPendingCall(set_flag, target);
    };
    threadtest::Thread t(&queue);
    EXPECT_EQ(run_in(code.get(), g.get()), "");
    t.wait();
    EXPECT_LT(threadtest::as_long(ZvDict_GetItemString(g.get(), "n")), 50000000);
}

}  // namespace
