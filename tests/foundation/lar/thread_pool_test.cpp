// The tests of this program share one process-wide pool and run in the order written:
// the first ones rely on a pool that has no worker yet.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "lar/condition.h"
#include "lar/thread_pool.h"
#include "pool_test_support.h"
#include "watchdog.h"

namespace {

using namespace std::chrono_literals;
using lar::ThreadPool;

constexpr auto test_limit = 60s;

void* count_job(void* arg) {
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
    return nullptr;
}

void* gate_job(void* arg) {
    static_cast<Gate*>(arg)->pass();
    return nullptr;
}

TEST(Condition, SignalIsKeptUntilOneWaitConsumesIt) {
    Watchdog dog(test_limit);
    lar::Condition event;
    event.signal();
    event.signal();
    event.wait();  // returns at once, both signals consumed
    EXPECT_EQ(event.timed_wait(0), 0);
    event.signal();
    EXPECT_EQ(event.timed_wait(10000), 1);
    event.signal();
    event.reset();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(event.timed_wait(100), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 95ms);
}

TEST(Condition, WakesAWaiterOnAnotherThread) {
    Watchdog dog(test_limit);
    lar::Condition event;
    std::atomic<int> woken{0};
    std::thread waiter([&] {
        event.wait();
        woken = 1;
        event.signal();  // answer
    });
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(woken.load(), 0);
    event.signal();
    waiter.join();
    EXPECT_EQ(woken.load(), 1);
    // The answer was left set for the next waiter.
    EXPECT_EQ(event.timed_wait(0), 1);
    // Each signal wakes one of two waiters.
    std::atomic<int> done{0};
    std::thread a([&] {
        event.wait();
        ++done;
    });
    std::thread b([&] {
        event.wait();
        ++done;
    });
    event.signal();
    EXPECT_TRUE(eventually([&] { return done.load() == 1; }));
    event.signal();
    a.join();
    b.join();
    EXPECT_EQ(done.load(), 2);
}

TEST(ThreadPool, ReusesTheIdleWorkerAndCreatesOneWhenAllAreBusy) {
    Watchdog dog(test_limit);
    ASSERT_EQ(ThreadPool::worker_count(), 0u);
    std::atomic<int> count{0};
    const ThreadPool::WorkerHandle first = ThreadPool::run(count_job, &count);
    ASSERT_TRUE(first);
    first->wait();
    EXPECT_EQ(count.load(), 1);
    ASSERT_TRUE(eventually([] { return ThreadPool::idle_count() == 1; }));
    const ThreadPool::WorkerHandle second = ThreadPool::run(count_job, &count);
    EXPECT_EQ(second.get(), first.get());
    second->wait();
    EXPECT_EQ(count.load(), 2);
    EXPECT_EQ(ThreadPool::worker_count(), 1u);

    Gate gate;
    ASSERT_TRUE(eventually([] { return ThreadPool::idle_count() == 1; }));
    const ThreadPool::WorkerHandle busy = ThreadPool::run(gate_job, &gate);
    const ThreadPool::WorkerHandle extra = ThreadPool::run(count_job, &count);
    EXPECT_NE(busy.get(), extra.get());
    EXPECT_EQ(ThreadPool::worker_count(), 2u);
    EXPECT_EQ(extra->wait_for(10000), 1);
    EXPECT_EQ(busy->wait_for(50), 0);  // still behind the gate
    gate.open();
    EXPECT_EQ(busy->wait_for(10000), 1);
    EXPECT_EQ(busy->wait_for(0), 1);  // no job: at once
    EXPECT_TRUE(eventually([] { return ThreadPool::idle_count() == 2; }));
}

// Retires every worker of the pool: each idle one takes a job that holds it, and is
// destroyed while busy, so that it ends after its job.
void retire_all_workers() {
    ASSERT_TRUE(eventually([] { return ThreadPool::idle_count() == ThreadPool::worker_count(); }));
    const std::uint64_t workers = ThreadPool::worker_count();
    Gate gate;
    std::vector<ThreadPool::WorkerHandle> handles;
    for (std::uint64_t i = 0; i < workers; ++i) handles.push_back(ThreadPool::run(gate_job, &gate));
    for (auto& handle : handles) handle->destroy();
    gate.open();
    ASSERT_TRUE(eventually([] { return ThreadPool::worker_count() == 0; }));
}

// A late wait on a worker must not take the wake-up meant for that worker's next job:
// with one worker in the pool, a second thread keeps waiting on the worker while the next
// job is handed to it. Every job runs and every wait comes back.
TEST(ThreadPool, LateWaitRacesTheNextJobOnTheSameWorker) {
    Watchdog dog(test_limit);
    retire_all_workers();
    std::atomic<int> count{0};
    constexpr int rounds = 300;
    for (int i = 0; i < rounds; ++i) {
        if (i > 0) {
            ASSERT_TRUE(eventually([] { return ThreadPool::idle_count() == 1; }));
        }
        const ThreadPool::WorkerHandle worker = ThreadPool::run(count_job, &count);
        ASSERT_TRUE(worker);
        std::thread late([worker] {
            for (int k = 0; k < 3; ++k) worker->wait();
            worker->wait_for(1);
        });
        worker->wait();
        ASSERT_TRUE(eventually([] { return ThreadPool::idle_count() == 1; }))
            << ThreadPool::idle_count() << " idle of " << ThreadPool::worker_count();
        const ThreadPool::WorkerHandle next = ThreadPool::run(count_job, &count);
        ASSERT_EQ(next.get(), worker.get());
        next->wait();
        late.join();
    }
    EXPECT_EQ(count.load(), 2 * rounds);
    EXPECT_EQ(ThreadPool::worker_count(), 1u);
}

// Without pauses between jobs: callers and late waiters race freely.
TEST(ThreadPool, LateWaitsRaceFreely) {
    Watchdog dog(test_limit);
    std::atomic<int> count{0};
    constexpr int rounds = 300;
    for (int i = 0; i < rounds; ++i) {
        const ThreadPool::WorkerHandle worker = ThreadPool::run(count_job, &count);
        std::thread late([worker] {
            worker->wait();
            worker->wait();
        });
        const ThreadPool::WorkerHandle next = ThreadPool::run(count_job, &count);
        next->wait();
        late.join();
        worker->wait();
    }
    EXPECT_EQ(count.load(), 2 * rounds);
}

TEST(ThreadPool, ManyJobsFromManyThreads) {
    Watchdog dog(test_limit);
    std::atomic<int> count{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&count] {
            std::vector<ThreadPool::WorkerHandle> handles;
            for (int i = 0; i < 60; ++i) handles.push_back(ThreadPool::run(count_job, &count));
            for (auto& handle : handles) handle->wait();
        });
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(count.load(), 240);
    EXPECT_LE(ThreadPool::worker_count(), 240u);
}

