#pragma once

// The address verifier: answers the mail server's NEW requests by asking the primary mail
// server of the address's domain over SMTP whether the address exists, caches the verdict
// in its SQLite database, and routes existing addresses to that server. Fails open: when
// the primary cannot be asked, the address is taken as existing and nothing is cached.
//
// Threads: Mervale::run runs the helper loop on the calling thread; every NEW request runs
// on a request thread of its own. The object must outlive every request thread: run()
// waits for them before it returns.
//
// Locks, in the order they nest: a domain's DomainData::lock (its SMTP session and current
// server), or domains_lock (the registry of domains, held only to find, copy or let go of
// a record; a record dies under it), then the lock of sessions (the helper's sessions to each
// primary), under which other domains' locks are only tried, never waited for; a check waiting
// in line at a primary waits on it with its own domain's lock held. No lock is waited for while
// domains_lock is held, but the leaf pool lock of lar::Mutex, the lock of sessions (a dying
// record's session, closing, is counted there) and the watch's (a new record takes its queue's
// handle). Log lines take the output lock under any. A domain's published copy of its current server has a
// lock of its own, a leaf, and so have the watch of primaries that do not answer and the
// addresses of host names. The one SQLite connection is shared by every request thread;
// SQLite's serialized mode guards it.
//
// Files: mervale.cpp (start-up), options.cpp, helo_name.cpp, database.cpp, domain_registry.cpp
// (the records of served domains), domain_use.cpp (a request's turn at its domain), primary_sessions.cpp (the
// helper's sessions to each primary: idle ones lent, checks in line for one), primary_watch.cpp (primaries set
// aside), host_addresses.cpp (the primaries' host names), new_handler.cpp (NEW; no_room.h, a request refused to
// retry), smtp_client.cpp, smtp_session.cpp (one session).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/domain_data.h"
#include "app/host_addresses.h"
#include "app/primary_sessions.h"
#include "app/primary_watch.h"
#include "app/server_entry.h"
#include "cgp/engine/ext_auth.h"
#include "lar/mutex.h"
#include "lar/noncopyable.h"
#include "lar/ptr.h"
#include "sqlite3x/sqlite3x.h"

class Mervale : public cgp::ExtAuth {
public:
    // How long the SMTP client waits for a primary server. Users cannot change these; a
    // program built for tests may shorten them.
    struct time_limits {
        unsigned connect_ms = 10000;  // to establish a TCP connection
        unsigned reply_ms = 30000;    // for one whole reply, from the command sent
        // for another request's check of the same domain to end; then the request is refused
        // to retry, or, behind a check that stands still where no server delays on purpose,
        // the address is taken as existing, unchecked
        unsigned domain_wait_ms = 10000;
        // for the answer to QUIT of a session that has carried its last check: the verdict
        // is known by then, and the reply to the mail server waits for this
        unsigned quit_ms = 2000;
        // Of a primary that says nothing while two requests or more wait on it: then it is
        // set aside, before the reply limit runs out. Requests waiting on a silent primary
        // hold places of the helper's 50, and from about 5 new ones a second they would
        // fill them all for as long as the silence lasts, refusing every other domain's
        // requests too. Longer than a greeting delayed on purpose (Postfix's postscreen
        // waits 6 s, sendmail's greet pause 5 s, qpsmtpd 2 s); as long as a connection may
        // take, so that from the first silence on other domains lose their service for
        // about this long at most.
        unsigned silence_ms = 10000;
        // How long a primary that did not answer (a limit above ran out, or silence_ms)
        // is set aside: its domains are checked on their next servers, or routed
        // unverified at once, and then one check at a time tries it again. A careful
        // client does the same: Postfix stops delivering to a destination it could not
        // reach until its next retry, and answers verification requests for it at once
        // with a temporary result meanwhile. Short, as a backup's own verdicts matter: a
        // retry costs one place for one limit at most, and a primary back is used again
        // within this time.
        unsigned set_aside_ms = 30000;
        // How long the address the resolver gave for a primary's host name is used before
        // the name is looked up again.
        unsigned address_lifetime_ms = server_entry::address_lifetime_seconds * 1000;
        // After a lookup of a primary's host name that got no answer (the resolver's name
        // servers silent or failing), before the name is looked up again; its last address
        // is used meanwhile. glibc's resolver takes up to 30 s to give up on silent name
        // servers (5 s a try, 2 tries, each name server), and a lookup holds a request for
        // as long as connect_ms: tried by every request, a silent resolver would hold one of
        // the helper's places per request for such a domain. As long as a primary is set
        // aside, and for the same reason.
        unsigned lookup_retry_ms = 30000;
        // How long a wait for a primary's answer to RCPT goes on at least, with no answer to RCPT
        // from it meanwhile, before the primary counts as stuck (longer when its answers to RCPT
        // usually take longer), and its requests share the few places of max_requests_stuck once
        // places run short. One hung at RCPT, whose answer is waited for up to reply_ms, would
        // otherwise take a place for each request for its domains meanwhile. Until the primary
        // has answered RCPT at all; after that, stuck_answers_ms: a slow policy service pauses
        // a few seconds now and then, and a tarpit answers its known recipients only as often as
        // they are asked. stuck_ms is also how long a check may wait unanswered where no server
        // delays on purpose (a connection, the greeting, HELO, NOOP, MAIL, RSET, a lookup) before
        // it stands still: the requests behind it then count with what it waits on.
        unsigned stuck_ms = 1000;
        unsigned stuck_answers_ms = 5000;
        // How long a request whose server's host name has a last known address waits for the
        // name's new lookup before it goes on with that address. A resolver that answers does so
        // well within it, and the new address is used at once; a silent one costs the request
        // no more, while the lookup goes on apart.
        unsigned known_name_wait_ms = 1000;
    };

