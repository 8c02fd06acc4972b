#include <algorithm>

#include "lar/exception.h"
#include "lar/platform_socket.h"
#include "lar/socket.h"

namespace {

constexpr char line_feed = '\n';
constexpr char carriage_return = '\r';

sock_time_limit time_left(lar::platform::deadline until) {
    auto left = std::chrono::ceil<sock_time_limit>(until - lar::platform::clock::now());
    return std::max(left, sock_time_limit::zero());
}

}  // namespace

bool sock_read_line(int fd, std::string& line, std::string& pending, bool throw_flag, sock_time_limit limit) {
    auto until = lar::platform::deadline_after(limit);
    line.clear();
    for (;;) {
        std::size_t end = pending.find(line_feed);
        line.append(pending, 0, end);  // all of pending when there is no line feed
        if (line.size() > sock_max_line_length) {
            // A peer that never ends its line must not make the line grow without bound.
            sock_close(fd);
            if (throw_flag) throw lar::ConnectionResetException();
            pending.clear();
            return false;
        }
        if (end != std::string::npos) {
            pending.erase(0, end + 1);
            if (!line.empty() && line.back() == carriage_return) line.pop_back();
            return true;
        }
        // pending is in line now: the next chunk replaces it.
        if (!sock_recv(fd, pending, throw_flag, time_left(until))) return false;
    }
}
