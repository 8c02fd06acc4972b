#pragma once

// How long a call takes, on the monotonic clock; and how the processor time a piece of work
// takes grows with the size of its input.

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstddef>

namespace test_support {

template <class Call>
std::chrono::steady_clock::duration timed(Call call) {
    const auto start = std::chrono::steady_clock::now();
    call();
    return std::chrono::steady_clock::now() - start;
}

// The processor time this thread spends in a call. Unlike the wall clock it leaves out the
// time that other work on a busy machine takes from the test.
template <class Call>
std::chrono::nanoseconds cpu_timed(Call call) {
    timespec start{};
    timespec end{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    call();
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    return std::chrono::seconds(end.tv_sec - start.tv_sec) + std::chrono::nanoseconds(end.tv_nsec - start.tv_nsec);
}

// Work whose time grows linearly with its input takes about 4 times as long on an input 4
// times as large, work whose time grows with the square about 16 times: a growth below this
// limit is linear.
inline constexpr double linear_growth_limit = 8.0;

// How many times longer run takes on make(4 n) than on make(n): the shortest processor times
// of a few rounds, the two sizes taking turns. Only run is timed.
template <class Make, class Run>
double growth_for_four_times(Make make, Run run, std::size_t n, int rounds = 3) {
    auto shortest_small = std::chrono::nanoseconds::max();
    auto shortest_large = std::chrono::nanoseconds::max();
    for (int round = 0; round < rounds; ++round) {
        auto small = make(n);
        shortest_small = std::min(shortest_small, cpu_timed([&] { run(small); }));
        auto large = make(4 * n);
        shortest_large = std::min(shortest_large, cpu_timed([&] { run(large); }));
    }
    return static_cast<double>(shortest_large.count()) /
           static_cast<double>(std::max<std::chrono::nanoseconds::rep>(shortest_small.count(), 1));
}

}  // namespace test_support
