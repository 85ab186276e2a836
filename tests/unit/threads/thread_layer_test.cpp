// The thread layer on its own: locks across threads, the stack-size rules and the
// thread-local key list.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <climits>

#include "zelvan.h"
#include "zv_thread.h"

namespace {

// Runs body on a new thread of the layer and waits for it to end.
template <class F>
void on_thread(F body) {
    struct Box {
        F* body;
        std::atomic<bool> done{false};
    } box{&body};
    long id = ZvThread_start_new_thread(
        [](void* p) {
            auto* b = static_cast<Box*>(p);
            (*b->body)();
            b->done.store(true);
        },
        &box);
    ASSERT_NE(id, -1);
    while (!box.done.load()) usleep(100);
}

TEST(ThreadLayer, LocksAreNotOwnedByTheThreadThatTookThem) {
    ZvThreadLock lock = ZvThread_allocate_lock();
    ASSERT_NE(lock, nullptr);
    EXPECT_EQ(ZvThread_acquire_lock(lock, NOWAIT_LOCK), 1);
    EXPECT_EQ(ZvThread_acquire_lock(lock, NOWAIT_LOCK), 0);   // busy: not acquired, no wait
    // Another thread releases what this one took, and takes it again.
    on_thread([&] {
        ZvThread_release_lock(lock);
        EXPECT_EQ(ZvThread_acquire_lock(lock, WAIT_LOCK), 1);
    });
    EXPECT_EQ(ZvThread_acquire_lock(lock, NOWAIT_LOCK), 0);
    ZvThread_release_lock(lock);
    ZvThread_free_lock(lock);
    ZvThread_free_lock(nullptr);   // ignored
}

TEST(ThreadLayer, BlockingAcquireWaitsForTheRelease) {
    ZvThreadLock lock = ZvThread_allocate_lock();
    ZvThread_acquire_lock(lock, WAIT_LOCK);
    std::atomic<int> stage{0};
    struct Box {
        ZvThreadLock lock;
        std::atomic<int>* stage;
    } box{lock, &stage};
    ASSERT_NE(ZvThread_start_new_thread(
                  [](void* p) {
                      auto* b = static_cast<Box*>(p);
                      b->stage->store(1);
                      ZvThread_acquire_lock(b->lock, WAIT_LOCK);
                      b->stage->store(2);
                  },
                  &box),
              -1);
    while (stage.load() == 0) usleep(100);
    usleep(20000);
    EXPECT_EQ(stage.load(), 1);   // still waiting
    ZvThread_release_lock(lock);
    while (stage.load() != 2) usleep(100);
    ZvThread_free_lock(lock);
}

TEST(ThreadLayer, IdentifiersDifferBetweenThreads) {
    long here = ZvThread_get_thread_ident();
    EXPECT_EQ(here, ZvThread_get_thread_ident());
    long there = 0;
    on_thread([&] { there = ZvThread_get_thread_ident(); });
    EXPECT_NE(there, here);
}

TEST(ThreadLayer, StackSizeRules) {
    EXPECT_EQ(ZvThread_get_stacksize(), 0u);
    struct Case {
        size_t size;
        int result;
        size_t after;
    } cases[] = {
        {4096, -1, 0},            // below the minimum: refused, setting unchanged
        {32767, -1, 0},
        {65536, 0, 65536},
        {4096, -1, 65536},
        {0, 0, 0},                // back to the platform default
        {1 << 20, 0, 1 << 20},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ZvThread_set_stacksize(c.size), c.result) << c.size;
        EXPECT_EQ(ZvThread_get_stacksize(), c.after) << c.size;
    }
    // A thread started now gets the size asked for.
    size_t seen = 0;
    on_thread([&] {
        pthread_attr_t attrs;
        pthread_getattr_np(pthread_self(), &attrs);
        pthread_attr_getstacksize(&attrs, &seen);
        pthread_attr_destroy(&attrs);
    });
    EXPECT_EQ(seen, size_t{1} << 20);
    ZvThread_set_stacksize(0);
}

TEST(ThreadLayer, KeysHoldOneValuePerThread) {
    int a = ZvThread_create_key();
    int b = ZvThread_create_key();
    EXPECT_EQ(b, a + 1);
    int x = 1, y = 2, z = 3;
    EXPECT_EQ(ZvThread_get_key_value(a), nullptr);
    EXPECT_EQ(ZvThread_set_key_value(a, &x), 0);
    EXPECT_EQ(ZvThread_set_key_value(a, &y), 0);   // the first value stays
    EXPECT_EQ(ZvThread_get_key_value(a), &x);
    EXPECT_EQ(ZvThread_get_key_value(b), nullptr);
    on_thread([&] {
        EXPECT_EQ(ZvThread_get_key_value(a), nullptr);   // another thread's value is not ours
        EXPECT_EQ(ZvThread_set_key_value(a, &z), 0);
        EXPECT_EQ(ZvThread_get_key_value(a), &z);
    });
    EXPECT_EQ(ZvThread_get_key_value(a), &x);
    ZvThread_delete_key_value(a);
    EXPECT_EQ(ZvThread_get_key_value(a), nullptr);
    EXPECT_EQ(ZvThread_set_key_value(a, &y), 0);   // free again after the delete
    EXPECT_EQ(ZvThread_get_key_value(a), &y);
    // Deleting the key removes every thread's entry.
    ZvThread_set_key_value(b, &z);
    ZvThread_delete_key(a);
    EXPECT_EQ(ZvThread_get_key_value(a), nullptr);
    EXPECT_EQ(ZvThread_get_key_value(b), &z);
    ZvThread_delete_key(b);
}

TEST(ThreadLayer, ReInitKeepsOnlyTheCallingThreadsEntries) {
    int k = ZvThread_create_key();
    int mine = 1, theirs = 2;
    ZvThread_set_key_value(k, &mine);
    long other = 0;
    on_thread([&] {
        ZvThread_set_key_value(k, &theirs);
        other = ZvThread_get_thread_ident();
    });
    ZvThread_ReInitTLS();
    EXPECT_EQ(ZvThread_get_key_value(k), &mine);
    // The other thread's entry is gone: a new thread (which may reuse its identifier)
    // finds nothing.
    void* seen = &theirs;
    on_thread([&] { seen = ZvThread_get_key_value(k); });
    EXPECT_EQ(seen, nullptr);
    ZvThread_delete_key(k);
}

}  // namespace
