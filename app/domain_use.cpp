// A request's turn at its domain: the domain's lock, and whether the request may wait for it
// at all, as the helper's places are shared out by what holds requests up.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "app/mervale.h"

Mervale::DomainUse::DomainUse(Mervale& app, unsigned seq, const std::string& domain, DomainData& data,
                              const std::vector<server_entry>& servers)
    : app(app), seq(seq), data(data), queue(PrimaryWatch::queue_name(domain)), guard(&data.lock, false) {
    const auto began = std::chrono::steady_clock::now();
    // A domain whose checks went unanswered while its primary answered others is not waited
    // for until its time is up.
    if (domain_aside(domain)) return;
    const server_entry current = data.current_copy();
    // The check on the domain's current server waits on that primary, or on the lookup of its
    // name while it has no address yet.
    const std::string current_address = app.last_known_address(current);
    const std::string primary = current_address.empty() ? PrimaryWatch::lookups_name
                                                        : PrimaryWatch::primary_name(current_address, current.port);
    // Taken at once, the domain is checked by this request, held up by that primary. Behind
    // another request's check it is held up by the domain's queue, however long that check
    // waits for an answer servers delay on purpose (a tarpit's, a slow policy service's); behind
    // a check that stands still where no server delays on purpose, by what it waits on, whose
    // silence then tells within the silence limit; behind a primary set aside, by that primary,
    // and answered at once.
    const bool taken = guard.lock_within(std::chrono::milliseconds::zero());
    const std::string holder = taken || current_address.empty() ? primary : app.watch.behind_check(queue, primary);
    const bool queued = holder == queue;
    const PrimaryWatch::Wait wait(&app.watch, holder,
                                  queued ? PrimaryWatch::wait_kind::queued : PrimaryWatch::wait_kind::behind);
    // Looks once, its own wait counted, before it waits at all: the requests beyond the share of
    // what holds them up take none of the places the others need, and a request let wait is
    // turned away later only when a queue beyond its share gives its place up (displaced).
    if (app.watch.crowds_out(holder)) {
        if (taken) let_go();
        refusal = current_address.empty()
                      ? lookup_crowding_line(current)
                      : server_standing(current, current_address, queued ? busy_text : PrimaryWatch::crowding_text);
        return;
    }
    if (!taken) wait_for_domain(servers, domain, wait);
    if (!guard.held()) return;
    // Not when the domain was set aside while it waited, or its time is up and another request
    // tries it again.
    domain_retry = app.watch.check_begins(queue);
    if (!domain_retry.granted()) {
        aside = domain_line(domain, domain_retry.refusal());
        let_go();
        return;
    }
    app.sessions.take(data);
    // A request waits about the connect limit in all, for its domain and for lookups together.
    const auto limit = std::chrono::steady_clock::duration(std::chrono::milliseconds(app.limits.connect_ms));
    data.lookups_left = limit - std::min(limit, std::chrono::steady_clock::now() - began);
}

std::string Mervale::DomainUse::domain_line(const std::string& domain, const std::string& standing) {
    return "Domain " + domain + " is " + standing;
}

bool Mervale::DomainUse::domain_aside(const std::string& domain) {
    const std::string standing = app.watch.aside_text(queue);
    if (!standing.empty()) aside = domain_line(domain, standing);
    return !standing.empty();
}

void Mervale::DomainUse::wait_for_domain(const std::vector<server_entry>& servers, const std::string& domain,
                                         const PrimaryWatch::Wait& wait) {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(app.limits.domain_wait_ms);
    const std::uint64_t verdicts_before = data.verdicts_given;
    for (;;) {
        // The check in front may have gone on to another server, or resolved its name, since.
        const server_entry current = data.current_copy();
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
        if (domain_aside(domain)) return;
        // Its place in the domain's queue given up to a request of another cause that needed it.
        if (app.watch.displaced(wait)) {
            refusal = server_standing(current, app.last_known_address(current), busy_text);
            return;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
        if (guard.lock_within(std::clamp(left, std::chrono::milliseconds::zero(), PrimaryWatch::look_step))) return;
        if (clock::now() < deadline) continue;
        // Checks of the domain that went on meanwhile, or a check waiting for an answer servers
        // delay on purpose (a tarpit holding a refusal, a slow policy service), within its limit,
        // show a primary that can be asked: the domain has more requests waiting than its checks,
        // one at a time, get through in time. Taking the address unchecked would let mail in that
        // the backup must bounce later. Only a check that stands still where no server delays on
        // purpose shows one that cannot be asked now; one whose limit runs out sets it aside.
        const std::string address = app.last_known_address(current);
        if (data.verdicts_given != verdicts_before ||
            (!address.empty() &&
             app.watch.behind_check(queue, PrimaryWatch::primary_name(address, current.port)) == queue))
            refusal = server_standing(current, address, busy_text);
        return;
    }
}

Mervale::DomainUse::~DomainUse() {
    if (guard.held()) let_go();
}

void Mervale::DomainUse::let_go() {
    app.watch.check_ends(queue);
    // A retry not answered by now leaves the next to try, before the next takes the lock.
    data.retry = PrimaryWatch::Leave();
    domain_retry = PrimaryWatch::Leave();
    std::vector<SmtpSession> surplus;
    try {
        surplus = app.sessions.put(data, max_idle_sessions_per_primary, guard);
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
