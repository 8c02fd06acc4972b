// Socket calls whose outcome needs no scripted peer: descriptors, addresses, bytes over a
// connected pair, listening and accepting.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>

#include "dropping_listener.h"
#include "lar/exception.h"
#include "lar/sockets.h"
#include "loopback_peer.h"

namespace {

using namespace std::chrono_literals;

// fcntl with F_GETFD returns -1 only for a descriptor that is not open, so this tells open from
// closed without changing any flag.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends of a TCP connection over loopback, made with the layer's own calls.
struct TcpPair {
    // With port 0, the system picks the port, and getsockname reads back the one bound. The client
    // connects before sock_accept runs, so the connection is already queued when the listener
    // accepts it.
    TcpPair() {
        listener = sock_create(false, true);
        sock_listen(listener, 0, true);
        sockaddr_in bound{};
        socklen_t length = sizeof bound;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
        client = sock_create(false, true);
        sock_connect(client, sock_make_address("127.0.0.1", ntohs(bound.sin_port), true), true, 2s);
        sockaddr_in peer{};
        server = sock_accept(listener, &peer);
        peer_address = peer;
    }
    // sock_close zeroes what it closes, so a member a test already closed arrives here as 0.
    // CloseLeavesZeroAndSparesStandardDescriptors shows that a 0 is left alone.
    ~TcpPair() {
        sock_close(client);
        sock_close(server);
        sock_close(listener);
    }
    // Everything queued for the server end right now.
    std::string drain_server() {
        std::string all;
        char buffer[4096];
        // The loop ends when no data comes within 200 ms, when recv returns 0 at the peer's close,
        // or on error. Bytes still in flight after such a pause are not included.
        while (test_peer::wait_readable(server, 200ms)) {
            ssize_t n = ::recv(server, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n <= 0) break;
            all.append(buffer, static_cast<std::size_t>(n));
        }
        return all;
    }
    int listener = 0, client = 0, server = 0;
    sockaddr_in peer_address{};
};

TEST(Sockets, StartupNeedsNothing) { EXPECT_TRUE(sock_startup()); }

TEST(Sockets, CloseLeavesZeroAndSparesStandardDescriptors) {
    // Each value, including the standard descriptors and the invalid -1, leaves the variable at 0.
    // The checks below show that 1 and 2 stay open.
    for (int value : {0, 1, 2, -1}) {
        int fd = value;
        sock_close(fd);
        EXPECT_EQ(fd, 0) << value;
    }
    EXPECT_TRUE(is_open(1));
    EXPECT_TRUE(is_open(2));
    int fd = sock_create(false, true);
    // Descriptors 0 to 2 are the open standard streams, and a new socket takes the lowest free
    // number, so it lands above them.
    ASSERT_GT(fd, 2);
    int number = fd;
    sock_close(fd);
    EXPECT_EQ(fd, 0);
    EXPECT_FALSE(is_open(number));
}

TEST(Sockets, CreateMakesTcpAndUdpSockets) {
    for (bool udp : {false, true}) {
        int fd = sock_create(udp, false);
        ASSERT_GT(fd, 2);
        int type = 0;
        socklen_t length = sizeof type;
        ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length);
        EXPECT_EQ(type, udp ? SOCK_DGRAM : SOCK_STREAM);
        sock_close(fd);
    }
}

// The soft descriptor limit is set to the lowest free number, so no new descriptor fits. For
// example, if 0 to 4 are open, dup gives 5 and the limit becomes 5. The false flag then yields -1,
// and true yields a SocketException.
TEST(Sockets, CreateWithoutADescriptorLeft) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit none = saved;
    none.rlim_cur = static_cast<rlim_t>(lowest_free);  // no new descriptor can be had
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
    int quiet = sock_create(false, false);
    std::exception_ptr caught;
    try {
        sock_create(false, true);
    } catch (...) {
        caught = std::current_exception();
    }
    ::setrlimit(RLIMIT_NOFILE, &saved);  // before anything else: the sanitizers need descriptors
    EXPECT_EQ(quiet, -1);
    std::string thrown;
    try {
        if (caught) std::rethrow_exception(caught);
    } catch (const lar::SocketException& e) {
        thrown = e.what();
    }
    // If nothing was thrown, caught stays null and thrown stays empty, so this check fails.
    EXPECT_EQ(thrown, "SocketException");
}

