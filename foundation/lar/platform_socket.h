#pragma once

// The one place that knows this platform's (Linux, glibc) socket quirks. Everything else in
// the socket layer is written against these few calls.
//
// - Linux has no per-socket SO_NOSIGPIPE option: every send and receive passes
//   MSG_NOSIGNAL instead, so a write to a connection the peer has closed fails with EPIPE
//   and never raises SIGPIPE.
// - Waits use poll: no descriptor limit, a wait interrupted by a signal is resumed for the
//   time that is left, and a failed wait is told apart from a ready descriptor.
// - Name lookups use the reentrant glibc calls (gethostbyname_r, gethostbyaddr_r), whose
//   result lives in storage of the caller, so any number of threads may resolve at once.

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "lar/noncopyable.h"

namespace lar::platform {

using clock = std::chrono::steady_clock;
using deadline = clock::time_point;

// Flags added to every send and receive of the layer.
inline constexpr int send_flags = MSG_NOSIGNAL;
inline constexpr int recv_flags = MSG_NOSIGNAL;

// Per-socket preparation of a created or accepted socket. Nothing is needed on Linux: the
// per-call flags above do the work of the BSD socket option.
void prepare_socket(int fd);

// The deadline that lies limit from now.
deadline deadline_after(std::chrono::milliseconds limit);

// How a wait ended.
enum class wait_result { ready, timed_out, failed };

// poll on the entries until one reports an event, the deadline passes or the wait fails.
// Interrupted polls are resumed with the time that is left. An entry that poll reports as
// not open (POLLNVAL) is dropped from the wait (its fd set to -1); when no open entry is
// left the wait has failed. ready: at least one entry has revents set.
wait_result poll_until(pollfd* entries, std::size_t count, deadline until);

// Waits for events (POLLIN or POLLOUT) on one descriptor. ready also covers a hang-up or an
// error on the socket: the next call on it reports that.
wait_result wait_for(int fd, short events, deadline until);

// One connect of a socket held in blocking mode, bounded by the deadline: the socket is
// switched to non-blocking mode for the attempt and back afterwards. Returns 0 or the
// errno value of the failure (ETIMEDOUT when the deadline passed). keep_waiting, when
// given, is asked every step while the connection is being set up: when it answers false,
// the attempt ends with ECANCELED.
int connect_until(int fd, const sockaddr* address, socklen_t length, deadline until,
                  const std::function<bool()>& keep_waiting = {},
                  std::chrono::milliseconds step = std::chrono::milliseconds::zero());

// One resolver answer: the host record and the storage its pointers refer to. Owned by
// the caller for as long as record is read; neither copied nor moved, since record points
// into the object itself.
class host_lookup : noncopyable {
public:
    host_lookup() = default;
    // The answer, or null when the name or address was not found.
    const hostent* record() const { return result; }
    // Without an answer: the system's error that kept the resolver from looking (EMFILE,
    // ENFILE, ENOMEM, ...), or 0 when it looked and found nothing.
    int system_error() const { return failure; }
    // What came of the lookup: the name's record, the resolver's word that the name has no
    // address (no such name, or no IPv4 address for it), no answer (its name servers did not
    // answer in time, or failed: glibc says TRY_AGAIN, with EAGAIN, or NO_RECOVERY), or a
    // system error that kept it from looking.
    enum class outcome { found, no_address, no_answer, system_error };
    outcome result_kind() const { return kind; }

    // Looks up an IPv4 host by name (a dotted address is taken as well).
    void by_name(const std::string& name);
    // Looks up the host of an IPv4 address in network byte order.
    void by_address(in_addr address);

private:
    template <class Call>
    void resolve(Call call);

    hostent entry{};
    std::vector<char> storage;
    hostent* result = nullptr;
    int failure = 0;
    outcome kind = outcome::found;
};

}  // namespace lar::platform
