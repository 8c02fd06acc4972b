#include "app/idle_sessions.h"

#include <cassert>
#include <chrono>
#include <utility>

#include "app/domain_data.h"

IdleSessions::~IdleSessions() { assert(all.empty()); }

void IdleSessions::take(DomainData& own) {
    lar::ScopedLock guard(&lock);
    unfile(own);
}

std::vector<SmtpSession> IdleSessions::put(DomainData& own, std::size_t per_primary) {
    std::vector<SmtpSession> surplus;
    lar::ScopedLock guard(&lock);
    unfile(own);
    if (shut_down || !own.session.is_open()) return surplus;
    file(own);
    // own is the newest of its primary's queue, which never empties while it stands there:
    // the reference stays good, and the oldest stand before own.
    queue& same = by_primary.at(own.idle.primary);
    while (same.size() > per_primary && same.front() != &own) {
        SmtpSession taken = take_session(*same.front());
        if (taken.is_open()) surplus.push_back(std::move(taken));
    }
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
    lar::ScopedLock record_guard(&record.lock, false);
    if (!record_guard.lock_within(std::chrono::milliseconds::zero())) return SmtpSession();
    return std::move(record.session);
}

void IdleSessions::file(DomainData& record) {
    place& at = record.idle;
    at.primary = record.session.primary();
    queue& same = by_primary[at.primary];
    at.in_primary = same.insert(same.end(), &record);
    at.in_all = all.insert(all.end(), &record);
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
