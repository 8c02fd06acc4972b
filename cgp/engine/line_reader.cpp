/*
 * Splits a descriptor's bytes into lines through a fixed buffer. next takes one byte at a time and
 * calls fill with waiting whenever the buffer is used up. After a terminator it calls fill only
 * without waiting, so a pair byte that has not yet arrived is never waited for.
 */
#include "cgp/engine/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace cgp {

namespace {

// Whether input (or its end) can be read within timeout_ms; -1 waits without limit.
bool input_ready(int descriptor, int timeout_ms) {
    pollfd ready{descriptor, POLLIN, 0};
    int polled;
    do polled = poll(&ready, 1, timeout_ms);
    while (polled < 0 && errno == EINTR);
    return polled > 0;
}

}  // namespace

bool LineReader::fill(bool wait) {
    if (finished) return false;
    // With nothing pending, this returns false but leaves finished unset, so a later waiting call
    // can still read.
    if (!wait && !input_ready(descriptor, 0)) return false;
    for (;;) {
        const ssize_t got = read(descriptor, buffer, chunk_size);
        if (got > 0) {
            begin = 0;
            end = static_cast<std::size_t>(got);
            return true;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor that the parent left non-blocking.
            if (!wait) return false;
            // A non-blocking descriptor waits in poll and then reads again. A failed poll falls
            // through and ends the input.
            if (input_ready(descriptor, -1)) continue;
        }
        finished = true;
        return false;
    }
}

bool LineReader::next(std::string& line) {
    line.clear();
    bool any = false;
    for (;;) {
        if (begin == end && !fill(true)) return any;
        any = true;
        const char c = buffer[begin++];
        if (c != '\n' && c != '\r') {
            line += c;
            continue;
        }
        const char pair = c == '\n' ? '\r' : '\n';
        // A refill sets begin to 0, so buffer[begin] is the first new byte.
        if ((begin < end || fill(false)) && buffer[begin] == pair) ++begin;
        return true;
    }
}

}  // namespace cgp
