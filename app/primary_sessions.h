#pragma once

// The helper's SMTP sessions to each primary server (one address and port, whatever domains name
// it): how many it holds there, from their connect until they close, and whether past their
// greeting; the idle ones no request uses, filed by primary and, across primaries, by how long
// they have stood idle; the room the primary has shown the helper; and the checks waiting in line
// there for a session to come free.
//
// A session to a primary can check a recipient of any domain the primary serves: the server
// answers each RCPT on its own, and the helper greets every server with the same name. So a check
// with no session of its own takes one standing idle to the server it would connect to, whatever
// domain opened it, as a connection cache reuses a session by its endpoint; and a check that the
// primary turns away (421 at the greeting) while the helper's own sessions there are busy waits in
// line for one of them to come free, rather than connect again: a primary caps connections (per
// client: Postfix's smtpd_client_connection_count_limit, Exim's smtp_accept_max_per_host, sendmail's
// ClientConn; for all clients: Exim's smtp_accept_max), counts every connection refused against
// the client's rate (Postfix's smtpd_client_connection_rate_limit), and spends a process on each.
//
// The room: once a primary refuses a session while the helper holds N there (it answers, and
// counts them), the helper opens no more than N there. The N are the sessions past their
// greeting, those awaiting it (unless the primary refuses them too), and those that closed less
// than counted_after_close before (the primary may count them yet: Exim until it has reaped the
// process that served one, sendmail the same; or not: Postfix), as far as the helper has ever
// held as many there past their greeting at once, and no fewer than those past their greeting;
// where all await their greeting, no more than those. Sessions it greets beyond the room show it
// has that much more. A refusal while the helper holds nothing there tells nothing of its room.
// One more is let open each room_growth after the room was last shown, so that room the primary
// makes later (a limit raised, another client gone) is found again, at the cost of one refusal at
// most each time.
//
// The line: a check that finds no session idle there takes its place in line before it connects,
// and keeps it while it waits, in the order the checks came and were turned away. A session that
// comes free (its check done) goes to the first in line instead of standing idle; a session that
// closes past its greeting makes room for the first in line to connect close_settle later, once
// the primary has counted it gone as a rule (Postfix's smtpd tells its anvil service after the
// connection closed, Exim's daemon reaps the process that served it a moment after); a check
// connects only when none waiting for room stands before it.
//
// A registry of idle sessions lets a request bound the idle sessions to its primary, and win a
// descriptor back from the session idle longest, without walking every served domain: each call
// costs the same whatever their number.
//
// Locks: the registry's own lock guards everything here and every record's
// PrimarySessions::place. It is taken under a domain's DomainData::lock (a request taking up or
// filing its own record, whose lock it lets go of before the registry's; a check in line, waiting
// on it) and under Mervale::domains_lock (a record dying, its session closing); while it is held,
// other domains' locks are only tried, never waited for, and no session is closed: sessions taken
// from their records are handed back to be closed outside it. So a filed record's lock is held
// only by a request that has just taken it up.

#include <pthread.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/smtp_session.h"
#include "lar/mutex.h"
#include "lar/noncopyable.h"

struct DomainData;

class PrimarySessions : lar::noncopyable {
    struct primary_state;

public:
    using clock = std::chrono::steady_clock;
    using queue = std::list<DomainData*>;

    // Where a record stands filed idle. Lives in the record; guarded by the registry's lock.
    struct place {
        bool filed = false;
        std::string primary;
        queue::iterator in_primary;
        queue::iterator in_all;
    };

    // What a check in line waits for.
    enum class waiting {
        // Refused while the helper's only sessions there awaited their greeting: whether the
        // primary greets those, and so answers, or refuses them too, and cannot be asked.
        greetings,
        // The primary answers and has no room: a session to come free, or room made.
        room,
    };

