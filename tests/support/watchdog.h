#pragma once

// Fails the test program instead of letting a stuck wait hang it: unless disarmed by its
// destructor within the limit, it reports the test's name and ends the process.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds limit) {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name() : "?";
        guard = std::thread([this, limit] {
            std::unique_lock lock(mutex);
            if (!wake.wait_for(lock, limit, [this] { return disarmed; })) {
                std::fprintf(stderr, "watchdog: %s still running after %lld ms\n", name.c_str(),
                             static_cast<long long>(limit.count()));
                std::fflush(stderr);
                std::_Exit(3);
            }
        });
    }
    ~Watchdog() {
        {
            std::lock_guard lock(mutex);
            disarmed = true;
        }
        wake.notify_all();
        guard.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    std::string name;
    std::mutex mutex;
    std::condition_variable wake;
    bool disarmed = false;
    std::thread guard;
};
