#pragma once

// A loopback listener whose accept queue is full: connection requests to it are dropped, as
// they are on the way to a host that is gone, and connecting to it hangs until the client's
// own time limit. Owns its sockets.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include "loopback.h"

namespace test_support {

class DroppingListener {
public:
    DroppingListener() {
        if (fd < 0) throw std::runtime_error("socket failed");
        sockaddr_in address = loopback_address(0);
        socklen_t length = sizeof address;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 0) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(fd);
            throw std::runtime_error("cannot listen on loopback");
        }
        listening_port = ntohs(address.sin_port);
        // Never accepted: the first fills the queue, the second waits for room in vain.
        for (int i = 0; i < 2; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers.push_back(filler);
        }
        // The kernel completes the first filler's handshake at once; bounded all the same.
        for (int i = 0; i < 2000 && !queue_full(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~DroppingListener() {
        for (int filler : fillers) ::close(filler);
        ::close(fd);
    }
    DroppingListener(const DroppingListener&) = delete;
    DroppingListener& operator=(const DroppingListener&) = delete;

    std::uint16_t port() const { return listening_port; }

private:
    // A connection waits in the queue.
    bool queue_full() const {
        pollfd entry{fd, POLLIN, 0};
        return ::poll(&entry, 1, 0) > 0;
    }

    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t listening_port = 0;
    std::vector<int> fillers;
};

}  // namespace test_support