    // A check's place in the line of a primary, in the order the checks came, from its making to
    // its end; or, when a session stands idle there as it would take its place, that session,
    // handed to it. Belongs to the thread of the check, which holds its domain's lock throughout;
    // must not outlive the registry.
    class Turn : lar::noncopyable {
    public:
        Turn(PrimarySessions& registry, const std::string& primary, waiting what);
        // Leaves the line. Room made for it and not taken goes to the next in line, and so does a
        // session handed to it and not taken (closed when nobody waits).
        ~Turn();
        // What the check may do now, as one look: use the session handed to it (it has left the
        // line), connect into room made for it (close_settle after the close that made it), or,
        // with claim, into room it claims (as claim_room), or nothing yet. A check that connects
        // no more (rejoin) is told only of a session.
        enum class news { none, session, room };
        news look(bool claim, bool turned_away);
        // Waits until a session is handed to it, room is made for it, it has become the first in
        // line waiting for room, or until; may end sooner: the check looks again.
        void wait_until(clock::time_point until);
        // The session handed to it; closed when none was.
        SmtpSession take_handed();
        bool has_session() const;
        waiting what() const;
        // Out of the line while the check connects: room made and sessions come free go to those
        // after it meanwhile.
        void step_out();
        // The check's new session is counted among those held there: the room promised to the
        // turn is given back.
        void counted();
        // Back in line at its place, waiting for what (for room, once the primary has greeted a
        // session of the helper's there), connecting once more or not; or handed a session
        // standing idle there, when there is one. After its check connected in vain, or the
        // session handed to it failed its probe.
        void rejoin(waiting what, bool may_connect);

    private:
        friend class PrimarySessions;
        PrimarySessions& registry;
        primary_state& state;
        std::uint64_t arrival = 0;  // its place in the line
        std::list<Turn*>::iterator in_line;
        bool lined = false;
        waiting awaits;
        SmtpSession handed;
        bool room = false;              // made for it, not yet taken
        clock::time_point room_from{};  // when it may take it
        bool promised = false;          // room made or claimed, counted as held
        bool connects = true;
        bool woken = false;  // signalled since its last wait
        pthread_cond_t wake;
    };

    // What the helper holds at a primary.
    struct held {
        unsigned greeting = 0;  // connecting or awaiting their greeting
        unsigned greeted = 0;   // past their greeting, busy or idle
        // When the one awaiting its greeting longest opened; none while none awaits it.
        std::optional<clock::time_point> greeting_since;
        // When one past its greeting last closed, and how many closed less than
        // counted_after_close before: the primary may count those yet.
        std::optional<clock::time_point> greeted_closed;
        unsigned closing = 0;
    };

    PrimarySessions(std::chrono::milliseconds close_settle, std::chrono::milliseconds counted_after_close,
                    std::chrono::milliseconds room_growth);
    ~PrimarySessions();  // every record and every turn has left by then

    // The sessions, counted from their connect until they close: each holds one of the primary's
    // connections, or may, whether it waits on it or stands idle. A session opens (connecting,
    // then awaiting its greeting; counted from the time returned), is greeted (positive: past its
    // greeting; else it holds nothing from then on), closes. The last two name the session by
    // primary and that time. A session closing past its greeting makes room for the first in line.
    clock::time_point opened(const std::string& primary);
    void greeted(const std::string& primary, clock::time_point opened, bool positive);
    void closed(const std::string& primary, clock::time_point opened, bool greeted);
    held held_at(const std::string& primary);
    // A check's own session was refused at its greeting (421): what the helper held there then,
    // which shows the room the primary has for the helper.
    held refused(const std::string& primary);
    // Whether the check of turn may open a session: it is the first in line waiting for room that
    // may connect, and the helper holds less there than the room the primary has shown, counting
    // the room promised to the checks about to connect; where the primary has shown none, only
    // when the check has not been turned away there. The room is promised to it from then on,
    // until it is back in line or ends.
    bool claim_room(Turn& turn, bool turned_away);

