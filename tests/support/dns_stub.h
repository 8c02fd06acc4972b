#pragma once

// A scripted name server for tests of a program that looks host names up through the system
// resolver. It answers over UDP on port 53 of an address of 127.53.0.0/16 that it picks
// (resolv.conf names a server's address, never its port), on a thread of its own whose waits
// are bounded. The program under test is started with name_service_files() laid over its
// /etc/resolv.conf and /etc/nsswitch.conf (ProcessOptions::bind_mounts), in a mount
// namespace of its own, so that it asks this server and nothing else on the machine does.
//
// Answers: an A query for a name of the table gets that name's address; any other type of
// query for such a name an empty answer without error (an AAAA query, say); a name not in the
// table "no such name". The test changes the table at any time, and may make the server
// silent: it then reads every query and answers none, as a name server that is down or cut
// off. It may also answer late, each query a set time after it came, as a name server far away
// or busy asking others: the answers not yet due wait in a queue of their own, so that a late
// answer keeps no query from being read, nor any other answer from going out when due. An
// answer due while the server is silent is not sent. Owns its socket and its thread; the
// destructor stops the thread, dropping the answers not yet sent, and closes the socket.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "piped_process.h"

namespace test_support {

class DnsStub {
public:
    // A server on an address of 127.53.0.0/16 that nobody else holds; nullptr, with the reason
    // in why_not, when port 53 cannot be bound (it needs root, or CAP_NET_BIND_SERVICE) or every
    // address tried is taken.
    static std::unique_ptr<DnsStub> open(std::string& why_not);
    ~DnsStub();
    DnsStub(const DnsStub&) = delete;
    DnsStub& operator=(const DnsStub&) = delete;

    const std::string& address() const { return address_; }

    // The name to an IPv4 address in dotted form ("127.0.0.1"); names are matched without
    // regard to case, without a final dot.
    void set(const std::string& name, const std::string& ipv4);
    void remove(const std::string& name);  // then "no such name"
    void set_silent(bool on) { silent_ = on; }
    // Every query read from now on is answered delay after it came (zero: at once).
    void set_delay(std::chrono::milliseconds delay) { delay_ms_ = delay.count(); }

    // Queries received, answered or not: all of them (malformed ones too), and those for name.
    unsigned queries() const { return queries_.load(); }
    unsigned queries_for(const std::string& name) const;

    // Writes into dir a resolv.conf naming this server alone, with options_line ("options
    // timeout:1 attempts:1") when not empty, and an nsswitch.conf that looks hosts up in
    // /etc/hosts and then in the DNS (a machine's own may ask a local cache daemon first, which
    // asks other servers); returns them laid over the system's files, with an empty directory
    // over nscd's socket when there is one.
    std::vector<BindMount> name_service_files(const std::string& dir, const std::string& options_line = "") const;

private:
    using clock = std::chrono::steady_clock;

    // An answer not yet due.
    struct late_answer {
        std::string reply;
        sockaddr_in to{};
        socklen_t to_length = 0;
    };

    DnsStub(int fd, std::string address);
    void serve();
    // Reads one query, if one is waiting, and answers it or queues its answer.
    void read_query(std::string& datagram);
    // Sends the answers due by now; how long until the next one is due, poll_step at most.
    std::chrono::milliseconds send_due();
    void send(const std::string& reply, const sockaddr_in& to, socklen_t to_length);
    // The reply to one datagram; "" when it gets none.
    std::string reply_to(const std::string& query);

    const int fd_;
    const std::string address_;
    std::atomic<bool> silent_{false};
    std::atomic<std::chrono::milliseconds::rep> delay_ms_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<unsigned> queries_{0};
    mutable std::mutex mutex_;                  // guards the two maps
    std::map<std::string, std::string> table_;  // name -> the address's 4 bytes, network order
    std::map<std::string, unsigned> asked_;     // name -> queries received
    // Answers not yet sent, by when they are due; the server's thread alone uses it.
    std::multimap<clock::time_point, late_answer> late_;
    std::thread thread_;
};

}  // namespace test_support
