/*
 * Sends and receives on connected descriptors without any system call blocking past the caller's
 * limit. Each call fixes one deadline from its limit, waits for readiness with wait_for, then
 * sends or receives with MSG_DONTWAIT, going back to wait while the deadline allows. Every failure
 * goes through fail_connection, which closes the descriptor and then throws or returns false by
 * throw_flag.
 */
#include <sys/socket.h>

#include <cerrno>

#include "lar/exception.h"
#include "lar/platform_socket.h"
#include "lar/socket.h"

namespace {

using lar::platform::deadline;
using lar::platform::wait_for;
using lar::platform::wait_result;

// One receive that waits at most until the deadline for the first byte. Returns the byte
// count, 0 when the peer closed, -1 on an error or when the deadline passed.
ssize_t receive_until(int fd, char* buffer, std::size_t length, int flags, deadline until) {
    // EINTR, or readiness that yields no data (EAGAIN), loops back to wait against the same
    // deadline, so retries never extend the bound.
    for (;;) {
        if (wait_for(fd, POLLIN, until) != wait_result::ready) return -1;
        ssize_t received = ::recv(fd, buffer, length, lar::platform::recv_flags | MSG_DONTWAIT | flags);
        if (received >= 0) return received;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    }
}

// Closes the socket of a failed call (the caller's own copy of the descriptor) and throws
// when asked.
bool fail_connection(int fd, bool throw_flag) {
    // Closes only this by-value copy; the caller's own variable still holds the old number until
    // the caller sets it to 0.
    sock_close(fd);
    if (throw_flag) throw lar::ConnectionResetException();
    return false;
}

}  // namespace

bool sock_send(int fd, const std::string& data, bool crlf, bool throw_flag, sock_time_limit limit) {
    // Copied so CR LF can be added without changing the caller's text.
    std::string message = data;
    if (crlf) message += "\r\n";
    deadline until = lar::platform::deadline_after(limit);
    std::size_t sent = 0;
    // Partial sends advance sent: a 10-byte message accepted as 4 then 6 bytes takes two passes. A
    // full buffer waits for POLLOUT until the one deadline; a zero count or any other error fails.
    while (sent < message.size()) {
        ssize_t count = ::send(fd, message.data() + sent, message.size() - sent,
                               lar::platform::send_flags | MSG_DONTWAIT);
        if (count > 0) {
            sent += static_cast<std::size_t>(count);
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
            wait_for(fd, POLLOUT, until) == wait_result::ready)
            continue;
        return fail_connection(fd, throw_flag);
    }
    return true;
}

bool sock_recv(int fd, std::string& out, bool throw_flag, sock_time_limit limit) {
    char buffer[sock_chunk_size];
    ssize_t received = receive_until(fd, buffer, sizeof buffer, 0, lar::platform::deadline_after(limit));
    if (received > 0) {
        out.assign(buffer, static_cast<std::size_t>(received));
        return true;
    }
    // Out is emptied only on the non-throwing path, so a thrown failure leaves it as it was.
    if (!throw_flag) out.clear();
    return fail_connection(fd, throw_flag);
}

bool sock_recv(int fd, char* buffer, int& length, bool throw_flag, sock_time_limit limit) {
    // A length of zero or less takes no receive and fails like a broken connection, closing the
    // socket.
    ssize_t received = length > 0 ? receive_until(fd, buffer, static_cast<std::size_t>(length), 0,
                                                  lar::platform::deadline_after(limit))
                                  : -1;
    if (received > 0) {
        length = static_cast<int>(received);
        return true;
    }
    length = 0;
    return fail_connection(fd, throw_flag);
}

bool sock_peek(int fd, std::string& out, std::uint8_t max_length, bool throw_flag, sock_time_limit limit) {
    // 255 is the largest value max_length can hold, so any requested peek fits; MSG_PEEK leaves
    // the bytes queued.
    char buffer[255];
    ssize_t received = max_length > 0
                           ? receive_until(fd, buffer, max_length, MSG_PEEK, lar::platform::deadline_after(limit))
                           : -1;
    if (received > 0) {
        out.assign(buffer, static_cast<std::size_t>(received));
        return true;
    }
    return fail_connection(fd, throw_flag);
}