// Above fifty workers, each worker that finishes ends; the caller's handle stays good.
TEST(ThreadPool, SurplusWorkersEndAndTheirHandlesStayValid) {
    Watchdog dog(test_limit);
    ASSERT_TRUE(eventually([] { return ThreadPool::idle_count() == ThreadPool::worker_count(); }));
    Gate gate;
    constexpr int busy = 70;
    std::vector<ThreadPool::WorkerHandle> handles;
    for (int i = 0; i < busy; ++i) handles.push_back(ThreadPool::run(gate_job, &gate));
    ASSERT_TRUE(gate.wait_arrivals(busy, 20s));
    EXPECT_GE(ThreadPool::worker_count(), static_cast<std::uint64_t>(busy));
    EXPECT_EQ(ThreadPool::idle_count(), 0u);
    gate.open();
    for (auto& handle : handles) EXPECT_EQ(handle->wait_for(20000), 1);
    EXPECT_TRUE(eventually([] {
        return ThreadPool::worker_count() == ThreadPool::max_workers_kept &&
               ThreadPool::idle_count() == ThreadPool::max_workers_kept;
    }));
    // Workers that ended as surplus are still safe to ask.
    for (auto& handle : handles) {
        handle->wait();
        EXPECT_EQ(handle->wait_for(0), 1);
    }
    handles.clear();
}

TEST(ThreadPool, DestroyAnIdleWorker) {
    Watchdog dog(test_limit);
    std::atomic<int> count{0};
    ASSERT_TRUE(eventually([] { return ThreadPool::idle_count() == ThreadPool::worker_count(); }));
    const std::uint64_t before = ThreadPool::worker_count();
    ThreadPool::WorkerHandle worker = ThreadPool::run(count_job, &count);
    worker->wait();
    ASSERT_TRUE(eventually([&] { return ThreadPool::idle_count() == before; }));
    worker->destroy();
    EXPECT_EQ(ThreadPool::idle_count(), before - 1);
    EXPECT_TRUE(eventually([&] { return ThreadPool::worker_count() == before - 1; }));
    worker->destroy();  // twice is harmless
    worker->wait();
    worker.reset();
    // The pool still works.
    ThreadPool::run(count_job, &count)->wait();
    EXPECT_EQ(count.load(), 2);
}

TEST(ThreadPool, DestroyARunningWorkerLetsItsJobFinish) {
    Watchdog dog(test_limit);
    ASSERT_TRUE(eventually([] { return ThreadPool::idle_count() == ThreadPool::worker_count(); }));
    const std::uint64_t before = ThreadPool::worker_count();
    Gate gate;
    ThreadPool::WorkerHandle worker = ThreadPool::run(gate_job, &gate);
    ASSERT_TRUE(gate.wait_arrivals(1, 10s));
    worker->destroy();
    std::thread waiter([worker] { worker->wait(); });
    gate.open();
    waiter.join();
    worker.reset();  // the thread may still hold its share; it ends on its own
    EXPECT_TRUE(eventually([&] { return ThreadPool::worker_count() == before - 1; }));
    EXPECT_EQ(ThreadPool::idle_count(), before - 1);
}

}  // namespace
