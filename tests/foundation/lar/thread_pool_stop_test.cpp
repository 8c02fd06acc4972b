// Stopping is for good, so it has a program of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <vector>

#include "lar/thread_pool.h"
#include "pool_test_support.h"
#include "watchdog.h"

namespace {

using namespace std::chrono_literals;
using lar::ThreadPool;

void* count_job(void* arg) {
    static_cast<std::atomic<int>*>(arg)->fetch_add(1);
    return nullptr;
}

struct GatedCount {
    Gate gate;
    std::atomic<int> finished{0};
};

void* gated_job(void* arg) {
    auto* shared = static_cast<GatedCount*>(arg);
    shared->gate.pass();
    shared->finished.fetch_add(1);
    return nullptr;
}

TEST(ThreadPoolStop, BusyWorkersFinishThenEveryWorkerEnds) {
    Watchdog dog(60s);
    // Some idle workers...
    std::atomic<int> count{0};
    std::vector<ThreadPool::WorkerHandle> idle;
    for (int i = 0; i < 5; ++i) idle.push_back(ThreadPool::run(count_job, &count));
    for (auto& worker : idle) worker->wait();
    // ...and some busy ones, some of which somebody waits for.
    GatedCount busy;
    std::vector<ThreadPool::WorkerHandle> running;
    for (int i = 0; i < 12; ++i) running.push_back(ThreadPool::run(gated_job, &busy));
    ASSERT_TRUE(busy.gate.wait_arrivals(12, 20s));
    std::thread waiter([&running] {
        for (auto& worker : running) worker->wait();
    });

    ThreadPool::stop_all();
    // A stopped pool refuses new jobs at once; the job does not run.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(ThreadPool::run(count_job, &count));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(ThreadPool::idle_count(), 0u);

    busy.gate.open();
    waiter.join();
    EXPECT_EQ(busy.finished.load(), 12);
    EXPECT_TRUE(eventually([] { return ThreadPool::worker_count() == 0; }, 20s));
    EXPECT_EQ(count.load(), 5);
    EXPECT_EQ(ThreadPool::idle_count(), 0u);
    // Handles outlive their threads.
    for (auto& worker : running) EXPECT_EQ(worker->wait_for(0), 1);
    ThreadPool::stop_all();  // again: harmless
}

}  // namespace
