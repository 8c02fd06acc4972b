// The registry of served domains: one DomainData record per domain, created by the first
// request for it, shared by the requests that use it, and emptied on QUIT; and a request's
// use of a record.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "app/mervale.h"

Mervale::DomainHold::DomainHold(Mervale& registry, const std::string& name, const server_entry& first)
    : registry(registry) {
    registry.acquire_domain(name, first, handle);
}

Mervale::DomainHold::~DomainHold() { registry.release_domain(handle); }

void Mervale::acquire_domain(const std::string& name, const server_entry& first, ptr<DomainData>& handle) {
    lar::ScopedLock guard(domains_lock);
    if (quitting) {
        // A request still running after QUIT works on a record of its own, which closes its
        // session when the request lets go of it.
        handle = ptr<DomainData>(new DomainData(first, idle_sessions));
        return;
    }
    auto found = domains.find(name);
    if (found == domains.end())
        found = domains.emplace(name, ptr<DomainData>(new DomainData(first, idle_sessions))).first;
    handle = found->second;  // joins the handles' ring: only under the lock
}

void Mervale::release_domain(ptr<DomainData>& handle) {
    lar::ScopedLock guard(domains_lock);
    handle.release();
}

void Mervale::on_quit() {
    // Records no request holds die here and close their sessions. A record a request still
    // uses dies when that request lets go of it, before its reply. Nothing here waits for a
    // check of any domain.
    lar::ScopedLock guard(domains_lock);
    quitting = true;
    idle_sessions.shut();
    domains.clear();
}

Mervale::DomainUse::DomainUse(Mervale& app, unsigned seq, const std::string& domain, DomainData& data,
                              const std::vector<server_entry>& servers)
    : app(app), seq(seq), data(data), guard(&data.lock, false) {
    const auto began = std::chrono::steady_clock::now();
    const server_entry current = data.current_copy();
    // The check on the domain's current server waits on that primary, or on the lookup of its
    // name while it has no address yet.
    const std::string current_address = app.last_known_address(current);
    const std::string primary = current_address.empty() ? PrimaryWatch::lookups_name
                                                        : PrimaryWatch::primary_name(current_address, current.port);
    // Taken at once, the domain is checked by this request, held up by that primary. Behind
    // another request's check that goes on it is held up by the domain's queue; behind one that
    // stands still (it has gone on longer than the stuck limit, or its primary is stuck or set
    // aside), by the primary that check waits on: the requests piling up behind a stuck check
    // are the stuck primary's, and those behind one set aside are answered at once.
    const bool taken = guard.lock_within(std::chrono::milliseconds::zero());
    const bool queued = !taken && !current_address.empty() &&
                        data.use_age() < std::chrono::milliseconds(app.limits.stuck_ms) &&
                        app.watch.gives_verdicts(primary);
    const std::string holder = queued ? PrimaryWatch::queue_name(domain) : primary;
    const PrimaryWatch::Wait wait(&app.watch, holder,
                                  queued ? PrimaryWatch::wait_kind::queued : PrimaryWatch::wait_kind::behind);
    // Looks once, its own wait counted, before it waits at all: the requests beyond the share of
    // what holds them up take none of the places the others need, and a request let wait is not
    // turned away later.
    if (app.watch.crowds_out(holder)) {
        if (taken) guard.unlock();
        refusal = current_address.empty()
                      ? lookup_crowding_line(current)
                      : server_standing(current, current_address, queued ? busy_text : PrimaryWatch::crowding_text);
        return;
    }
    if (!taken) wait_for_domain(servers, current, current_address);
    if (!guard.held()) return;
    data.use_begins();
    app.idle_sessions.take(data);
    // A request waits about the connect limit in all, for its domain and for lookups together.
    const auto limit = std::chrono::steady_clock::duration(std::chrono::milliseconds(app.limits.connect_ms));
    data.lookups_left = limit - std::min(limit, std::chrono::steady_clock::now() - began);
}

void Mervale::DomainUse::wait_for_domain(const std::vector<server_entry>& servers, const server_entry& current,
                                         const std::string& address) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(app.limits.domain_wait_ms);
    const std::uint64_t verdicts_before = data.verdicts_given;
    for (;;) {
        std::vector<std::string> lines;
        for (const server_entry& server : servers) {
            // A server whose address is not known yet is not known to be set aside.
            std::string line = app.set_aside_line(server, known_address(server, current));
            if (line.empty()) break;
            lines.push_back(std::move(line));
        }
        if (!servers.empty() && lines.size() == servers.size()) {
            set_aside = std::move(lines);
            return;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (guard.lock_within(std::clamp(left, std::chrono::milliseconds::zero(), PrimaryWatch::look_step))) return;
        if (clock::now() < deadline) continue;
        // Checks of the domain that went on meanwhile show a primary that can be asked: the
        // domain has more requests waiting than its checks, one at a time, get through in time
        // (a dictionary attack, a slow policy service). Taking the address unchecked would let
        // mail in that the backup must bounce later. Checks that stood still behind one that
        // hangs show a primary that cannot be asked now.
        if (data.verdicts_given != verdicts_before) refusal = server_standing(current, address, busy_text);
        return;
    }
}

Mervale::DomainUse::~DomainUse() {
    if (!guard.held()) return;
    data.retry = PrimaryWatch::Leave();  // a retry not answered by now leaves the next to try
    std::vector<SmtpSession> surplus;
    try {
        surplus = app.idle_sessions.put(data, max_idle_sessions_per_primary, guard);
    } catch (const std::exception&) {
        // No memory to file it: an open session nobody could find again would hold its
        // descriptor and a connection of the primary for good.
        data.session.close();
        guard.unlock();
    }
    // Sessions taken from other domains: their requests reconnect when they need one.
    for (SmtpSession& session : surplus) {
        try {
            session.quit(seq);
        } catch (const std::exception&) {
            // Short of memory for a log line: the session closes all the same.
        }
    }
}
