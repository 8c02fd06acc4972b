#include "app/idle_sessions.h"

#include <cassert>
#include <chrono>
#include <string>
#include <utility>

#include "app/domain_data.h"

IdleSessions::~IdleSessions() { assert(all.empty()); }

void IdleSessions::take(DomainData& own) {
    lar::ScopedLock guard(&lock);
    unfile(own);
}

std::vector<SmtpSession> IdleSessions::put(DomainData& own, std::size_t per_primary, lar::ScopedLock& own_lock) {
    std::vector<SmtpSession> surplus;
    lar::ScopedLock guard(&lock);
    // A use that ended before it took its record up finds the record filed still, where it has
    // stood idle all along; filed twice, it would stand in its queues twice, and a queue trimmed
    // to its limit would take the same record's session again and again.
    if (!shut_down && own.session.is_open() && !own.idle.filed) {
        // Room for every session to be handed back, made before own is filed: a failure
        // leaves own unfiled, for the caller to close.
        const auto known = by_primary.find(own.session.primary());
        const std::size_t standing = (known == by_primary.end() ? 0 : known->second.size()) + 1;
        surplus.reserve(standing > per_primary ? standing - per_primary : 0);
        file(own);
        // own is the newest of its primary's queue, which never empties while it stands
        // there: the reference stays good, and the oldest stand before own.
        queue& same = by_primary.at(own.idle.primary);
        while (same.size() > per_primary && same.front() != &own) {
            SmtpSession taken = take_session(*same.front());
            if (taken.is_open()) surplus.push_back(std::move(taken));
        }
    }
    // Let go of while the registry is locked: the lock of a filed record is then only ever
    // held by a request that has just taken the record up, and is about to unfile it.
    own_lock.unlock();
    return surplus;
}

bool IdleSessions::close_longest_idle() {
    SmtpSession taken;
    {
        lar::ScopedLock guard(&lock);
        while (!taken.is_open() && !all.empty()) taken = take_session(*all.front());
    }
    if (!taken.is_open()) return false;
    taken.close();
    return true;
}

SmtpSession IdleSessions::take_idle_to(const std::string& primary) {
    lar::ScopedLock guard(&lock);
    SmtpSession taken;
    for (auto same = by_primary.find(primary); !taken.is_open() && same != by_primary.end();
         same = by_primary.find(primary))
        taken = take_session(*same->second.front());
    return taken;
}

void IdleSessions::forget(DomainData& record) {
    lar::ScopedLock guard(&lock);
    unfile(record);
}

void IdleSessions::shut() {
    lar::ScopedLock guard(&lock);
    shut_down = true;
}

SmtpSession IdleSessions::take_session(DomainData& record) {
    unfile(record);
    // Only tried: the registry's lock is held, and the record's holder may be waiting for it.
    // A holder has taken the record up (put lets go of a record's lock before the registry's):
    // its session is in use, and is filed again when that request is done.
    lar::ScopedLock record_guard(&record.lock, false);
    if (!record_guard.lock_within(std::chrono::milliseconds::zero())) return SmtpSession();
    return std::move(record.session);
}

void IdleSessions::file(DomainData& record) {
    // Everything that may fail comes first, so that a failure files nothing: the nodes are
    // made in lists of their own, then spliced in.
    std::string primary = record.session.primary();
    queue for_primary{&record}, for_all{&record};
    queue& same = by_primary[primary];
    place& at = record.idle;
    at.primary = std::move(primary);
    at.in_primary = for_primary.begin();
    at.in_all = for_all.begin();
    same.splice(same.end(), for_primary);
    all.splice(all.end(), for_all);
    at.filed = true;
}

void IdleSessions::unfile(DomainData& record) {
    place& at = record.idle;
    if (!at.filed) return;
    const auto same = by_primary.find(at.primary);
    same->second.erase(at.in_primary);
    if (same->second.empty()) by_primary.erase(same);
    all.erase(at.in_all);
    at.filed = false;
}
