#pragma once

// How long a call takes, on the monotonic clock.

#include <chrono>

namespace test_support {

template <class Call>
std::chrono::steady_clock::duration timed(Call call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::steady_clock::now() - start;
}

}  // namespace test_support