TEST(Addresses, MakeAddress) {
    // With false, bad text gives an address that keeps its family and port but has a zero address.
    // With true, it throws with code 0.
    sockaddr_in good = sock_make_address("192.168.0.1", 25, true);
    EXPECT_EQ(good.sin_family, AF_INET);
    EXPECT_EQ(good.sin_port, htons(25));
    EXPECT_EQ(good.sin_addr.s_addr, htonl(0xC0A80001));
    // All-ones text is rejected along with an octet over 255, a host name and empty text.
    for (const char* bad : {"10.0.0.300", "255.255.255.255", "mail.example", ""}) {
        sockaddr_in quiet = sock_make_address(bad, 25, false);
        EXPECT_EQ(quiet.sin_family, AF_INET) << bad;
        EXPECT_EQ(quiet.sin_port, htons(25)) << bad;
        EXPECT_EQ(quiet.sin_addr.s_addr, 0u) << bad;
        try {
            sock_make_address(bad, 25, true);
            ADD_FAILURE() << bad;
        } catch (const lar::SocketException& e) {
            EXPECT_STREQ(e.what(), "Invalid IP Address");
            EXPECT_EQ(e.get_code(), 0u);
        }
    }
}

TEST(Addresses, ParseAndFormat) {
    EXPECT_EQ(sock_parse_ipv4("127.0.0.1", true), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(sock_parse_ipv4("255.255.255.254", true), htonl(0xFFFFFFFE));
    EXPECT_EQ(sock_parse_ipv4("255.255.255.255", false), 0u);
    EXPECT_EQ(sock_parse_ipv4("1.2.3.4.5", false), 0u);
    EXPECT_THROW(sock_parse_ipv4("255.255.255.255", true), lar::SocketException);

    struct Case {
        std::uint32_t host_order;
        const char* text;
    } cases[] = {
        {0xC0A80001, "192.168.0.1"}, {0, "0.0.0.0"}, {0xFFFFFFFF, "255.255.255.255"}, {0x0A00000A, "10.0.0.10"}};
    for (const auto& c : cases) {
        // The first function takes a host-order number and the second an in_addr in network order.
        // Both must give the same text.
        EXPECT_EQ(sock_ipv4_to_string(c.host_order), c.text);
        EXPECT_EQ(sock_ntoa(in_addr{htonl(c.host_order)}), c.text);
    }
}

TEST(Sockets, SendsExactlyTheBytesAskedFor) {
    TcpPair pair;
    // The explicit length keeps the embedded NUL. Without it, the string would end after "a".
    const std::string data("a\0b", 3);
    // The boolean adds CRLF. An empty text sends nothing without it and "\r\n" with it, and the 3
    // data bytes become 5.
    EXPECT_TRUE(sock_send(pair.client, "", false, true));
    EXPECT_EQ(pair.drain_server(), "") << "an empty send sends nothing";
    EXPECT_TRUE(sock_send(pair.client, "", true, true));
    EXPECT_EQ(pair.drain_server(), "\r\n");
    EXPECT_TRUE(sock_send(pair.client, data, true, true));
    EXPECT_EQ(data.size(), 3u) << "the caller's data is not changed";
    EXPECT_EQ(pair.drain_server(), std::string("a\0b\r\n", 5));
    // Socket buffers cannot take 3 MiB at once, so sock_send has to loop over partial writes. The
    // reader thread drains the other end meanwhile, or the send would stall until its 5 s limit.
    std::string large(3 * 1024 * 1024, 'L');  // more than one call of the system takes
    std::string received;
    std::thread reader([&] {
        char buffer[65536];
        while (received.size() < large.size() && test_peer::wait_readable(pair.server, 5s)) {
            ssize_t n = ::recv(pair.server, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    EXPECT_TRUE(sock_send(pair.client, large, false, true, 5s));
    reader.join();
    EXPECT_EQ(received.size(), large.size());
}

TEST(Sockets, ReceivesBinaryChunksOfBoundedSize) {
    TcpPair pair;
    test_peer::send_all(pair.server, std::string("x\0y", 3));
    std::string out;
    ASSERT_TRUE(sock_recv(pair.client, out, true, 2s));
    EXPECT_EQ(out, std::string("x\0y", 3));

    // Three chunks' worth are queued, and the pause lets them all arrive. A single receive must
    // still return no more than sock_chunk_size.
    test_peer::send_all(pair.server, std::string(3 * sock_chunk_size, 'c'));
    ASSERT_TRUE(test_peer::wait_readable(pair.client));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(sock_recv(pair.client, out, true, 2s));
    EXPECT_GT(out.size(), 0u);
    EXPECT_LE(out.size(), sock_chunk_size);

    char buffer[10];
    // length gives the most bytes wanted, and after the call it holds the count read. Here that is
    // 4 of the remaining 'c' bytes.
    int length = 4;
    ASSERT_TRUE(sock_recv(pair.client, buffer, length, true, 2s));
    EXPECT_EQ(length, 4);
    EXPECT_EQ(std::string(buffer, 4), "cccc");
}

TEST(Sockets, PeekLeavesTheBytesQueued) {
    TcpPair pair;
    test_peer::send_all(pair.server, "+OK ready\r\n");
    ASSERT_TRUE(test_peer::wait_readable(pair.client));
    std::string seen;
    // Peeking copies 3 bytes without removing them, so the line read after it starts from the
    // first byte. The CRLF is not part of the line.
    ASSERT_TRUE(sock_peek(pair.client, seen, 3, true, 2s));
    EXPECT_EQ(seen, "+OK");
    std::string line, pending;
    ASSERT_TRUE(sock_read_line(pair.client, line, pending, true, 2s));
    EXPECT_EQ(line, "+OK ready");
}

TEST(Sockets, PeekAtAClosedPeerFailsAndCloses) {
    TcpPair pair;
    sock_close(pair.server);
    std::string seen = "old";
    // sock_peek closes the descriptor when it fails. Zeroing the member first stops the destructor
    // from closing that number again.
    int fd = pair.client;
    pair.client = 0;
    EXPECT_FALSE(sock_peek(fd, seen, 10, false, 2s));
    EXPECT_EQ(seen, "old");
    EXPECT_FALSE(is_open(fd));
}

TEST(Sockets, LocalAddressIsThatOfTheConnectionsOwnEnd) {
    TcpPair pair;
    EXPECT_EQ(sock_local_address(pair.client), "127.0.0.1");
    EXPECT_EQ(sock_local_address(pair.server), "127.0.0.1");
    // A listener bound to every local address gives empty text, as do an unbound socket and -1.
    EXPECT_EQ(sock_local_address(pair.listener), "");  // every local address
    int unbound = sock_create(false, true);
    EXPECT_EQ(sock_local_address(unbound), "");
    sock_close(unbound);
    EXPECT_EQ(sock_local_address(-1), "");
}

// A connection that hangs (its requests dropped) ends when the caller says so, between steps,
// or at the limit; a refusal and a success end it at once.
TEST(Sockets, StoppableConnectEndsWhenToldToOrAtItsLimit) {
    const test_support::DroppingListener gone;
    const sockaddr_in hanging = sock_make_address("127.0.0.1", gone.port(), true);
    int fd = sock_create(false, true);
    unsigned asked = 0;
    // The callback is asked between 10 ms steps. It answers true twice and false on the third ask,
    // so the connect ends with ECANCELED long before the 60 s limit.
    EXPECT_EQ(sock_connect_stoppable(fd, hanging, 60s, 10ms, [&asked] { return ++asked < 3; }), ECANCELED);
    EXPECT_EQ(asked, 3u);
    sock_close(fd);

    fd = sock_create(false, true);
    // With a callback that never stops it, the 50 ms limit ends the connect with ETIMEDOUT.
    EXPECT_EQ(sock_connect_stoppable(fd, hanging, 50ms, 10ms, [] { return true; }), ETIMEDOUT);
    sock_close(fd);

    // Bound and not listening: its port refuses connections.
    int closed = sock_create(false, true);
    sockaddr_in unused = sock_make_address("127.0.0.1", 0, true);
    socklen_t length = sizeof unused;
    ASSERT_EQ(::bind(closed, reinterpret_cast<sockaddr*>(&unused), sizeof unused), 0);
    ASSERT_EQ(::getsockname(closed, reinterpret_cast<sockaddr*>(&unused), &length), 0);
    fd = sock_create(false, true);
    // The port is bound but not listening, so the connect is refused at once instead of waiting
    // out 10 s.
    EXPECT_EQ(sock_connect_stoppable(fd, unused, 10s, 10ms, [] { return true; }), ECONNREFUSED);
    sock_close(fd);
    sock_close(closed);

    int listener = sock_create(false, true);
    ASSERT_TRUE(sock_listen(listener, 0, true));
    sockaddr_in bound{};
    length = sizeof bound;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length);
    fd = sock_create(false, true);
    EXPECT_EQ(sock_connect_stoppable(fd, sock_make_address("127.0.0.1", ntohs(bound.sin_port), true), 10s, 10ms,
                                     [] { return true; }),
              0);
    sock_close(fd);
    sock_close(listener);
}

TEST(Sockets, ListenAcceptAndAPortInUse) {
    TcpPair pair;
    EXPECT_GT(pair.server, 2);
    EXPECT_EQ(pair.peer_address.sin_family, AF_INET);
    EXPECT_EQ(pair.peer_address.sin_addr.s_addr, htonl(INADDR_LOOPBACK));

    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    ::getsockname(pair.listener, reinterpret_cast<sockaddr*>(&bound), &length);
    int second = sock_create(false, true);
    // The port is held by the listener. With false the call returns false, and with true it throws
    // PortAlreadyUsedException.
    EXPECT_FALSE(sock_listen(second, ntohs(bound.sin_port), false));
    try {
        sock_listen(second, ntohs(bound.sin_port), true);
        ADD_FAILURE() << "no exception";
    } catch (const lar::PortAlreadyUsedException& e) {
        EXPECT_STREQ(e.what(), "PortAlreadyUsedException");
    }
    sock_close(second);
    // An invalid descriptor gives -1, and a null address pointer is accepted.
    EXPECT_EQ(sock_accept(-1, nullptr), -1);
}

}  // namespace
