#pragma once

// A scripted TCP peer on 127.0.0.1 for the socket tests: it listens on an ephemeral port,
// accepts one connection on a thread of its own and runs its script on it. Every wait of
// the peer is bounded, so a failing test cannot hang on it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace test_peer {

using namespace std::chrono_literals;

// Longest time any peer waits for anything.
constexpr auto peer_patience = 10s;

// A listening socket on 127.0.0.1 and an ephemeral port.
inline int listen_loopback(int backlog = 5) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 || ::listen(fd, backlog) != 0)
        throw std::runtime_error("bind/listen");
    return fd;
}

inline sockaddr_in address_of(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Waits until fd is readable (or hung up) or the patience runs out.
inline bool wait_readable(int fd, std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(peer_patience)) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) > 0;
}

// Sends all of text (the peer's own sends must not raise SIGPIPE either).
inline void send_all(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return;
        sent += static_cast<std::size_t>(n);
    }
}

// Reads until the client closes or the patience runs out.
inline void drain_until_closed(int fd) {
    char buffer[4096];
    auto until = std::chrono::steady_clock::now() + peer_patience;
    while (std::chrono::steady_clock::now() < until && wait_readable(fd, 100ms)) {
        if (::recv(fd, buffer, sizeof buffer, MSG_NOSIGNAL) <= 0)
            return;
    }
}

class loopback_peer {
public:
    using script = std::function<void(int fd, loopback_peer& peer)>;

    explicit loopback_peer(script run) : listener(listen_loopback()), address(address_of(listener)) {
        worker = std::thread([this, run] {
            if (!wait_readable(listener))
                return;
            int fd = ::accept(listener, nullptr, nullptr);
            accepted = true;
            if (fd < 0)
                return;
            run(fd, *this);
            ::close(fd);
        });
    }
    ~loopback_peer() {
        stop();
        worker.join();
        ::close(listener);
    }

    const sockaddr_in& where() const { return address; }

    // Waits (bounded) until the peer has accepted the connection. From then on the peer
    // opens no descriptor, so a number the client's calls close stays free.
    void wait_accepted() const {
        auto until = std::chrono::steady_clock::now() + peer_patience;
        while (!accepted && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(1ms);
    }

    // Tells a waiting script to end.
    void stop() { stopping = true; }
    // Waits (bounded) until the test calls stop().
    void wait_for_stop() {
        auto until = std::chrono::steady_clock::now() + peer_patience;
        while (!stopping && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(5ms);
    }

private:
    int listener;
    sockaddr_in address;
    std::atomic<bool> stopping{false};
    std::atomic<bool> accepted{false};
    std::thread worker;
};

// Scripts used by several tests. The closing peers act as soon as the client's first bytes
// arrive (the client sends them once it is connected), so that the close or reset cannot
// overtake the client's own connect.
inline void read_hello(int fd) {
    char buffer[64];
    if (wait_readable(fd))
        (void)::recv(fd, buffer, sizeof buffer, 0);
}

inline void close_at_once(int fd, loopback_peer&) {
    read_hello(fd);
}

inline void reset_at_once(int fd, loopback_peer&) {
    read_hello(fd);
    linger hard{1, 0};  // closing with a zero linger time sends RST
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

inline void never_answer(int fd, loopback_peer& peer) {
    peer.wait_for_stop();
    (void)fd;
}

}  // namespace test_peer
