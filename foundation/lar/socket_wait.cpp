/*
 * Waits with poll for sockets to become readable, under a deadline computed once from the
 * millisecond limit. sock_wait_any copies the set into a pollfd array in the same order, then
 * copies the results back by walking both side by side.
 */
#include "lar/socket_wait.h"

#include <chrono>

#include "lar/platform_socket.h"

namespace {

// What poll reports for a readable socket, including one at its end of file or in error.
constexpr short readable_events = POLLIN | POLLHUP | POLLERR;

}  // namespace

bool sock_wait_readable(int fd, unsigned limit_ms) {
    auto until = lar::platform::deadline_after(std::chrono::milliseconds(limit_ms));
    // Only POLLIN is asked for here. A timeout, a failed wait or any other result but ready gives
    // true.
    return lar::platform::wait_for(fd, POLLIN, until) != lar::platform::wait_result::ready;
}

bool sock_wait_any(sock_set& set, unsigned limit_ms) {
    std::vector<pollfd> entries;
    entries.reserve(set.size());
    for (sock_set_entry& entry : set) {
        entry.ready = false;
        entries.push_back(pollfd{entry.fd, POLLIN, 0});
    }
    auto until = lar::platform::deadline_after(std::chrono::milliseconds(limit_ms));
    // On a timeout or a failure the ready flags cleared above stay false.
    if (lar::platform::poll_until(entries.data(), entries.size(), until) != lar::platform::wait_result::ready)
        return true;
    bool any = false;
    auto polled = entries.begin();
    for (sock_set_entry& entry : set) {
        // Because readable_events includes hang-up and error, a socket at its end or in error also
        // counts as ready.
        entry.ready = (polled->revents & readable_events) != 0;
        any = any || entry.ready;
        ++polled;
    }
    return !any;
}
