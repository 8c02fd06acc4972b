#pragma once

// A policy service for Postfix (SMTPD_POLICY_README's protocol: a request is lines of
// name=value ended by an empty line, the answer "action=..." and an empty line) on 127.0.0.1
// at a port held for it: a wedged one, on demand, or a slow one. It accepts every connection
// and reads every request; while it hangs it answers none, and otherwise answers each one with
// DUNNO (no opinion) once it has been read for the time the service takes to answer, those
// read while it hung included. The time may be the same for every request, or depend on the
// request's recipient (a lookup in a backend that is slow for one domain) or be drawn at
// random; besides hanging as a whole, the service may hang for one domain's recipients alone
// (a lookup of its that never returns), or pause for a while. Smtpd asks on each of its
// connections one request at a time, so a request held back holds back only the later ones of
// its connection. One thread of its own serves every connection; stopped, and the connections
// closed, when destroyed.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "loopback.h"

namespace apptest {

class PolicyService {
public:
    using clock_type = std::chrono::steady_clock;
    using duration = clock_type::duration;
    // How long the answer to a request takes, from the end of the request, by its recipient
    // ("user@domain", the recipient= attribute; "" when it has none). Called on the service's
    // thread, once a request.
    using answer_time = std::function<duration(const std::string& recipient)>;

    // answer_after: how long each answer takes, from the end of its request (a service that
    // looks the client up somewhere before it answers).
    explicit PolicyService(bool hanging_at_start, duration answer_after = duration::zero())
        : PolicyService(hanging_at_start, [answer_after](const std::string&) { return answer_after; }) {}
    PolicyService(bool hanging_at_start, answer_time answer_after)
        : answer_after(std::move(answer_after)), hanging(hanging_at_start), worker([this] { serve(); }) {}
    ~PolicyService() {
        stopping = true;
        worker.join();
        for (const connection& c : connections) ::close(c.fd);
    }
    PolicyService(const PolicyService&) = delete;
    PolicyService& operator=(const PolicyService&) = delete;

    // The answer times of a backend slow for some domains: each listed domain's own (named in
    // lower case), otherwise the rest's.
    static answer_time by_domain(std::map<std::string, duration> per_domain, duration otherwise) {
        return [per_domain = std::move(per_domain), otherwise](const std::string& recipient) {
            const auto found = per_domain.find(domain_of(recipient));
            return found == per_domain.end() ? otherwise : found->second;
        };
    }
    // An answer time drawn anew for each request, evenly between shortest and longest: the
    // draws fixed by seed, so that a run can be played again.
    static answer_time random_between(duration shortest, duration longest, unsigned seed) {
        std::uniform_int_distribution<duration::rep> times(shortest.count(), longest.count());
        return [random = std::mt19937(seed), times](const std::string&) mutable { return duration(times(random)); };
    }

    std::uint16_t port() const { return listener.port(); }
    void hang(bool on) { hanging = on; }
    // While on, the requests for the recipients of the domain (named in lower case) are read
    // and not answered.
    void hang_domain(const std::string& domain, bool on) {
        std::lock_guard<std::mutex> guard(mutex);
        if (on)
            hung_domains.insert(domain);
        else
            hung_domains.erase(domain);
    }
    // Answers nothing from `from` for `length` (a backend that stalls a while), then answers the
    // requests read meanwhile once their time is up.
    void pause(clock_type::time_point from, duration length) {
        std::lock_guard<std::mutex> guard(mutex);
        pause_from = from;
        pause_until = from + length;
    }
    // When each request read so far came to its end, answered or not.
    std::vector<clock_type::time_point> requests() const {
        std::lock_guard<std::mutex> guard(mutex);
        return received;
    }
    unsigned answered() const { return answered_count; }

private:
    // A request read to its end, not answered yet.
    struct unanswered_request {
        clock_type::time_point due;  // when its answer is ready
        std::string domain;          // of its recipient
    };
    struct connection {
        int fd;
        std::string pending;  // the start of a request not read to its end
        std::deque<unanswered_request> unanswered;
    };

    // The domain of a recipient address, lower case; "" when it has none.
    static std::string domain_of(const std::string& recipient) {
        const std::size_t at = recipient.rfind('@');
        std::string domain = at == std::string::npos ? "" : recipient.substr(at + 1);
        std::transform(domain.begin(), domain.end(), domain.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return domain;
    }

    // The value of the request's recipient attribute, "" when it has none.
    static std::string recipient_of(const std::string& request) {
        static const std::string name = "recipient=";
        for (std::size_t line = 0; line < request.size();) {
            const std::size_t end = std::min(request.find('\n', line), request.size());
            if (request.compare(line, name.size(), name) == 0)
                return request.substr(line + name.size(), end - line - name.size());
            line = end + 1;
        }
        return "";
    }

    // Whether the answer to a request for domain is held back at now.
    bool held_back(const std::string& domain, clock_type::time_point now) const {
        if (hanging) return true;
        std::lock_guard<std::mutex> guard(mutex);
        return (now >= pause_from && now < pause_until) || hung_domains.count(domain) > 0;
    }

    void serve() {
        using std::chrono::milliseconds;
        while (!stopping) {
            std::vector<pollfd> entries{{listener.fd(), POLLIN, 0}};
            for (const connection& c : connections) entries.push_back({c.fd, POLLIN, 0});
            // Bounded, so that the thread looks at its flags often; sooner when an answer is due.
            milliseconds step(20);
            const clock_type::time_point now = clock_type::now();
            for (const connection& c : connections) {
                if (c.unanswered.empty() || held_back(c.unanswered.front().domain, now)) continue;
                const auto due = std::chrono::ceil<milliseconds>(c.unanswered.front().due - now);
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
                if (c.fd < 0) continue;
                for (clock_type::time_point at = clock_type::now();
                     !c.unanswered.empty() && c.unanswered.front().due <= at &&
                     !held_back(c.unanswered.front().domain, at);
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
            const std::string recipient = recipient_of(c.pending.substr(0, end + 1));
            c.pending.erase(0, end + 2);
            const clock_type::time_point now = clock_type::now();
            c.unanswered.push_back({now + answer_after(recipient), domain_of(recipient)});
            std::lock_guard<std::mutex> guard(mutex);
            received.push_back(now);
        }
    }

    // Each smtpd process keeps a connection of its own: room for a burst of them.
    test_support::LoopbackListener listener{128};
    answer_time answer_after;  // the worker's own
    std::atomic<bool> stopping{false};
    std::atomic<bool> hanging;
    std::atomic<unsigned> answered_count{0};
    mutable std::mutex mutex;  // guards received, hung_domains and the pause
    std::vector<clock_type::time_point> received;
    std::set<std::string> hung_domains;
    clock_type::time_point pause_from, pause_until;  // none until pause()
    std::vector<connection> connections;             // the worker's own
    std::thread worker;                              // last: starts once the rest stands
};

}  // namespace apptest
