#pragma once

// A loopback listener whose accept queue is full: connection requests to it are dropped, as
// they are on the way to a host that is gone, and connecting to it hangs until the client's
// own time limit. Owns its sockets; its port, like a LoopbackListener's, stays held until
// the test program ends.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "loopback.h"

namespace test_support {

class DroppingListener {
public:
    DroppingListener() {
        const sockaddr_in address = loopback_address(listener.port());
        // Never accepted: the first fills the queue, the second waits for room in vain.
        for (int i = 0; i < 2; ++i) {
            const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            ::connect(filler, reinterpret_cast<const sockaddr*>(&address), sizeof address);
            fillers.push_back(filler);
        }
        // The kernel completes the first filler's handshake at once; bounded all the same.
        for (int i = 0; i < 2000 && !listener.connection_waiting(0); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~DroppingListener() {
        for (int filler : fillers) ::close(filler);
    }
    DroppingListener(const DroppingListener&) = delete;
    DroppingListener& operator=(const DroppingListener&) = delete;

    std::uint16_t port() const { return listener.port(); }

private:
    // A backlog of 0 queues one connection. The port stays held once the listener has gone.
    LoopbackListener listener{0};
    std::vector<int> fillers;
};

}  // namespace test_support
