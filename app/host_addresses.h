#pragma once

// The addresses of the host names that rows of domain_ips give for primaries, shared by every
// domain that names a host. A name is looked up on a thread apart, one lookup per name at a
// time, and a request waits for lookups no longer than its own limit, all of its domain's
// names together: a resolver that does not answer would otherwise hold every request for such
// a domain for the resolver's whole time (about 30 s with glibc's defaults and two name
// servers) for each name, and from a few requests a second fill the helper's queue for every
// domain.
//
// An answer of the resolver counts as it comes: its address is used for the lifetime given,
// and a name it says has no address stops being used. When a lookup gets no answer (its name
// servers are silent or fail), the address the resolver gave last stays in use, for a day at
// most, as resolvers themselves serve stale data while their authorities are silent (RFC
// 8767), and no new lookup of that name starts for retry_after; nobody waits for that name's
// lookups until the resolver answers again; so too once a lookup has run for the longest
// wait and a request has waited for it in vain, as glibc's resolver takes 10 s for each
// silent name server. While a name's lookup runs, the request that started it may wait for
// it, and so may any other while no address is known for the name; the others take the
// address known.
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
        // The longest a request waits for lookups; a lookup that has run that long and is
        // waited for in vain counts as one without an answer from then on.
        std::chrono::milliseconds wait;
        std::chrono::milliseconds retry_after;  // after a lookup that got no answer
        std::chrono::milliseconds lifetime;     // of an address the resolver gave
    };

    // What a request may use for a host name.
    struct found {
        std::string address;  // dotted; empty when none is known
        // When a fresh address is to be looked up again; 0 for a stale one, or none.
        std::time_t expires = 0;
        bool stale = false;    // the resolver did not answer: the address is the last it gave
        int system_error = 0;  // without an address: what kept the resolver from looking
        // A lookup of the name runs that the request may wait for (await): one it started
        // itself, or one begun by another while no address is known.
        bool pending = false;
    };

    explicit HostAddresses(limits how);

    // What to use for host now; starts a lookup when the name needs one. Never waits.
    found address_of(const std::string& host);
    // Waits until deadline at most for the lookup of host under way, and says what to use
    // then; at once when none runs.
    found await(const std::string& host, clock::time_point deadline);
    // The address the resolver gave last for host, fresh or not; "" when none. Looks nothing up.
    std::string last_address(const std::string& host);

private:
    struct name {
        std::string address;              // the last address the resolver gave
        clock::time_point fresh_until{};  // looked up again from then on
        clock::time_point answered_at{};  // when the resolver gave it
        clock::time_point quiet_until{};  // after a lookup without an answer: none before then
        bool looking = false;
        clock::time_point looking_since{};  // when the lookup under way began
        // The last lookup got no answer, or the one under way has been waited for in vain for
        // the longest wait: nobody waits for the name's lookups until the resolver answers.
        bool unanswered = false;
        int system_error = 0;        // of the last lookup
        std::uint64_t finished = 0;  // lookups finished
    };
    // Shared with the lookups running.
    struct shared {
        std::mutex lock;  // guards names
        std::condition_variable lookup_done;
        std::unordered_map<std::string, name> names;
    };

    // What to use for a name whose lookup is not waited for (any longer); under the lock.
    static found current(const name& known);
    static found fresh(const name& known);
    // The address the resolver gave last, while it is not too old; unanswered: the resolver
    // did not answer since.
    static found last_given(const name& known, bool unanswered);
    // Runs on a thread of its own; never throws.
    static void look_up(const std::shared_ptr<shared>& state, const std::string& host, limits how);
    // Starts a lookup of host apart; the system's error when no thread could be had, else 0.
    // Under the lock.
    int start_lookup(const std::string& host, name& known);

    const limits how;
    std::shared_ptr<shared> state;
};
