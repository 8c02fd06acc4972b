#pragma once

// A policy service for Postfix (SMTPD_POLICY_README's protocol: a request is lines of
// name=value ended by an empty line, the answer "action=..." and an empty line) on 127.0.0.1
// at a port held for it: a wedged one, on demand, or a slow one. It accepts every connection
// and reads every request; while it hangs it answers none, and otherwise answers each one with
// DUNNO (no opinion) once it has been read for the time the service takes to answer, those
// read while it hung included. One thread of its own serves every connection; stopped, and
// the connections closed, when destroyed.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"

namespace apptest {

class PolicyService {
public:
    using clock_type = std::chrono::steady_clock;

    // answer_after: how long each answer takes, from the end of its request (a service that
    // looks the client up somewhere before it answers).
    explicit PolicyService(bool hanging_at_start, clock_type::duration answer_after = clock_type::duration::zero())
        : answer_after(answer_after), hanging(hanging_at_start), worker([this] { serve(); }) {}
    ~PolicyService() {
        stopping = true;
        worker.join();
        for (const connection& c : connections) ::close(c.fd);
    }
    PolicyService(const PolicyService&) = delete;
    PolicyService& operator=(const PolicyService&) = delete;

    std::uint16_t port() const { return listener.port(); }
    void hang(bool on) { hanging = on; }
    // When each request read so far came to its end, answered or not.
    std::vector<clock_type::time_point> requests() const {
        std::lock_guard<std::mutex> guard(mutex);
        return received;
    }
    unsigned answered() const { return answered_count; }

private:
    struct connection {
        int fd;
        std::string pending;                            // the start of a request not read to its end
        std::deque<clock_type::time_point> unanswered;  // when each request read to its end came
    };

    void serve() {
        using std::chrono::milliseconds;
        while (!stopping) {
            std::vector<pollfd> entries{{listener.fd(), POLLIN, 0}};
            for (const connection& c : connections) entries.push_back({c.fd, POLLIN, 0});
            // Bounded, so that the thread looks at its flags often; sooner when an answer is due.
            milliseconds step(20);
            const clock_type::time_point now = clock_type::now();
            for (const connection& c : connections) {
                if (hanging || c.unanswered.empty()) continue;
                const auto due = std::chrono::ceil<milliseconds>(c.unanswered.front() + answer_after - now);
                step = std::clamp(due, milliseconds::zero(), step);
            }
            if (::poll(entries.data(), entries.size(), static_cast<int>(step.count())) < 0) continue;
            for (std::size_t i = 1; i < entries.size(); ++i)
                if (entries[i].revents != 0) read_from(connections[i - 1]);
            if (entries[0].revents & POLLIN) {
                const int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) connections.push_back({fd, "", {}});
            }
            for (connection& c : connections) {
                if (hanging || c.fd < 0) continue;
                for (; !c.unanswered.empty() && c.unanswered.front() + answer_after <= clock_type::now();
                     c.unanswered.pop_front()) {
                    static const std::string dunno = "action=DUNNO\n\n";
                    ::send(c.fd, dunno.data(), dunno.size(), MSG_NOSIGNAL);
                    ++answered_count;
                }
            }
            connections.erase(std::remove_if(connections.begin(), connections.end(),
                                             [](const connection& c) { return c.fd < 0; }),
                              connections.end());
        }
    }

    // Reads what came on c; closes it once the client has.
    void read_from(connection& c) {
        char buffer[4096];
        const ssize_t got = ::recv(c.fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            ::close(c.fd);
            c.fd = -1;
            return;
        }
        c.pending.append(buffer, static_cast<std::size_t>(got));
        for (std::size_t end; (end = c.pending.find("\n\n")) != std::string::npos;) {
            c.pending.erase(0, end + 2);
            const clock_type::time_point now = clock_type::now();
            c.unanswered.push_back(now);
            std::lock_guard<std::mutex> guard(mutex);
            received.push_back(now);
        }
    }

    // Each smtpd process keeps a connection of its own: room for a burst of them.
    test_support::LoopbackListener listener{128};
    const clock_type::duration answer_after;
    std::atomic<bool> stopping{false};
    std::atomic<bool> hanging;
    std::atomic<unsigned> answered_count{0};
    mutable std::mutex mutex;  // guards received
    std::vector<clock_type::time_point> received;
    std::vector<connection> connections;  // the worker's own
    std::thread worker;                   // last: starts once the rest stands
};

}  // namespace apptest
