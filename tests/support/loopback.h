#pragma once

// Loopback sockets for tests that stand in for peers: a listener on 127.0.0.1 and an
// ephemeral port, a port held so that nothing else can take it, and a probe whether a port
// accepts. No port is ever merely found free and let go: the kernel hands out the same
// range to every test running at the same time, for their listeners and their outgoing
// connections.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>

namespace test_support {

// The address of 127.0.0.1 and port.
inline sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A loopback port kept for the test: a socket bound to 127.0.0.1 and a port the kernel
// picks (or the given one), never listening. While it is held, connections to the port are
// refused, and the kernel hands the port to no other socket: not to a bind to port 0, not
// to an outgoing connection, in this process or any other. A port merely found free and let
// go again can be handed to anyone before the test uses it, which a parallel run of the
// suite does. The socket allows address reuse, so a server that allows it too
// (LoopbackListener, Postfix, Dovecot) can listen on the port while it is held; once that
// server is gone the port refuses connections again. Programs the tests start do not
// inherit the socket.
class HeldPort {
public:
    explicit HeldPort(std::uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket failed");
        const int reuse = 1;
        sockaddr_in address = loopback_address(port);
        socklen_t length = sizeof address;
        if (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot hold a loopback port");
        }
        port_ = ntohs(address.sin_port);
    }
    ~HeldPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;

    std::uint16_t port() const { return port_; }
    // Leaves the socket open until the test program ends: the descriptor ends with the process.
    void hold_until_exit() { fd_ = -1; }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// The port of a server's start number attempt (from 1) that starts again on a fresh port when
// it finds its own taken: first_port for the first, when one is given; else a port held anew
// in held, which the server keeps while it runs.
inline std::uint16_t port_of_start(int attempt, std::uint16_t first_port, std::optional<HeldPort>& held) {
    if (attempt == 1 && first_port != 0) return first_port;
    held.emplace();
    return held->port();
}

// A socket listening on 127.0.0.1 and a port the kernel picks (or the given one, which an
// earlier listener or a HeldPort may hold); owns the socket, which programs the tests start
// do not inherit. The port is held before the listener binds it, and stays held once the
// listener has gone, until the test program ends: a program under test may still know it,
// and must find it refusing connections, not another test's listener that the kernel
// handed the port to.
class LoopbackListener {
public:
    explicit LoopbackListener(int backlog = 5, std::uint16_t port = 0)
        : held_(port), fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw std::runtime_error("socket failed");
        const int reuse = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
        sockaddr_in address = loopback_address(held_.port());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, backlog) != 0) {
            ::close(fd_);
            throw std::runtime_error("cannot listen on loopback");
        }
    }
    ~LoopbackListener() {
        ::close(fd_);
        held_.hold_until_exit();
    }
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int fd() const { return fd_; }
    std::uint16_t port() const { return held_.port(); }
    // Whether a connection waits to be accepted within ms.
    bool connection_waiting(int ms) const {
        pollfd entry{fd_, POLLIN, 0};
        return ::poll(&entry, 1, ms) > 0;
    }

private:
    HeldPort held_;
    int fd_;
};

// Whether a server accepts connections on 127.0.0.1 and port.
inline bool loopback_accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback_address(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

}  // namespace test_support
