#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lar/exception.h"
#include "lar/mutex.h"
#include "lar/ptr.h"
#include "lar/thread.h"

namespace {

struct Tracked {
    explicit Tracked(int* destroyed) : destroyed(destroyed) {}
    ~Tracked() { ++*destroyed; }
    int* destroyed;
};

TEST(Exceptions, DefaultMessagesAndCodes) {
    EXPECT_STREQ(lar::Exception().what(), "");
    EXPECT_EQ(lar::Exception().get_code(), 0u);
    EXPECT_STREQ(lar::ConnectionResetException().what(), "ConnectionResetException");
    EXPECT_EQ(lar::InvalidLoginException().get_message(), "InvalidLoginException");
    EXPECT_EQ(lar::PortAlreadyUsedException().get_code(), 0u);
    lar::ProtocolException with_code("bad reply", 536);
    EXPECT_EQ(with_code.get_code(), 536u);
    EXPECT_STREQ(with_code.what(), "bad reply");
    try {
        throw lar::InvalidServerResponseException();
    } catch (const lar::SocketException& caught) {
        EXPECT_STREQ(caught.what(), "InvalidServerResponseException");
    }
}

template <class Handle>
class Handles : public ::testing::Test {};
using HandleTypes = ::testing::Types<ptr<Tracked>, thread_safe_ptr<Tracked>>;
TYPED_TEST_SUITE(Handles, HandleTypes);

TYPED_TEST(Handles, CopyOfEmptyIsUniqueAndReleaseIsHarmless) {
    TypeParam empty;
    TypeParam copy(empty);
    EXPECT_TRUE(copy.is_null());
    EXPECT_TRUE(copy.is_unique());
    copy.release();
    EXPECT_TRUE(copy.is_null());
}

TYPED_TEST(Handles, LastOfThreeDestroysOnce) {
    int destroyed = 0;
    auto* a = new TypeParam(new Tracked(&destroyed));
    auto* b = new TypeParam(*a);
    auto* c = new TypeParam(*b);
    EXPECT_FALSE(a->is_unique());
    delete b;  // the middle one: a and c stay linked
    EXPECT_EQ(destroyed, 0);
    EXPECT_FALSE(a->is_unique());
    delete a;
    EXPECT_EQ(destroyed, 0);
    EXPECT_TRUE(c->is_unique());
    delete c;
    EXPECT_EQ(destroyed, 1);
}

TYPED_TEST(Handles, SelfAssignmentAndEmptyAssignment) {
    int destroyed = 0;
    TypeParam a(new Tracked(&destroyed));
    TypeParam b(a);
    auto& alias = b;
    b = alias;
    EXPECT_FALSE(b.is_null());
    EXPECT_FALSE(a.is_unique());
    b = TypeParam();
    EXPECT_TRUE(b.is_null());
    EXPECT_TRUE(a.is_unique());
    EXPECT_EQ(destroyed, 0);
}

int deleter_calls = 0;
void counting_deleter(int* p) {
    ++deleter_calls;
    delete p;
}

TEST(Handles, DeleterReplacesDelete) {
    deleter_calls = 0;
    {
        ptr<int> a(new int(5), counting_deleter);
        ptr<int> b(a);
    }
    EXPECT_EQ(deleter_calls, 1);
}

TEST(Handles, ThreadSafeRingSurvivesConcurrentCopies) {
    int destroyed = 0;
    thread_safe_ptr<Tracked> root(new Tracked(&destroyed));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&root] {
            for (int i = 0; i < 2000; ++i) {
                thread_safe_ptr<Tracked> copy(root);
                thread_safe_ptr<Tracked> other;
                other = copy;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_TRUE(root.is_unique());
    root.release();
    EXPECT_EQ(destroyed, 1);
}

TEST(MutexPool, GivesBackOldestFirst) {
    lar::SimpleMutex& lock = lar::mutex_pool_lock();
    lock.lock();  // keep other threads' mutexes out of the pool while we look at it
    std::deque<pthread_mutex_t*> saved;
    saved.swap(lar::mutex_pool());
    lock.unlock();

    pthread_mutex_t* first;   // given back first
    pthread_mutex_t* second;  // given back after it
    {
        auto* a = new lar::Mutex;
        auto* b = new lar::Mutex;
        first = a->native_handle();
        second = b->native_handle();
        delete a;
        delete b;
        ASSERT_EQ(lar::mutex_pool().size(), 2u);
    }
    lar::Mutex next;
    EXPECT_EQ(next.native_handle(), first);
    EXPECT_EQ(lar::mutex_pool().size(), 1u);
    EXPECT_EQ(lar::mutex_pool().front(), second);
    lar::Mutex after;
    EXPECT_EQ(after.native_handle(), second);
    EXPECT_TRUE(lar::mutex_pool().empty());
    lar::Mutex fresh;
    EXPECT_TRUE(lar::mutex_pool().empty());

    lock.lock();
    for (auto* m : saved) lar::mutex_pool().push_back(m);
    lock.unlock();
}

// True when another thread can take the mutex at once; it lets go of it again.
bool free_for_another_thread(lar::MutexInterface& mutex) {
    bool taken = false;
    std::thread other([&] {
        taken = mutex.lock_within(std::chrono::milliseconds(0));
        if (taken) mutex.unlock();
    });
    other.join();
    return taken;
}

TEST(Mutexes, RecursiveAndScopedLock) {
    lar::Mutex mutex;
    mutex.lock();
    mutex.lock();
    mutex.unlock();
    EXPECT_FALSE(free_for_another_thread(mutex));  // still held once
    mutex.unlock();
    EXPECT_TRUE(free_for_another_thread(mutex));

    // A guard inside an outer hold of the same mutex gives back only its own lock, however
    // often it is unlocked: explicitly, once or twice, and then when it is destroyed.
    lar::SimpleMutex simple;
    for (int explicit_unlocks : {1, 2}) {
        SCOPED_TRACE(explicit_unlocks);
        simple.lock();
        {
            lar::ScopedLock guard(&simple);
            for (int i = 0; i < explicit_unlocks; ++i) guard.unlock();  // the second is a no-op
        }
        EXPECT_FALSE(free_for_another_thread(simple));  // the outer hold still owns it
        simple.unlock();
        EXPECT_TRUE(free_for_another_thread(simple));
    }
}

TEST(Mutexes, LockWithinGivesUpAfterItsLimit) {
    lar::Mutex mutex;
    EXPECT_TRUE(mutex.lock_within(std::chrono::milliseconds(0)));  // free: taken at once
    EXPECT_TRUE(mutex.lock_within(std::chrono::milliseconds(0)));  // recursive
    mutex.unlock();
    mutex.unlock();

    // The holder lets go when told, not after a time of its own that a busy machine could
    // outlast before the test even tried.
    std::atomic<bool> taken{false}, let_go{false}, released{false};
    std::thread holder([&] {
        mutex.lock();
        taken = true;
        while (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        released = true;
        mutex.unlock();
    });
    while (!taken) std::this_thread::yield();
    lar::ScopedLock waiting(&mutex, false);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_FALSE(waiting.lock_within(std::chrono::milliseconds(100)));
    const auto waited = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(waited, std::chrono::milliseconds(100));
    EXPECT_LT(waited, std::chrono::milliseconds(900));  // gave up at its limit, not much later
    let_go = true;
    EXPECT_TRUE(waiting.lock_within(std::chrono::seconds(5)));
    EXPECT_TRUE(released);
    waiting.unlock();
    holder.join();
}

TEST(Mutexes, SerialiseManyThreads) {
    lar::Mutex mutex;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                lar::ScopedLock guard(&mutex);
                ++counter;
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, 80000);
}

void* bump(void* argument) {
    static_cast<std::atomic<int>*>(argument)->fetch_add(1);
    return nullptr;
}

TEST(Threads, JoinAndEmptyHandle) {
    EXPECT_EQ(lar::Thread().join(), 0);
    std::atomic<int> runs{0};
    lar::Thread thread(bump, &runs, false);
    EXPECT_TRUE(thread.started());
    lar::Thread copy(thread);
    EXPECT_EQ(copy.join(), 0);
    EXPECT_EQ(runs.load(), 1);
    EXPECT_EQ(thread.join(), 0);  // the shared record says it is joined already
}

}  // namespace
