#pragma once

// The addresses of the host names that rows of domain_ips give for primaries, shared by every
// domain that names a host. A name is looked up on a thread apart, one lookup per name at a
// time, and a request waits for it no longer than its own limit: a resolver that does not
// answer would otherwise hold every request for such a domain for the resolver's whole time
// (about 30 s with glibc's defaults and two name servers), and from a few requests a second
// fill the helper's queue for every domain.
//
// An answer of the resolver counts as it comes: its address is used for
// server_entry::address_lifetime_seconds, and a name it says has no address stops being used.
// When a lookup gets no answer (its name servers are silent or fail), the address the
// resolver gave last stays in use, for a day at most, as resolvers themselves serve stale
// data while their authorities are silent (RFC 8767), and no new lookup of that name starts
// for retry_after; nobody waits for that name's lookups until the resolver answers again.
// While a name's lookup runs, only the request that started it waits for it; the others take
// the address known, or none.
//
// Locks: one of its own, a leaf, shared with the lookups still running, which may outlive the
// object (a silent resolver is not waited for at the program's end).

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "lar/noncopyable.h"

class HostAddresses : lar::noncopyable {
public:
    using clock = std::chrono::steady_clock;

    // How long an address the resolver no longer answers for stays in use.
    static constexpr std::chrono::hours stale_limit{24};

    struct limits {
        std::chrono::milliseconds wait;         // for a lookup, by the request that started it
        std::chrono::milliseconds retry_after;  // after a lookup that got no answer
    };

    // What a request may use for a host name.
    struct found {
        std::string address;  // dotted; empty when none is known
        // When a fresh address is to be looked up again; 0 for a stale one, or none.
        std::time_t expires = 0;
        bool stale = false;    // the resolver did not answer: the address is the last it gave
        int system_error = 0;  // without an address: what kept the resolver from looking
    };

    explicit HostAddresses(limits how);

    // The address to use for host. may_wait: a request that starts a lookup waits for it
    // (not one that only needs a route at once).
    found address_of(const std::string& host, bool may_wait = true);

private:
    struct name {
        std::string address;              // the last address the resolver gave
        clock::time_point fresh_until{};  // looked up again from then on
        clock::time_point answered_at{};  // when the resolver gave it
        clock::time_point quiet_until{};  // after a lookup without an answer: none before then
        bool looking = false;
        bool unanswered = false;     // the last lookup got no answer
        int system_error = 0;        // of the last lookup
        std::uint64_t finished = 0;  // lookups finished
    };
    // Shared with the lookups running.
    struct shared {
        std::mutex lock;  // guards names
        std::condition_variable lookup_done;
        std::unordered_map<std::string, name> names;
    };

    static found fresh(const name& known);
    // The address the resolver gave last, while it is not too old; unanswered: the resolver
    // did not answer since.
    static found last_given(const name& known, bool unanswered);
    // Runs on a thread of its own; never throws.
    static void look_up(const std::shared_ptr<shared>& state, const std::string& host,
                        std::chrono::milliseconds retry_after);
    // Starts a lookup of host apart; the system's error when no thread could be had, else 0.
    // Under the lock.
    int start_lookup(const std::string& host, name& known);

    const limits how;
    std::shared_ptr<shared> state;
};