    // Checks one kept session carries before it says QUIT; the next check connects
    // afresh. Primaries limit what one session may carry: Exim drops it after 10
    // commands that move no mail (smtp_accept_max_nonmail: HELO, NOOP, RSET), Postfix
    // counts every refused RCPT as an error and delays every reply by a second from the
    // 10th (smtpd_soft_error_limit) and NOOPs and RSETs beyond 100 (smtpd_junk_command_limit),
    // sendmail slows down after 20 NOOPs and RSETs. A session opens with HELO and each
    // check sends NOOP and RSET: 4 checks are 9 such commands (10 when a cached verdict
    // opened the session and probed it) and at most 4 refused RCPTs.
    static constexpr unsigned max_checks_per_session = 4;
    // Refused RCPTs one kept session carries before it says QUIT; the next check connects
    // afresh. Primaries that tarpit answer each refusal of a session later than the one
    // before: Courier as shipped takes 8 s, then 16 s, then 32 s, so the third refusal
    // would run past reply_ms and its address go unverified. A new session starts the
    // tarpit again at its first step.
    static constexpr unsigned max_refusals_per_session = 2;
    // Sessions to one primary (one address and port, whatever domains name it) that may
    // stand idle once a request is done with its domain's; beyond them, those idle longest
    // say QUIT. A backup serves many domains, often on one primary, and a session per domain
    // kept open would hold a connection of that primary per domain until its own timeout
    // (300 s for Postfix, 5 minutes for Exim). Primaries cap connections as shipped: Courier
    // allows 5 per client address (MAXPERIP), Exim 20 for all clients together
    // (smtp_accept_max), Postfix 50 per client. Checks in turn then hold at most 3.
    static constexpr unsigned max_idle_sessions_per_primary = 2;
    // How long a primary may count a session of the helper's gone after it closed: Exim counts
    // one against its caps until its daemon has reaped the process that served it, a moment after
    // the connection closed, and greets new ones with 421 meanwhile (sendmail the same). A check
    // refused a session so soon after the helper's last session there closed connects once more,
    // this long after the close; the room such a refusal shows counts that one.
    static constexpr unsigned room_made_wait_ms = 1000;
    // How long after a session of the helper's closed its primary has counted it gone, as a rule:
    // Postfix's smtpd tells its anvil service once the connection has closed, Exim's daemon reaps
    // the process that served it a moment after. Room made by a close is taken this long after.
    static constexpr unsigned close_settle_ms = 20;
    // Connections a check opens to one server at most: the second only once room is made there
    // (a session of the helper's closed), or a moment after a refusal that came right after one
    // closed.
    static constexpr unsigned max_connects_per_server = 2;
    // How long the room a primary has shown the helper (the sessions it held there when the
    // primary refused one more) stands before one more session is let open there: room made
    // later is found again at one refusal each time.
    static constexpr unsigned room_growth_ms = 30000;
    // How often a check whose session a primary refused (421 at the greeting) looks whether the
    // helper's own sessions to it, awaiting their greeting, have been greeted.
    static constexpr unsigned greetings_look_ms = 20;