    // own's session is in use from now on, no longer idle. Called with own.lock held.
    void take(DomainData& own);
    // own (taken since own_lock, a guard holding own.lock, locked it, or not taken up at all) is
    // done with its session: an open one goes to the first check in line at its primary, or
    // stands idle from then on, and own_lock lets go of own.lock. A record still filed keeps its
    // place. Sessions to the same primary beyond per_primary, idle longest first, are taken from
    // their domains and handed back for the caller to say goodbye on, outside every lock; a
    // session a request has just taken up stays with it. own's session is never handed back.
    // Throws std::bad_alloc with own unfiled and own_lock still held: the caller then closes own's
    // session.
    std::vector<SmtpSession> put(DomainData& own, std::size_t per_primary, lar::ScopedLock& own_lock);
    // Closes the session that has stood idle longest, of any primary, without a word to
    // its server; false when no session stands idle.
    bool close_longest_idle();
    // record is about to die: it leaves the registry.
    void forget(DomainData& record);
    // Files no session from now on: the program is shutting down, and every record closes
    // its session, without a word to the server, when it dies.
    void shut();

private:
    struct primary_state {
        queue idle;                                          // idle longest first
        std::multiset<clock::time_point> awaiting_greeting;  // by when they opened
        unsigned greeted = 0;
        unsigned greeted_most = 0;  // past their greeting at once, ever
        std::optional<clock::time_point> greeted_closed;
        // When those past their greeting closed, less than counted_after_close ago.
        std::deque<clock::time_point> recent_closes;
        // The room the primary has shown, and since when.
        std::optional<unsigned> room;
        clock::time_point room_shown{};
        std::list<Turn*> line;  // the checks waiting there, first first
        // Turns that room was made for or that claimed it, until they have connected: counted as
        // held, so that no other check connects into the same room meanwhile.
        unsigned promises = 0;
    };

    primary_state& state_of(const std::string& primary);
    static unsigned holding(const primary_state& s);
    // Whether the helper holds less at s than the room the primary has shown, counting the turns
    // promised room already, and, unless settled, the sessions closed less than close_settle ago.
    bool room_left(const primary_state& s, clock::time_point now, bool settled = false) const;
    // The sessions more than the room shown at s that the helper may hold there by now.
    unsigned grown(const primary_state& s, clock::time_point now) const;
    // Lets go of the closes older than counted_after_close.
    void forget_closes(primary_state& s, clock::time_point now) const;
    void promise(Turn& turn);
    void release_promise(Turn& turn);
    // Takes the session of a filed record, which leaves the registry. A closed session when
    // a request holds the record: that request files it again when it is done.
    SmtpSession take_session(DomainData& record);
    void file(DomainData& record);
    void unfile(DomainData& record);
    // Under the lock: turn takes its place in the line, or a session standing idle there; leaves
    // the line.
    void line_up(Turn& turn);
    void leave_line(Turn& turn);
    // Under the lock: session, come free, goes to turn, which leaves the line.
    void hand(Turn& turn, SmtpSession& session);
    // Under the lock: room made at s from `from` on goes to the first in line that may connect and
    // has been promised none, while the helper holds less there than the room shown.
    void make_room(primary_state& s, clock::time_point now, clock::time_point from);
    // Under the lock: whether turn may claim room, as claim_room says.
    bool claimable(const Turn& turn, bool turned_away, clock::time_point now) const;
    static void wake_up(Turn& turn);

    const clock::duration close_settle;
    const clock::duration counted_after_close;
    const clock::duration room_growth;
    lar::SimpleMutex lock;
    bool shut_down = false;
    std::uint64_t arrivals = 0;  // turns made so far
    queue all;                   // idle longest first
    // Every primary the helper ever held a session at: as many as the servers listed. Kept, so
    // that a session's counting on the path of a close makes and frees nothing.
    std::unordered_map<std::string, primary_state> primaries;
};
