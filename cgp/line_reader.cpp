/*
 * Splits a descriptor's bytes into lines, as next reads them from a buffer refilled by fill. A
 * terminator's pair byte is looked for only in bytes already buffered or instantly readable.
 */
#include "cgp/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace cgp {

bool LineReader::fill(bool wait) {
    if (finished) return false;
    if (!wait) {
        pollfd ready{descriptor, POLLIN, 0};
        int polled;
        do polled = poll(&ready, 1, 0);
        while (polled < 0 && errno == EINTR);
        if (polled <= 0) return false;
    }
    ssize_t got;
    do got = read(descriptor, buffer, chunk_size);
    while (got < 0 && errno == EINTR);
    // A zero return, or any error but EINTR, sets finished, after which every call returns false.
    if (got <= 0) {
        finished = true;
        return false;
    }
    begin = 0;
    end = static_cast<std::size_t>(got);
    return true;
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
        if ((begin < end || fill(false)) && buffer[begin] == pair) ++begin;
        return true;
    }
}

}  // namespace cgp