    // Requests held up (waiting on primaries' connections or replies, for their domains' turn,
    // or for lookups of primaries' host names), all counted, from which each cause holds its even
    // share only: the requests beyond it are refused for the mail server to ask again, as the
    // full queue refuses them, so that the helper's last places stay free for the others,
    // whose checks take milliseconds. Never accepted unchecked: a primary that answers, slowly or
    // asked much at once, holds places too. Above the 40 requests a busy but working primary may
    // keep in flight.
    static constexpr unsigned max_requests_held_up = cgp::Helper::max_requests - 5;
    // Requests held up by primaries stuck at RCPT (stuck_ms), all of them together, those
    // waiting behind their checks included, once no more than as many again are free: refused
    // to retry, never routed unchecked, as the primary answers within its limits. Few, so
    // that however many primaries are stuck at once, a working primary, however slow, keeps the
    // places it uses: one that answers every command in 0.25 s keeps about 25 in flight at 15
    // checks a second. While more are free, a primary slow on purpose from its first answers (a
    // policy service taking seconds, a tarpit asked unknown addresses alone) is not told from a
    // hung one, and is let wait.
    static constexpr unsigned max_requests_stuck = 10;
    // Requests waiting for their domains' turn, all domains together, beyond which a domain's
    // queue takes only its first: floods at several domains at once leave the checks that need
    // no turn as many of the places held up as those leave of the helper's. Within it, a domain's
    // queue takes what its checks get through within domain_wait_ms, however many: a message to
    // 40 recipients of one domain, or over a few, waits whole.
    static constexpr unsigned max_requests_queued_together = max_requests_held_up -
                                                             (cgp::Helper::max_requests - max_requests_held_up);
    // Requests waiting for one domain's turn in a queue that has not emptied for longer than
    // domain_wait_ms: half the places that may be held up. Such a queue stands (a dictionary
    // attack sends more addresses a second to one domain than its checks, one at a time, get
    // through): however long it is, it gives no more verdicts a second, and the other domains
    // of its primary keep the other half. A burst, whose queue empties within the wait, may be
    // as long as its checks get through in time.
    static constexpr unsigned max_requests_in_standing_queue = max_requests_held_up / 2;

    // Exit statuses of run(), besides the parser's own fatal errors (2) and CRASH (3).
    static constexpr int exit_normal = 0;
    static constexpr int exit_usage = 1;
    static constexpr int exit_database = 4;

    Mervale();
    explicit Mervale(time_limits limits);
    ~Mervale() override;

    // Parses the options, prepares the database, serves requests until standard input
    // ends, waits for the requests still running. Returns the exit status.
    int run(int argc, char** argv);

    // True when the program is to run; false after help or a bad command line (written to
    // standard output or standard error).
    bool parse_options(int argc, char** argv, const std::string& banner);

    // The lifetime of a cache row as logged at start-up ("1 weeks, 1 days, 8 hours").
    static std::string lifetime_text(std::uint32_t hours);

    cgp::ext_auth_result on_new(unsigned seq, const std::string& address, const std::string& rest) override;
    void on_quit() override;

    // True when the address is to be taken as existing; route is then the server its mail
    // goes to (the domain's current server). Holds domain->lock throughout, waiting for it
    // at most limits.domain_wait_ms.
    bool verify_address(unsigned seq, const std::pair<std::string, std::string>& address,
                        const std::vector<server_entry>& servers, ptr<DomainData>& domain, server_entry& route);

