#pragma once

// The one scripted TCP peer of the tests: it listens on 127.0.0.1 and an ephemeral port,
// accepts one connection on a thread of its own and runs its script on it, then closes the
// connection (unless the script hung up itself). Every wait of the peer is bounded, so a
// failing test cannot hang on it. ScriptedPeer (scripted_peer.h) plays a list of steps on it.

#include <netinet/in.h>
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

#include "loopback.h"

namespace test_peer {

using namespace std::chrono_literals;

// Longest time any peer waits for anything.
constexpr auto peer_patience = 10s;

// Waits until fd is readable (or hung up) or the patience runs out.
inline bool wait_readable(int fd, std::chrono::milliseconds limit =
                                      std::chrono::duration_cast<std::chrono::milliseconds>(peer_patience)) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(limit.count())) > 0;
}

// Sends all of text (the peer's own sends must not raise SIGPIPE either).
inline void send_all(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

// Reads until the client closes or the patience runs out.
inline void drain_until_closed(int fd) {
    char buffer[4096];
    auto until = std::chrono::steady_clock::now() + peer_patience;
    while (std::chrono::steady_clock::now() < until && wait_readable(fd, 100ms)) {
        if (::recv(fd, buffer, sizeof buffer, MSG_NOSIGNAL) <= 0) return;
    }
}

class loopback_peer {
public:
    using script = std::function<void(int fd, loopback_peer& peer)>;

    explicit loopback_peer(script run) : address(test_support::loopback_address(listener.port())) {
        worker = std::thread([this, run] {
            if (!wait_readable(listener.fd())) return;
            const int fd = ::accept(listener.fd(), nullptr, nullptr);
            accepted = true;
            if (fd < 0) return;
            run(fd, *this);
            if (!hung_up) ::close(fd);
        });
    }
    ~loopback_peer() {
        stop();
        join();
    }
    loopback_peer(const loopback_peer&) = delete;
    loopback_peer& operator=(const loopback_peer&) = delete;

    const sockaddr_in& where() const { return address; }

    // Waits (bounded) until the peer has accepted the connection. From then on the peer
    // opens no descriptor, so a number the client's calls close stays free.
    void wait_accepted() const {
        auto until = std::chrono::steady_clock::now() + peer_patience;
        while (!accepted && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    }

    // Tells a waiting script to end.
    void stop() { stopping = true; }
    // Waits (bounded) until the test calls stop().
    void wait_for_stop() {
        auto until = std::chrono::steady_clock::now() + peer_patience;
        while (!stopping && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    }
    // Closes the connection from within the script; the peer then leaves it alone.
    void hang_up(int fd) {
        ::close(fd);
        hung_up = true;
    }
    // Waits for the script to end.
    void join() {
        if (worker.joinable()) worker.join();
    }

private:
    test_support::LoopbackListener listener;
    sockaddr_in address;
    std::atomic<bool> stopping{false};
    std::atomic<bool> accepted{false};
    bool hung_up = false;  // the worker's own
    std::thread worker;
};

// Scripts used by several tests. The closing peers act as soon as the client's first bytes
// arrive (the client sends them once it is connected), so that the close or reset cannot
// overtake the client's own connect.
inline void read_hello(int fd) {
    char buffer[64];
    if (wait_readable(fd)) (void)::recv(fd, buffer, sizeof buffer, 0);
}

inline void close_at_once(int fd, loopback_peer&) { read_hello(fd); }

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
