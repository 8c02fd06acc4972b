// The socket calls against scripted peers on loopback: peers that close, reset, split
// their lines, never answer or never read. SIGPIPE keeps its default action in this
// process, so a send that raised it would end the test run.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "lar/exception.h"
#include "lar/sockets.h"
#include "loopback_peer.h"
#include "timed.h"

namespace {

using namespace std::chrono_literals;
using test_peer::loopback_peer;
using clock_type = std::chrono::steady_clock;
using test_support::timed;

// Every call expected to end by its time limit gets this limit. The tests then check that the time
// taken lies between the limit and the limit plus slack.
constexpr sock_time_limit short_limit = 300ms;
// How much later than its limit a bounded call may return on a loaded machine.
constexpr auto slack = 2s;

// F_GETFD fails on a descriptor that is not open, which tells whether a failing socket call closed
// fd.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// A connected client socket to the peer.
int connect_to(const loopback_peer& peer) {
    int fd = sock_create(false, true);
    // The throw flag is set, so a failed connect ends the test with an exception instead of
    // handing back a dead socket.
    sock_connect(fd, peer.where(), true, 2s);
    peer.wait_accepted();
    return fd;
}

// A connected client socket that has sent its first bytes to a closing peer.
int connect_and_hello(const loopback_peer& peer) {
    int fd = connect_to(peer);
    sock_send(fd, "hello", true, true, 2s);
    return fd;
}

TEST(SocketPeers, SigpipeKeepsItsDefaultAction) {
    // Guards this file's premise. With SIGPIPE ignored or handled, the send-failure tests below
    // would pass without proving that the sends avoid the signal.
    struct sigaction current {};
    ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
    EXPECT_EQ(current.sa_handler, SIG_DFL);
}

TEST(SocketPeers, ConnectAndExchangeBytes) {
    loopback_peer peer([](int fd, loopback_peer&) {
        char buffer[64];
        // If nothing arrives in time, n is 0 and the peer answers with just "got ".
        ssize_t n = test_peer::wait_readable(fd) ? ::recv(fd, buffer, sizeof buffer, 0) : 0;
        test_peer::send_all(fd, "got " + std::string(buffer, n > 0 ? n : 0));
    });
    int fd = connect_to(peer);
    // The string is built with an explicit length, so the NUL in the middle is sent and comes
    // back.
    ASSERT_TRUE(sock_send(fd, std::string("a\0b", 3), true, true, 2s));
    std::string reply;
    ASSERT_TRUE(sock_recv(fd, reply, true, 2s));
    EXPECT_EQ(reply, std::string("got a\0b\r\n", 9));
    sock_close(fd);
    // sock_close takes the descriptor by reference and sets it to 0.
    EXPECT_EQ(fd, 0);
}

TEST(SocketPeers, PeerClosingAtOnceFailsTheReceiveAndClosesTheSocket) {
    loopback_peer peer(test_peer::close_at_once);
    int fd = connect_and_hello(peer);
    std::string out = "old";
    // The non-throwing form returns false, clears out and closes the socket.
    EXPECT_FALSE(sock_recv(fd, out, false, 2s));
    EXPECT_EQ(out, "");
    EXPECT_FALSE(is_open(fd));
}

TEST(SocketPeers, PeerClosingAtOnceThrowsWithTheOutputUntouched) {
    loopback_peer peer(test_peer::close_at_once);
    int fd = connect_and_hello(peer);
    std::string out = "old";
    try {
        sock_recv(fd, out, true, 2s);
        FAIL() << "no exception";
    } catch (const lar::ConnectionResetException& e) {
        EXPECT_STREQ(e.what(), "ConnectionResetException");
        EXPECT_EQ(e.get_code(), 0u);
    }
    // The throwing form leaves out as it was, unlike the non-throwing form above, which cleared
    // it; the socket is closed either way.
    EXPECT_EQ(out, "old");
    EXPECT_FALSE(is_open(fd));
}

// Sends to a peer that has gone until the send fails. Without MSG_NOSIGNAL the failing
// send raises SIGPIPE, which ends this process.
void send_until_failure(const loopback_peer& peer, bool throw_flag) {
    int fd = connect_and_hello(peer);
    bool failed = false;
    // The first sends after the peer has gone can still land in the local buffer, and only a later
    // one sees the error. Hence up to 200 attempts with short pauses between them.
    for (int attempt = 0; attempt < 200 && !failed; ++attempt) {
        try {
            // Either failure form counts: false without the throw flag, or
            // ConnectionResetException with it.
            failed = !sock_send(fd, std::string(1024, 'x'), true, throw_flag, 2s);
        } catch (const lar::ConnectionResetException&) {
            failed = true;
        }
        if (!failed) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(failed);
    // The failing send must also close the socket.
    EXPECT_FALSE(is_open(fd));
}

TEST(SocketPeers, SendingToAClosedPeerFailsWithoutSigpipe) {
    loopback_peer closed(test_peer::close_at_once);
    send_until_failure(closed, false);
    loopback_peer closed_again(test_peer::close_at_once);
    send_until_failure(closed_again, true);
}

TEST(SocketPeers, SendingToAResettingPeerFailsWithoutSigpipe) {
    loopback_peer reset(test_peer::reset_at_once);
    send_until_failure(reset, false);
    loopback_peer reset_again(test_peer::reset_at_once);
    send_until_failure(reset_again, true);
}

// A connection shut for writing makes the very first send fail with EPIPE, the error that
// raises SIGPIPE unless the send says otherwise.
TEST(SocketPeers, SendingOnAConnectionShutForWritingFailsWithoutSigpipe) {
    for (bool throw_flag : {false, true}) {
        loopback_peer peer(test_peer::never_answer);
        int fd = connect_to(peer);
        // Shuts this end's own write side, so nothing sent afterwards can leave.
        ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
        bool failed = false;
        try {
            failed = !sock_send(fd, "MAIL FROM: <>", true, throw_flag, 2s);
        } catch (const lar::ConnectionResetException&) {
            failed = true;
        }
        EXPECT_TRUE(failed);
        EXPECT_FALSE(is_open(fd));
    }
}

// A half close: the peer reads the end of the stream, and answers; this end still reads it.
TEST(SocketPeers, EndingTheSendingLetsThePeerSeeTheEndAndStillAnswer) {
    loopback_peer peer([](int fd, loopback_peer&) {
        std::string said;
        char buffer[64];
        // Reads until the stream ends (recv returns 0) or until nothing more arrives, then answers
        // on its still-open write side.
        for (ssize_t n = 1; n > 0 && test_peer::wait_readable(fd);) {
            n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
        }
        test_peer::send_all(fd, "saw the end after " + said);
    });
    int fd = connect_to(peer);
    ASSERT_TRUE(sock_send(fd, "QUIT", true, true, 2s));
    EXPECT_TRUE(sock_end_sending(fd));
    std::string reply;
    ASSERT_TRUE(sock_recv(fd, reply, true, 2s));
    EXPECT_EQ(reply, "saw the end after QUIT\r\n");
    sock_close(fd);
    // After sock_close the variable is 0, and ending the sending on it must report failure.
    EXPECT_FALSE(sock_end_sending(fd));
}

TEST(SocketPeers, ResettingPeerFailsTheReceive) {
    loopback_peer peer(test_peer::reset_at_once);
    int fd = connect_and_hello(peer);
    std::string out;
    EXPECT_THROW(sock_recv(fd, out, true, 2s), lar::ConnectionResetException);
    EXPECT_FALSE(is_open(fd));
}

TEST(SocketPeers, CarriageReturnAndLineFeedInDifferentChunks) {
    loopback_peer peer([](int fd, loopback_peer&) {
        int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        test_peer::send_all(fd, "250 first\r");
        std::this_thread::sleep_for(100ms);
        test_peer::send_all(fd, "\n250 second\r");
        std::this_thread::sleep_for(100ms);
        test_peer::send_all(fd, "\nrest");
        // Keeps the connection open, so the last read ends by its time limit and not by a close.
        test_peer::drain_until_closed(fd);
    });
    int fd = connect_to(peer);
    std::string line, pending;
    ASSERT_TRUE(sock_read_line(fd, line, pending, true, 2s));
    EXPECT_EQ(line, "250 first");
    ASSERT_TRUE(sock_read_line(fd, line, pending, true, 2s));
    EXPECT_EQ(line, "250 second");
    // "rest" never gets its line feed: the call fails at its limit, keeping the text.
    EXPECT_FALSE(sock_read_line(fd, line, pending, false, short_limit));
    EXPECT_EQ(line, "rest");
    EXPECT_EQ(pending, "");
    // The call that failed at its limit has also closed the socket.
    EXPECT_FALSE(is_open(fd));
}

TEST(SocketPeers, SilentPeerReceiveEndsAtItsLimit) {
    loopback_peer peer(test_peer::never_answer);
    int fd = connect_to(peer);
    std::string out = "old";
    auto took = timed([&] { EXPECT_FALSE(sock_recv(fd, out, false, short_limit)); });
    EXPECT_GE(took, short_limit);
    EXPECT_LT(took, short_limit + slack);
    EXPECT_EQ(out, "");
    EXPECT_FALSE(is_open(fd));

    fd = -1;
    loopback_peer again(test_peer::never_answer);
    fd = connect_to(again);
    char buffer[16];
    // On the way in, length is the buffer size; on the way out, it is the number of bytes
    // received, which is 0 after the timeout.
    int length = sizeof buffer;
    took = timed(
        [&] { EXPECT_THROW(sock_recv(fd, buffer, length, true, short_limit), lar::ConnectionResetException); });
    EXPECT_LT(took, short_limit + slack);
    EXPECT_EQ(length, 0);
}

TEST(SocketPeers, SilentPeerLineAndPeekEndAtTheirLimit) {
    loopback_peer peer(test_peer::never_answer);
    int fd = connect_to(peer);
    std::string line, pending;
    auto took = timed(
        [&] { EXPECT_THROW(sock_read_line(fd, line, pending, true, short_limit), lar::ConnectionResetException); });
    EXPECT_GE(took, short_limit);
    EXPECT_LT(took, short_limit + slack);

    loopback_peer again(test_peer::never_answer);
    fd = connect_to(again);
    std::string out = "old";
    // A peek that times out leaves out as it was, unlike sock_recv, which cleared it. The socket
    // is still closed.
    took = timed([&] { EXPECT_FALSE(sock_peek(fd, out, 10, false, short_limit)); });
    EXPECT_LT(took, short_limit + slack);
    EXPECT_EQ(out, "old");
    EXPECT_FALSE(is_open(fd));
}

// A peer that sends a byte now and then keeps the connection busy but never ends its line:
// the limit holds for the whole line, not for each chunk.
TEST(SocketPeers, TricklingPeerCannotStretchALine) {
    loopback_peer peer([](int fd, loopback_peer& self) {
        // A byte every 20 ms would keep renewing a per-receive timeout. The read must still fail
        // once short_limit has passed for the whole line.
        auto until = clock_type::now() + test_peer::peer_patience;
        while (clock_type::now() < until) {
            if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
            std::this_thread::sleep_for(20ms);
        }
        self.wait_for_stop();
    });
    int fd = connect_to(peer);
    std::string line, pending;
    auto took = timed([&] { EXPECT_FALSE(sock_read_line(fd, line, pending, false, short_limit)); });
    EXPECT_GE(took, short_limit);
    EXPECT_LT(took, short_limit + slack);
    EXPECT_FALSE(line.empty());
    // What did arrive is kept in line, and it is nothing but the trickled x's.
    EXPECT_EQ(line.find_first_not_of('x'), std::string::npos);
}

TEST(SocketPeers, EndlessLineFailsPastTheCap) {
    loopback_peer peer([](int fd, loopback_peer&) {
        // Sends 64 KiB blocks that never contain a line end, until a send fails or the peer's time
        // runs out.
        std::string block(64 * 1024, 'y');
        auto until = clock_type::now() + test_peer::peer_patience;
        while (clock_type::now() < until)
            if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) <= 0) return;
    });
    int fd = connect_to(peer);
    std::string line, pending;
    EXPECT_THROW(sock_read_line(fd, line, pending, true, 5s), lar::ConnectionResetException);
    // The cap is checked after each chunk is added, so the line may overshoot it by up to one
    // chunk, but no more.
    EXPECT_GT(line.size(), sock_max_line_length);
    EXPECT_LE(line.size(), sock_max_line_length + sock_chunk_size);
    EXPECT_FALSE(is_open(fd));
}