    // The SMTP client (smtp_client.cpp). Every call runs under the domain's lock.
    // Gives the domain a session ready for its check (greeted, HELO answered, and probed), trying
    // each listed server once from the current one: a session standing idle to that server,
    // whatever domain opened it, or else a new connection, or, where the primary has no room
    // for one more while the helper's sessions there are busy, the first of them to come free
    // (PrimarySessions). The server becomes current. A server that answers out of step becomes
    // current, and smtp::OutOfStep is raised. A server that had no room for the check within
    // limits.domain_wait_ms, while the helper held sessions there, is named in
    // domain->refused_for_room.
    bool connect_server(unsigned seq, ptr<DomainData>& domain, const std::vector<server_entry>& servers);
    // Makes sure the domain has a working connection; at most one pass over the servers.
    // A kept connection with bytes waiting is stale, and one to a server no longer listed
    // is not used: either is closed and replaced. Raises smtp::OutOfStep when the session
    // it opened or probed answered out of step.
    bool check_connection(unsigned seq, ptr<DomainData>& domain, const std::vector<server_entry>& servers);
    // What a check does at a primary that has no room for one more session while the helper
    // holds sessions there: waits in line for one of them, as the calls above do; or gives up at
    // once, when no verdict waits on the session.
    enum class when_no_room { wait, give_up };
    bool connect_server(unsigned seq, ptr<DomainData>& domain, const std::vector<server_entry>& servers,
                        when_no_room no_room);
    bool check_connection(unsigned seq, ptr<DomainData>& domain, const std::vector<server_entry>& servers,
                          when_no_room no_room);

private:
    // A request's handle on its domain's record, taken from the registry (which creates the
    // record on the first request for the domain, with first as its current server) and
    // let go of on every path out of the request.
    class DomainHold : lar::noncopyable {
    public:
        DomainHold(Mervale& registry, const std::string& name, const server_entry& first);
        ~DomainHold();
        ptr<DomainData> handle;

    private:
        Mervale& registry;
    };

    // A request's use of its domain's record (domain_use.cpp): holds the record's lock, waited
    // for at most limits.domain_wait_ms, and not at all once every server of the domain is set
    // aside (the request holding the record waits on one that does not answer) or the domain
    // is (its checks went unanswered while its primary answered others), nor when what holds it
    // up holds up too many requests already: the primary it checks on, or the lookup of that
    // primary's name; behind another request's check, the domain's queue, or, where that check
    // stands still where no server delays on purpose or waits on a primary set aside, what it
    // waits on. While it is held the domain's session is in use, not idle,
    // and the watch times the domain's check. Once the use ends, the session stands idle, the
    // lock is let go of, and the sessions idle beyond max_idle_sessions_per_primary to the same
    // primary say QUIT, before the request answers.
    class DomainUse : lar::noncopyable {
    public:
        DomainUse(Mervale& app, unsigned seq, const std::string& domain, DomainData& data,
                  const std::vector<server_entry>& servers);
        ~DomainUse();
        bool held() const { return guard.held(); }
        // Not held, and why, for the log:
        // - no_room(): the request is to be refused for the mail server to ask again: the
        //   primary, or the lookup, holds up too many requests, or the domain's queue does (its
        //   place in it given up to a request that needed it more, too), or
        //   the wait ran out behind checks that go on (the domain has more waiting than its
        //   checks get through in time, or the check in front waits for an answer servers delay
        //   on purpose, within its limit);
        // - servers_set_aside(): every server of the domain is set aside ("Server ... is set
        //   aside until ..." lines);
        // - domain_set_aside(): the domain is ("Domain ... is set aside until ...");
        // - none: the wait ran out behind a check that stands still where no server delays on
        //   purpose (or waits for a lookup).
        const std::string& no_room() const { return refusal; }
        const std::vector<std::string>& servers_set_aside() const { return set_aside; }
        const std::string& domain_set_aside() const { return aside; }

    private:
        // Waits for the lock in steps, looking between them whether all of servers, or the
        // domain, are set aside (by the domain's current server as published then), or wait, the
        // request's in the domain's queue, has been displaced.
        void wait_for_domain(const std::vector<server_entry>& servers, const std::string& domain,
                             const PrimaryWatch::Wait& wait);
        // Ends the use: the check's time is told, the domain's open session filed idle (another
        // request may have taken it off the idle registry while the lock was held, even when the
        // use ends before its check), and the lock let go of; then the sessions idle beyond
        // max_idle_sessions_per_primary to the same primary say QUIT.
        void let_go();
        // True, with the line for the log, when the domain is set aside.
        bool domain_aside(const std::string& domain);
        static std::string domain_line(const std::string& domain, const std::string& standing);

