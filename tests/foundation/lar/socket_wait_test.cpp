/*
 * Checks the waits of socket_wait.h, which return true when the limit runs out and false when a
 * descriptor is ready. Connected Unix socket pairs give descriptors whose readability each test
 * sets by writing one byte to the far end. A sock_set takes a count followed by that many
 * descriptors. After sock_wait_any, each entry holds a ready flag that the next wait clears again.
 * The cases cover end of file, descriptors that are not open, signals during a wait, and
 * descriptors above FD_SETSIZE.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "lar/socket_wait.h"
#include "timed.h"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using test_support::timed;

// A connected pair of stream sockets; writing to one end makes the other readable.
struct Pair {
    Pair() {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) throw std::runtime_error("socketpair");
        near = ends[0];
        far = ends[1];
    }
    ~Pair() {
        ::close(near);
        // A test that closes the far end early sets it to -1, so it is not closed twice here.
        if (far >= 0) ::close(far);
    }
    // MSG_NOSIGNAL turns a write to a gone peer into an error return rather than SIGPIPE. The byte
    // makes near readable, and any dup of it as well.
    void make_readable() { ASSERT_EQ(::send(far, "x", 1, MSG_NOSIGNAL), 1); }
    int near, far;
};

TEST(WaitReadable, TimesOutOrSeesData) {
    Pair pair;
    // A limit of 0 looks once and returns. With nothing queued the result is true, meaning the
    // limit ran out.
    auto took = timed([&] { EXPECT_TRUE(sock_wait_readable(pair.near, 0)); });
    EXPECT_LT(took, 100ms) << "a limit of 0 looks once";
    took = timed([&] { EXPECT_TRUE(sock_wait_readable(pair.near, 150)); });
    EXPECT_GE(took, 150ms);
    pair.make_readable();
    EXPECT_FALSE(sock_wait_readable(pair.near, 0));
    EXPECT_FALSE(sock_wait_readable(pair.near, 1000));
}

TEST(WaitReadable, EndOfFileCountsAsReadable) {
    Pair pair;
    ::close(pair.far);
    pair.far = -1;
    // The peer's close counts as readable because a read would return end of file at once.
    EXPECT_FALSE(sock_wait_readable(pair.near, 1000));
}

TEST(WaitReadable, DescriptorThatIsNotOpenIsNeverReadable) {
    int unused = ::dup(0);
    ::close(unused);
    // A descriptor that is not open ends the wait at once with true, instead of sleeping through
    // the 5000 ms.
    auto took = timed([&] { EXPECT_TRUE(sock_wait_readable(unused, 5000)); });
    EXPECT_LT(took, 1s) << "a wait on nothing ends at once";
}

std::atomic<int> signals_seen{0};
void count_signal(int) { ++signals_seen; }

TEST(WaitReadable, InterruptedWaitIsResumed) {
    struct sigaction handler {
    }, saved{};
    handler.sa_handler = count_signal;
    ::sigemptyset(&handler.sa_mask);
    handler.sa_flags = 0;  // no SA_RESTART: poll returns EINTR
    ASSERT_EQ(::sigaction(SIGUSR1, &handler, &saved), 0);
    Pair pair;
    std::atomic<bool> done{false};
    bool timed_out = false;
    clock_type::duration took{};
    std::thread waiter([&] {
        took = timed([&] { timed_out = sock_wait_readable(pair.near, 600); });
        done = true;
    });
    // Up to three signals are sent 100 ms apart, all inside the 600 ms wait. Each interrupted poll
    // must go on with the time that is left, so the whole wait still lasts at least 600 ms.
    for (int i = 0; i < 3 && !done; ++i) {
        std::this_thread::sleep_for(100ms);
        ::pthread_kill(waiter.native_handle(), SIGUSR1);
    }
    waiter.join();
    ::sigaction(SIGUSR1, &saved, nullptr);
    EXPECT_GT(signals_seen.load(), 0);
    EXPECT_TRUE(timed_out);
    EXPECT_GE(took, 600ms) << "the wait must run its whole limit despite signals";
}

TEST(WaitReadable, DescriptorsAboveTheSelectLimit) {
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    constexpr int high = 1500;  // above FD_SETSIZE
    if (limit.rlim_cur <= high) {
        if (limit.rlim_max <= high) GTEST_SKIP() << "no descriptor above " << high << " can be had";
        rlimit raised = limit;
        // The soft limit is the first number not allowed, so 1501 lets descriptor 1500 exist.
        raised.rlim_cur = high + 1;
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    Pair pair;
    ASSERT_EQ(::dup2(pair.near, high), high);
    EXPECT_TRUE(sock_wait_readable(high, 50));
    pair.make_readable();
    EXPECT_FALSE(sock_wait_readable(high, 1000));
    // Count 2, then the descriptors. Only high, a dup of near, has the queued byte, so only index
    // 1 is flagged.
    sock_set set(2, pair.far, high);
    EXPECT_FALSE(sock_wait_any(set, 1000));
    EXPECT_FALSE(set.ready(0));
    EXPECT_TRUE(set.ready(1));
    ::close(high);
}

TEST(WaitAny, FlagsTellWhichDescriptorIsReadable) {
    Pair a, b, c;
    sock_set set(3, a.near, b.near, c.near);
    EXPECT_EQ(set.size(), 3u);
    auto took = timed([&] { EXPECT_TRUE(sock_wait_any(set, 100)); });
    EXPECT_GE(took, 100ms);
    for (const auto& entry : set) EXPECT_FALSE(entry.ready);

    b.make_readable();
    EXPECT_FALSE(sock_wait_any(set, 1000));
    EXPECT_FALSE(set.ready(0));
    EXPECT_TRUE(set.ready(1));
    EXPECT_FALSE(set.ready(2));
    EXPECT_EQ(set.at(1).fd, b.near);

    char byte;
    ASSERT_EQ(::recv(b.near, &byte, 1, 0), 1);
    EXPECT_TRUE(sock_wait_any(set, 0)) << "nothing readable any more";
    // The byte was read, so this wait runs out at once and resets the flag from the previous wait.
    EXPECT_FALSE(set.ready(1)) << "every flag is cleared by the next wait";
}

TEST(WaitAny, IndexPastTheEndIsOutOfRange) {
    Pair a;
    // The same descriptor may appear twice. Valid indexes are 0 to 2.
    sock_set set(3, a.near, a.far, a.near);
    EXPECT_THROW(set.ready(3), std::out_of_range);
    EXPECT_THROW(set.at(3), std::out_of_range);
    const sock_set& constant = set;
    EXPECT_THROW(constant.at(255), std::out_of_range);
    // A count larger than the number of descriptors given is rejected when the set is built.
    EXPECT_THROW(sock_set(2, a.near), std::invalid_argument);
}

TEST(WaitAny, ClosedDescriptorsAreSkipped) {
    Pair a;
    int unused = ::dup(0);
    ::close(unused);
    sock_set set(2, unused, a.near);
    a.make_readable();
    // The descriptor that is not open is passed over, not treated as an error, so the readable one
    // is still found. A set holding only such descriptors ends at once with true.
    EXPECT_FALSE(sock_wait_any(set, 1000));
    EXPECT_FALSE(set.ready(0));
    EXPECT_TRUE(set.ready(1));
    sock_set nothing_open(1, unused);
    auto took = timed([&] { EXPECT_TRUE(sock_wait_any(nothing_open, 5000)); });
    EXPECT_LT(took, 1s);
}

}  // namespace