TEST(SocketPeers, PeerThatNeverReadsEndsTheSendAtItsLimit) {
    loopback_peer peer(test_peer::never_answer);
    int fd = connect_to(peer);
    // Far more than the socket buffers on both sides hold.
    std::string flood(32 * 1024 * 1024, 'z');
    // The non-throwing form gives up at its limit with false and closes the socket.
    auto took = timed([&] { EXPECT_FALSE(sock_send(fd, flood, false, false, short_limit)); });
    EXPECT_GE(took, short_limit);
    EXPECT_LT(took, short_limit + slack);
    EXPECT_FALSE(is_open(fd));

    loopback_peer again(test_peer::never_answer);
    fd = connect_to(again);
    took = timed(
        [&] { EXPECT_THROW(sock_send(fd, flood, true, true, short_limit), lar::ConnectionResetException); });
    EXPECT_LT(took, short_limit + slack);
}

TEST(SocketPeers, RefusedConnectFails) {
    // Holds a loopback port that nothing accepts on, so connecting to it is refused.
    const test_support::HeldPort dead;
    const sockaddr_in gone = test_support::loopback_address(dead.port());

    int fd = sock_create(false, true);
    EXPECT_FALSE(sock_connect(fd, gone, false, 2s));
    EXPECT_TRUE(is_open(fd)) << "a failed connect leaves the socket to its caller";
    sock_close(fd);

    fd = sock_create(false, true);
    try {
        sock_connect(fd, gone, true, 2s);
        FAIL() << "no exception";
    } catch (const lar::UnableToConnectException& e) {
        EXPECT_STREQ(e.what(), "UnableToConnectException");
    }
    sock_close(fd);
}