        Mervale& app;
        unsigned seq;
        DomainData& data;
        const std::string queue;  // the domain's, as the watch knows it
        // The leave of a check that tries the domain again once its set-aside time is up; it
        // lasts as long as the use.
        PrimaryWatch::Leave domain_retry;
        lar::ScopedLock guard;
        std::string refusal;
        std::vector<std::string> set_aside;
        std::string aside;
    };

    // What the primary said of an address.
    enum class verdict { known, unknown, unchecked };

    // The database (database.cpp). open_database and purge_cache run at start-up and log
    // their failure; the others throw sqlite3x::database_error.
    bool open_database(const std::string& path);
    bool purge_cache(const std::string& path);
    std::vector<server_entry> servers_of(const std::string& domain);
    bool cached_verdict(const std::string& email, bool& negative);
    void cache_verdict(const std::string& email, bool negative);

    // The registry of served domains (domain_registry.cpp): copy and release of a domain's
    // handle, under domains_lock (the handles of one record share a ring that no lock of its
    // own guards). After QUIT, acquire gives a record of the request's own.
    void acquire_domain(const std::string& name, const server_entry& first, ptr<DomainData>& handle);
    void release_domain(ptr<DomainData>& handle);

    // Logs a fresh cache row's verdict; true when it is known.
    static bool cached_answer(unsigned seq, bool negative);
    // The SMTP dialogue of one check (new_handler.cpp), on a session check_connection makes
    // sure of; a kept session that has carried max_checks_per_session checks, or seen
    // max_refusals_per_session refusals of RCPT, says QUIT.
    verdict ask_primary(unsigned seq, const std::string& domain_name, const std::string& email,
                        ptr<DomainData>& domain, const std::vector<server_entry>& servers);
    // The SMTP client (smtp_client.cpp), besides the calls above, each called under the lock
    // of a domain in use: a new socket for a connection to server, 0 (logged) when none can
    // be had even after idle sessions of other domains gave back their descriptors.
    int new_socket(unsigned seq, server_entry& server);
    // server's address, set in server: a literal server's from its row, a host name's from
    // host_addresses (logged when the resolver did not answer for it and its last address
    // is used), looked up again when the resolver had no descriptor left and idle sessions
    // gave theirs back. Empty when the name does not resolve, with the system's error that
    // kept the resolver from looking, or 0. A lookup under way is waited for as long as
    // may_wait allows (limits.known_name_wait_ms at most when the name's last address is known),
    // which the wait uses up, counted by the watch as held up by lookups (and, for the check of
    // the domain whose queue is check, as what that check waits for).
    HostAddresses::found resolve_server(unsigned seq, server_entry& server,
                                        std::chrono::steady_clock::duration& may_wait,
                                        PrimaryWatch::Queue check = PrimaryWatch::Queue());
    // Starts the lookups that the host names among servers need but the one at first, which
    // the request looks up itself before it tries that server: a request that waits for one
    // lookup waits for all of them at once, and its wait for the next costs only what is left.
    void look_up_names(const std::vector<server_entry>& servers, std::size_t first);
    // True when error says no descriptor was left and the session idle longest has given
    // its descriptor back: the failed call may be tried again.
    bool descriptor_won_back(int error);
    // How a try at one server ended.
    enum class attempt {
        session,      // the domain has a session there, probed
        next_server,  // none: the next server is tried
        // none, and no other server is tried: no descriptor was left, or a new session failed its
        // probe
        stop,
    };
    // Gives data a session at candidate, whose address is known: borrowed, new, or come free
    // while the check waited in line there. Raises smtp::OutOfStep as connect_server does.
    attempt session_at(unsigned seq, DomainData& data, server_entry& candidate, const std::string& address,
                       when_no_room no_room);
    // How opening a new session ended.
    enum class opening { session, refused, failed, stop };
    // Connects to candidate, reads its greeting, says HELO and probes: the session is data's when
    // it answers them all. refused: its greeting said 421; stop: as attempt::stop. The check's turn
    // in line there lets go of the room promised to it once the session is counted.
    opening open_session(unsigned seq, DomainData& data, server_entry& candidate, const std::string& address,
                         PrimarySessions::Turn& turn);
    // True when session answers its probe, and is data's from then on; closed otherwise.
    bool adopt(unsigned seq, DomainData& data, SmtpSession session);
    // What a check does once the primary has refused it a session (421 at the greeting).
    struct after_refusal {
        enum {
            wait,
            next_server,
            no_room
        } next = wait;  // no_room: refused to retry, unless
                        // another server answers
        PrimarySessions::waiting what = PrimarySessions::waiting::room;
        // When it may connect once more whatever the room: the primary may count a session of
        // the helper's that closed right before the refusal
        std::optional<std::chrono::steady_clock::time_point> connect_again_at;
    };
    // Decides it by what the helper holds at primary (PrimarySessions::refused), the check having
    // connected there connects times.
    after_refusal refusal_at(const std::string& primary, unsigned connects, when_no_room no_room);
    // What a check in line at a primary got.
    enum class in_line {
        session,          // a session come free or standing idle, handed to it
        connect,          // room made, or claimed: it may connect
        nothing_yet,      // neither, at its first look
        cannot_be_asked,  // the sessions it waited to see greeted were refused too
        set_aside,        // the primary was set aside
        no_room,          // nothing by the deadline: refused to retry
    };
    // Waits in turn's line at primary, counted by the watch as held up by the primary (for the
    // check of the domain whose queue is check): for the greetings of the helper's sessions there
    // opened before refused_at, as a greeting is waited for (the primary's silence tells), then,
    // or from the first, for room, patiently; may_connect_at: when it may connect once more
    // whatever the room (none: not before room is made); turned_away: the primary has refused
    // the check a session (PrimarySessions::claim_room).
    static in_line in_line_now(PrimarySessions::Turn::news news);
    in_line wait_in_line(PrimarySessions::Turn& turn, const std::string& primary, PrimaryWatch::Queue check,
                         std::chrono::steady_clock::time_point deadline,
                         std::optional<std::chrono::steady_clock::time_point> may_connect_at,
                         std::chrono::steady_clock::time_point refused_at, bool turned_away);
    // For the sessions of the domain whose queue the watch knows as check.
    SmtpSession::settings session_settings(PrimaryWatch::Queue check);
    // The address of a server as far as it is known without looking up its name: a literal
    // server's, or the address known for the domain's current server. Empty when unknown.
    static std::string known_address(const server_entry& server, const server_entry& current);
    // The same, or else the address the resolver gave last for the server's name.
    std::string last_known_address(const server_entry& server);
    // "The lookup of server host is holding up too many requests", for the log.
    static std::string lookup_crowding_line(const server_entry& server);
    // How a primary stands whose domain's checks go on, but not through every request waiting
    // for them in time.
    static constexpr const char* busy_text = "busy with other requests for the domain";
    // How a primary stands that refuses a new session (421 at the greeting) while the helper holds
    // sessions there.
    static constexpr const char* refusing_text = "refusing more connections";
    // "Server host (address) is " and standing, for the log.
    static std::string server_standing(const server_entry& server, const std::string& address,
                                       const std::string& standing);
    // How the primary at server's port and address stands with the watch, for the log:
    // "Server host (address) is set aside until ..."; empty while it is in use.
    std::string set_aside_line(const server_entry& server, const std::string& address);
    void log_set_aside(unsigned seq, server_entry& server);
    // The name HELO gives (helo_name.cpp): the server's domain name, or, when it has none
    // (logged at start-up), this machine's host name when that is fully qualified, else the
    // address literal of each connection's own end.
    void choose_helo_name();
    std::string helo_for(const SmtpSession& session) const;

    sqlite3x::connection db;
    std::string base_dir;
    PrimaryWatch watch;  // outlives every session
    HostAddresses host_addresses;
    PrimarySessions sessions;  // outlives every record of domains
    std::unordered_map<std::string, ptr<DomainData>> domains;
    lar::Mutex domains_lock;  // guards domains and every copy and release of its handles
    std::uint32_t expire_hours = 168;
    std::uint32_t nexpire_hours = 24;
    bool verbose = false;
    bool uncache = false;
    time_limits limits;
    std::string helo_name;         // set before the first request, read only afterwards
    bool helo_by_address = false;  // HELO gives the connection's own address, if it has one
    bool quitting = false;         // set on QUIT, guarded by domains_lock
};
