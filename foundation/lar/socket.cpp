/*
 * Creates, connects, binds, accepts and closes IPv4 descriptors on POSIX sockets, keeping no state
 * between calls. Deadlines, waiting and per-socket setup come from lar::platform: connect_until
 * bounds a connect by a deadline made from the caller's limit, and prepare_socket is applied to
 * every descriptor this file hands out, whether created or accepted.
 */
#include "lar/socket.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "lar/exception.h"
#include "lar/platform_socket.h"
#include "lar/socket_address.h"

namespace {

// How many connections the kernel may queue for a listening socket before sock_accept takes them.
constexpr int listen_backlog = 5;

}  // namespace

bool sock_startup() { return true; }

int sock_create(bool udp, bool throw_flag) {
    int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    if (fd < 0) {
        if (throw_flag) throw lar::SocketException();
        return -1;
    }
    lar::platform::prepare_socket(fd);
    return fd;
}

bool sock_connect(int fd, const sockaddr_in& address, bool throw_flag, sock_time_limit limit) {
    // The deadline is fixed once from limit, so a connect that is retried inside connect_until
    // still ends by it; any nonzero result counts as failure.
    int failure = lar::platform::connect_until(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address,
                                               lar::platform::deadline_after(limit));
    if (failure == 0) return true;
    if (throw_flag) throw lar::UnableToConnectException();
    return false;
}

int sock_connect_stoppable(int fd, const sockaddr_in& address, sock_time_limit limit, sock_time_limit step,
                           const std::function<bool()>& keep_waiting) {
    return lar::platform::connect_until(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address,
                                        lar::platform::deadline_after(limit), keep_waiting, step);
}

std::string sock_local_address(int fd) {
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // Gives empty text when getsockname fails, fills a differently sized address, is not IPv4, or
    // reports the wildcard address of a socket not yet bound.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || length != sizeof local ||
        local.sin_family != AF_INET || local.sin_addr.s_addr == htonl(INADDR_ANY))
        return "";
    return sock_ntoa(local.sin_addr);
}

void sock_close(int& fd) {
    // fd is reset to 0 even when it was 0 to 2 and not closed, so the caller's variable never
    // names the old socket again.
    if (fd > 2) ::close(fd);
    fd = 0;
}

bool sock_end_sending(int fd) { return fd > 2 && ::shutdown(fd, SHUT_WR) == 0; }

bool sock_listen(int fd, std::uint16_t port, bool throw_flag) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
        ::listen(fd, listen_backlog) == 0)
        return true;
    if (throw_flag) throw lar::PortAlreadyUsedException();
    return false;
}

int sock_accept(int fd, sockaddr_in* peer) {
    sockaddr_in unused{};
    sockaddr_in* target = peer != nullptr ? peer : &unused;
    *target = sockaddr_in{};
    target->sin_family = AF_INET;
    socklen_t length = sizeof *target;
    int accepted;
    // A signal that interrupts accept retries it instead of failing; any other error returns -1.
    do {
        accepted = ::accept(fd, reinterpret_cast<sockaddr*>(target), &length);
    } while (accepted < 0 && errno == EINTR);
    if (accepted >= 0) lar::platform::prepare_socket(accepted);
    return accepted;
}
