#pragma once

// Small helpers shared by the thread pool tests: a gate that jobs wait behind, and a
// bounded poll.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

// Jobs block in pass() until open() is called; arrivals are counted.
class Gate {
public:
    void pass() {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        changed.wait(lock, [this] { return is_open; });
    }
    void open() {
        std::lock_guard lock(mutex);
        is_open = true;
        changed.notify_all();
    }
    // Waits up to limit until count jobs are inside.
    bool wait_arrivals(int count, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return arrived >= count; });
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool is_open = false;
    int arrived = 0;
};

// Polls until the predicate holds or the limit passes.
inline bool eventually(const std::function<bool()>& predicate,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