// A listener whose accept queue is full drops further connection requests unanswered; a
// connect to it can only end by its time limit.
TEST(SocketPeers, UnansweredConnectEndsAtItsLimit) {
    // Port 0 lets the system choose a free port.
    test_support::LoopbackListener listener(0);
    const sockaddr_in target = test_support::loopback_address(listener.port());
    std::vector<int> queued;
    bool timed_out = false;
    // The listener never accepts, so each connect that succeeds fills the queue further. Once the
    // queue is full, a connect hangs until short_limit, and 16 attempts bound the loop.
    for (int attempt = 0; attempt < 16 && !timed_out; ++attempt) {
        int fd = sock_create(false, true);
        auto start = clock_type::now();
        bool connected = sock_connect(fd, target, false, short_limit);
        auto took = clock_type::now() - start;
        if (connected) {
            queued.push_back(fd);
            continue;
        }
        timed_out = true;
        EXPECT_GE(took, short_limit);
        EXPECT_LT(took, short_limit + slack);
        // A timed-out connect leaves the socket open to its caller, just as a refused one does.
        EXPECT_TRUE(is_open(fd));
        sock_close(fd);
        fd = sock_create(false, true);
        // The throwing form must raise UnableToConnectException at the same limit.
        EXPECT_THROW(sock_connect(fd, target, true, short_limit), lar::UnableToConnectException);
        sock_close(fd);
    }
    EXPECT_TRUE(timed_out);
    // Closing the queued sockets only now keeps the listener's queue full until the timed-out
    // connects have been tested.
    for (int fd : queued) sock_close(fd);
}

TEST(SocketPeers, ConnectedSocketStaysBlockingAfterATimedConnect) {
    loopback_peer peer(test_peer::never_answer);
    int fd = connect_to(peer);
    // However the timed connect waited, the connected socket must come back without O_NONBLOCK
    // set.
    EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    sock_close(fd);
}

}  // namespace
