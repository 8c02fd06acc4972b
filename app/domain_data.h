#pragma once

// The connection record of one served domain. Shared through ptr<DomainData> between the
// application's domain map and the request threads (every copy and release of a handle
// under Mervale::domains_lock). Whoever holds `lock` owns every other field: the SMTP
// session and the current server. The record's last handle closes its session, without a
// word to the server. The registry that holds the records is Mervale's (domain_registry.cpp);
// while no request uses a record, its open session stands filed idle in the registry of the
// helper's sessions (primary_sessions.h; after QUIT nothing is filed), which must outlive the
// record, and which lends it to any domain's check on the same primary.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <vector>

#include "app/primary_sessions.h"
#include "app/primary_watch.h"
#include "app/server_entry.h"
#include "app/smtp_session.h"
#include "lar/mutex.h"
#include "lar/noncopyable.h"

struct DomainData : lar::noncopyable {
    DomainData(const server_entry& first, PrimarySessions& sessions, PrimaryWatch::Queue queue)
        : queue(queue), current(first), sessions(sessions), published(first) {}
    ~DomainData() { sessions.forget(*this); }

    lar::Mutex lock;
    // The domain's queue as the watch knows it, which the waits of its checks name.
    const PrimaryWatch::Queue queue;
    SmtpSession session;          // the kept session with current; closed when there is none
    server_entry current;         // the server of the last session used (at first: the first listed)
    PrimarySessions::place idle;  // guarded by the lock of sessions, not by `lock`
    // The leave of the check in progress when it retries a primary set aside: the retry
    // lasts until the check has its answer, and ends with the request's use of the record.
    PrimaryWatch::Leave retry;
    // Verdicts given for the domain by the requests using the record, from its primary or
    // from the cache: a request waiting for its turn sees the domain's checks move on, or
    // stand still behind one that hangs or fails. Counted under `lock`, read by anyone.
    std::atomic<std::uint64_t> verdicts_given{0};
    // Set by the request using the record when a server refused it a new session for want of room
    // (421 at the greeting while the helper held sessions there: its connections are all taken),
    // for the log; empty otherwise.
    std::string refused_for_room;
    // How much longer the request using the record may wait for lookups of host names, all
    // of its domain's together: set when it takes the record up.
    std::chrono::steady_clock::duration lookups_left{};

    // Closes the session when its server is no longer in servers (host and port): the
    // administrator has moved the domain, and that server's answers no longer count for it.
    void close_session_unless_listed(const std::vector<server_entry>& servers) {
        if (!listed(servers, current)) session.close();
    }
    // Makes server the current one, published at once.
    void set_current(const server_entry& server) {
        current = server;
        publish_current();
    }
    // Makes the copy of current that current_copy() returns; called under `lock` after
    // current has changed.
    void publish_current() {
        lar::ScopedLock guard(published_lock);
        published = current;
    }
    // Current as last published, for a request that could not wait for `lock`.
    server_entry current_copy() {
        lar::ScopedLock guard(published_lock);
        return published;
    }

private:
    PrimarySessions& sessions;
    // Guards published only; nothing is locked while it is held. A mutex of its own, not one
    // of the pool: a recycled pooled mutex could come back as some later record's `lock`,
    // and the two would then nest the other way round.
    lar::SimpleMutex published_lock;
    server_entry published;
};
