#pragma once

// The kept SMTP sessions that no request is using, filed by the primary server they are
// open to (its address and port, whatever domains name it) and, across primaries, by how
// long they have stood idle. A backup serves many domains, often on one primary; the
// registry lets a request bound the idle sessions to its primary, and win a descriptor back
// from the session idle longest, without walking every served domain: each call costs the
// same whatever their number.
//
// Locks: the registry's own lock guards the queues and every record's IdleSessions::place.
// It is taken under a domain's DomainData::lock (a request taking up or filing its own
// record, whose lock it lets go of before the registry's) and under Mervale::domains_lock
// (a record dying); while it is held, other domains' locks are only tried, never waited
// for. So a filed record's lock is held only by a request that has just taken it up.

#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/smtp_session.h"
#include "lar/mutex.h"
#include "lar/noncopyable.h"

struct DomainData;

class IdleSessions : lar::noncopyable {
public:
    using queue = std::list<DomainData*>;

    // Where a record stands filed. Lives in the record; guarded by the registry's lock.
    struct place {
        bool filed = false;
        std::string primary;
        queue::iterator in_primary;
        queue::iterator in_all;
    };

    IdleSessions() = default;
    ~IdleSessions();  // every record has left by then

    // own's session is in use from now on, no longer idle. Called with own.lock held.
    void take(DomainData& own);
    // own (taken since own_lock, a guard holding own.lock, locked it, or not taken up at all)
    // stands idle from now on when its session is open, and own_lock lets go of own.lock. A
    // record still filed keeps its place. Sessions to the same primary beyond
    // per_primary, idle longest first, are taken from their domains and handed back for the caller to say goodbye
    // on, outside every lock; a session a request has just taken up stays with it. own's session is never handed
    // back. Throws std::bad_alloc with own unfiled and own_lock still held: the caller then closes own's session.
    std::vector<SmtpSession> put(DomainData& own, std::size_t per_primary, lar::ScopedLock& own_lock);
    // Closes the session that has stood idle longest, of any primary, without a word to
    // its server; false when no session stands idle.
    bool close_longest_idle();
    // The session idle longest to primary (address and port), taken from its domain for the
    // caller to say goodbye on, outside the registry's lock; a closed one when none stands idle.
    SmtpSession take_idle_to(const std::string& primary);
    // record is about to die: it leaves the registry.
    void forget(DomainData& record);
    // Files no session from now on: the program is shutting down, and every record closes
    // its session, without a word to the server, when it dies.
    void shut();

private:
    // Takes the session of a filed record, which leaves the registry. A closed session when
    // a request holds the record: that request files it again when it is done.
    SmtpSession take_session(DomainData& record);
    void file(DomainData& record);
    void unfile(DomainData& record);

    lar::SimpleMutex lock;
    bool shut_down = false;
    queue all;  // idle longest first
    std::unordered_map<std::string, queue> by_primary;
};
