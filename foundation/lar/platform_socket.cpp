#include "lar/platform_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace lar::platform {

namespace {

// Milliseconds left until the deadline, rounded up and clamped to what poll accepts.
int remaining_ms(deadline until) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// The resolver's answer needs storage of its own; it grows until the answer fits.
constexpr std::size_t initial_lookup_storage = 1024;
constexpr std::size_t maximum_lookup_storage = 1 << 20;

}  // namespace

void prepare_socket(int) {}

deadline deadline_after(std::chrono::milliseconds limit) {
    auto now = clock::now();
    if (limit > std::chrono::duration_cast<std::chrono::milliseconds>(deadline::max() - now))
        return deadline::max();
    return now + limit;
}

wait_result poll_until(pollfd* entries, std::size_t count, deadline until) {
    for (;;) {
        int result = ::poll(entries, count, remaining_ms(until));
        if (result < 0) {
            if (errno == EINTR) continue;
            return wait_result::failed;
        }
        if (result == 0) {
            if (clock::now() >= until) return wait_result::timed_out;
            continue;  // poll rounds its timeout; the deadline has the last word
        }
        bool ready = false;
        bool open_left = false;
        for (std::size_t i = 0; i < count; ++i) {
            if (entries[i].revents & POLLNVAL)
                entries[i].fd = -1;
            else if (entries[i].revents != 0)
                ready = true;
            if (entries[i].fd >= 0) open_left = true;
        }
        if (ready) return wait_result::ready;
        if (!open_left) return wait_result::failed;
    }
}

wait_result wait_for(int fd, short events, deadline until) {
    pollfd entry{fd, events, 0};
    return poll_until(&entry, 1, until);
}

int connect_until(int fd, const sockaddr* address, socklen_t length, deadline until,
                  const std::function<bool()>& keep_waiting, std::chrono::milliseconds step) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;

    int failure = 0;
    if (::connect(fd, address, length) < 0) {
        failure = errno;
        // EINTR: the connection goes on being set up in the background, as EINPROGRESS.
        if (failure == EINPROGRESS || failure == EINTR) {
            wait_result waited = wait_result::timed_out;
            for (;;) {
                const deadline step_end = keep_waiting ? std::min(until, deadline_after(step)) : until;
                waited = wait_for(fd, POLLOUT, step_end);
                if (waited != wait_result::timed_out || step_end >= until) break;
                if (!keep_waiting()) {
                    waited = wait_result::failed;
                    errno = ECANCELED;
                    break;
                }
            }
            switch (waited) {
                case wait_result::ready: {
                    socklen_t size = sizeof failure;
                    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) < 0) failure = errno;
                    break;
                }
                case wait_result::timed_out:
                    failure = ETIMEDOUT;
                    break;
                case wait_result::failed:
                    failure = errno != 0 ? errno : EBADF;
                    break;
            }
        }
    }
    ::fcntl(fd, F_SETFL, flags);
    return failure;
}

// Runs one reentrant resolver call, growing its scratch storage while the call says it is
// too small (up to a cap).
template <class Call>
void host_lookup::resolve(Call call) {
    result = nullptr;
    failure = 0;
    storage.assign(initial_lookup_storage, 0);
    for (;;) {
        int error = 0;
        errno = 0;
        const int rc = call(storage.data(), storage.size(), &error);
        if (rc == ERANGE && storage.size() < maximum_lookup_storage) {
            storage.assign(storage.size() * 2, 0);
            continue;
        }
        if (rc != 0) result = nullptr;
        // glibc returns the system's error (EMFILE when /etc/hosts or a resolver socket
        // could not be opened), or says NETDB_INTERNAL and leaves it in errno.
        if (result == nullptr) failure = rc != 0 ? rc : (error == NETDB_INTERNAL ? errno : 0);
        if (result != nullptr)
            kind = outcome::found;
        else if (error == HOST_NOT_FOUND || error == NO_DATA)
            kind = outcome::no_address;
        else if ((error == TRY_AGAIN || error == NO_RECOVERY) && (failure == 0 || failure == EAGAIN))
            kind = outcome::no_answer;
        else
            kind = failure != 0 ? outcome::system_error : outcome::no_answer;
        return;
    }
}

void host_lookup::by_name(const std::string& name) {
    resolve([&](char* buffer, std::size_t size, int* error) {
        return ::gethostbyname2_r(name.c_str(), AF_INET, &entry, buffer, size, &result, error);
    });
}

void host_lookup::by_address(in_addr address) {
    resolve([&](char* buffer, std::size_t size, int* error) {
        return ::gethostbyaddr_r(&address, sizeof address, AF_INET, &entry, buffer, size, &result, error);
    });
}

}  // namespace lar::platform
