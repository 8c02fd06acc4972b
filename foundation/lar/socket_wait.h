#pragma once

// Waiting for sockets to become readable, with a time limit in milliseconds. A socket at
// its end of file or with an error counts as readable: the next receive reports it. These
// calls never throw.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <vector>

struct sock_set_entry {
    int fd;
    bool ready;
};

// The descriptors waited on by sock_wait_any (at most 255), each with its readiness.
class sock_set {
public:
    using entries_type = std::vector<sock_set_entry>;

    // A set of count descriptors, given after the count; count must equal their number.
    template <class... Fds>
    explicit sock_set(std::uint8_t count, Fds... fds) {
        static_assert(sizeof...(Fds) <= 255, "a sock_set holds at most 255 descriptors");
        static_assert((std::is_convertible_v<Fds, int> && ...), "descriptors are int");
        if (count != sizeof...(Fds)) throw std::invalid_argument("sock_set: count does not match the descriptors");
        entries.reserve(count);
        (entries.push_back(sock_set_entry{static_cast<int>(fds), false}), ...);
    }

    // Both throw std::out_of_range for an index at or past the end.
    bool ready(std::uint8_t index) const { return entries.at(index).ready; }
    sock_set_entry& at(std::uint8_t index) { return entries.at(index); }
    const sock_set_entry& at(std::uint8_t index) const { return entries.at(index); }

    std::size_t size() const { return entries.size(); }
    entries_type::iterator begin() { return entries.begin(); }
    entries_type::iterator end() { return entries.end(); }
    entries_type::const_iterator begin() const { return entries.begin(); }
    entries_type::const_iterator end() const { return entries.end(); }

private:
    entries_type entries;
};

// Waits until fd is readable or limit_ms passes. True when it did not become readable in
// time (also when it cannot be waited on: not open, or the wait failed); false when it is
// readable. A limit of 0 looks once.
bool sock_wait_readable(int fd, unsigned limit_ms);

// Waits until at least one descriptor of the set is readable or limit_ms passes. Every
// ready flag is cleared first. True when none became readable (all flags stay false);
// false otherwise, each flag telling whether its descriptor is readable. Descriptors that
// are not open never become readable; when none of the set is open the wait ends at once.
bool sock_wait_any(sock_set& set, unsigned limit_ms);
