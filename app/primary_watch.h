#pragma once

// The primaries that do not answer, set aside for a while, and the primaries that hold up
// too many of the helper's requests. A primary is one address and port, whatever domains
// name it. A backup is needed most while a primary is down, and a request waiting on a
// silent primary holds one of the helper's places for as long as it waits: left alone,
// requests for the domains of one silent primary fill the helper's queue, and every other
// domain's mail is deferred with them.
//
// Silence is told per wait: a wait that has itself heard nothing. A primary that hangs after
// its greeting greets every new connection, and a wait on its next step is silent all the
// same. A wait no longer counts once the primary has answered, since it began, a command of
// the same step of the dialogue or a later one (a session that hangs alone on a primary that
// answers on the others), nor once the primary has come back since it began.
//
// A primary is set aside, and nobody asks it for set_aside_ms, when
// - a wait on it that counts runs out its own time limit (the connect, the greeting or a
//   reply), or
// - a wait on it that counts and whose silence tells has heard nothing for silence_ms, while
//   two requests or more are held up by the primary. Silence tells on waits for what no
//   server delays on purpose: a connection, the greeting, the answer to HELO, NOOP, MAIL or
//   RSET. The answer to RCPT is waited for patiently, up to the reply limit: tarpits hold
//   refusals 20 s and more on purpose, and policy and greylisting services answer in their
//   own time. The requests waiting on the primary then stop waiting: each looks every
//   look_step.
// Once its time is up, one request at a time may try it again (the others go on finding it
// set aside). It is back in use once a check on it has been answered to its end (the answer
// to RCPT, or MAIL refused): a greeting, or HELO answered, shows only that it accepts
// connections, not that it answers checks. A retry that runs out a limit sets it aside
// again; one that ends without either leaves the next request to try.
//
// The watch also shares out the helper's places among what holds its requests up (a cause): a
// primary (the requests waiting on its connections or replies, or asking to check on it), the
// lookups of primaries' host names (lookups_name), or a domain's queue (the requests waiting
// for their turn behind a check of the domain). A request looks once, before it waits, with its
// own wait counted (crowds_out); one turned away is refused for the mail server to ask again,
// never accepted unchecked, since a cause may hold many places by answering slowly, or by being
// asked much at once. One let wait is turned away later only from a domain's queue that holds
// more than its even share of the places when they run out (below).
// - The waits of a domain's check name the domain's queue (a Queue handle), so that the requests
//   behind the check know what it waits for (behind_check). An answer not come yet, within its
//   limit, tells nothing: behind a check waiting for RCPT's answer, however long it takes (a
//   tarpit, a slow policy service), they are the domain's queue, and when their wait runs out
//   they are refused to retry. Behind a check that stands still where no server delays on
//   purpose (a wait that tells, or a lookup, unanswered for stuck_after), or on a primary set
//   aside, they are held up by what it waits on: a primary silent at MAIL serving one domain is
//   then set aside within the silence limit, and they may be routed unchecked.
// - A domain's queue takes a request while the domain's checks, one at a time, get through it
//   within the wait for its turn (place_limits::queue_wait): its length times how long a check
//   of the domain takes (as they usually do, or as the one in progress has already) fits in
//   it. Its first is let wait (unless the check waits on a primary stuck at RCPT while places
//   run short, below); no more than its first once all queues together hold
//   place_limits::queued_together. A burst whose checks are quick is let wait whole, however many
//   of one domain. A queue that has not emptied for longer than the wait stands: its checks give
//   verdicts at their own pace, however long it is, and so it takes no more than
//   place_limits::standing. A flood at one domain, or a check of it that is slow or hangs, costs
//   the other domains of its primary nothing.
// - A domain whose check ran out the reply limit at RCPT while its primary answered other checks
//   (a lookup behind that one domain hangs) is set aside as a primary is (check_unanswered): its
//   requests are answered at once, and once its time is up one check at a time tries it again,
//   until one has its answer to RCPT (check_answered).
// - A primary stuck at RCPT holds few places once places run short: all the stuck ones together,
//   with the queues behind checks waiting on them, place_limits::stuck, while fewer than as many
//   again are free. It is stuck while a wait on it for the answer to RCPT has heard no answer to
//   RCPT since it began for longer than those answers usually take (their smoothed time and four
//   times their variation, as TCP reckons when a segment is lost), and at least stuck_after, or
//   stuck_after_answers once it has answered RCPT at all. Being stuck decides places only: its
//   requests are refused, never routed unchecked, until a limit runs out.
// - Once the requests held up, all counted, reach place_limits::held, no more wait for their
//   domain's turn in a queue, and a primary (or the lookups) holding more than its even share,
//   among the primaries, of the places the queues leave lets no more wait; one holding nothing
//   yet is let wait: the last places are kept for requests that check at once. Shares are
//   counted against the limit, not against what is held, so that two crowding at once do not
//   each grow until even with the other, and together they take no more than the limit. A
//   request turned away for that alone, while its cause holds no more than its even share of
//   the places among all the causes holding them, takes the place of the newest request of the
//   domain's queue that holds most, beyond its even share and its first (displaced): a burst at
//   one domain let wait whole while nothing else needed the places refuses its own excess, never
//   the requests of the other domains that come after it.
//
// Locks: its own, a leaf. Any thread may call; nothing here waits on anything else.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>

#include "lar/mutex.h"
#include "lar/noncopyable.h"

class PrimaryWatch : lar::noncopyable {
    struct state;

public:
    using clock = std::chrono::steady_clock;

    // How often a request held up by a primary looks whether the primary has been set aside
    // meanwhile.
    static constexpr std::chrono::milliseconds look_step{100};

    // The steps of a dialogue, in their order. An answer at one step shows the primary alive
    // to the waits at that step and at the ones before it; an answer to QUIT shows nothing.
    enum class step { connect, greeting, session, mail, deciding, reset, quit };
    static constexpr std::size_t step_count = static_cast<std::size_t>(step::reset) + 1;

    // What a request held up by a primary waits for.
    enum class wait_kind {
        telling,  // something no server delays on purpose: its silence tells
        patient,  // an answer a server may delay on purpose (RCPT's), QUIT's, or a lookup
        // its domain's turn (or the moment it asks for it), counted with the primary, or the
        // lookups, its check waits on
        behind,
        queued,  // its domain's turn, behind a check that goes on: held up by the domain's queue
    };

    // The name under which requests held up by lookups of primaries' host names are counted:
    // waiting for a lookup, or behind a domain whose current server has no address yet.
    static constexpr const char* lookups_name = "lookups of host names";

    // How the helper's places are shared out.
    struct place_limits {
        // Requests held up, all counted, from which each cause may hold its even share only
        // (0: every cause may hold as many as it likes).
        unsigned held = 0;
        // Requests held up by primaries stuck at RCPT, and by the queues behind their checks, all
        // of them together, once no more than as many again are free.
        unsigned stuck = 0;
        // How long a wait for RCPT's answer may go on unanswered, at least, before its primary
        // counts as stuck: before the primary has answered RCPT at all, and after. The first is
        // also how long a check's wait that tells stays unanswered before the check stands still.
        std::chrono::milliseconds stuck_after{0};
        std::chrono::milliseconds stuck_after_answers{0};
        // How long a request waits for its domain's turn at most.
        std::chrono::milliseconds queue_wait{0};
        // Requests waiting for their domains' turn, all domains together, beyond which a domain's
        // queue takes only its first (0: no such limit).
        unsigned queued_together = 0;
        // Requests waiting for one domain's turn in a queue that has not emptied for longer than
        // queue_wait (0: no such limit).
        unsigned standing = 0;
    };

    // A domain's queue, as the waits of the domain's checks name it: a handle made once for the
    // domain (queue_of), so that a wait names it without a lookup. Valid as long as the watch;
    // empty: no domain's.
    class Queue {
    public:
        Queue() : s(nullptr) {}

    private:
        friend class PrimaryWatch;
        explicit Queue(state* s) : s(s) {}
        state* s;
    };

    // One request held up by a cause (a primary, the lookups, a domain's queue) for the life of
    // the object; with a queue, a wait of that domain's check, which the requests behind the
    // check see. Does nothing without a watch or a cause. Must not outlive the watch.
    class Wait : lar::noncopyable {
    public:
        Wait(PrimaryWatch* watch, std::string cause, wait_kind kind, step at = step::connect,
             Queue check_of = Queue());
        ~Wait();
        // This wait ran out its own time limit.
        void ran_out();

    private:
        friend class PrimaryWatch;
        PrimaryWatch* watch;
        std::string cause;
        wait_kind kind;
        step at;
        clock::time_point since;
        state* check;  // the queue of the domain whose check waits, or null
        // Under the watch's lock: the cause's state, and the place in the list of its waits,
        // which a wait displaced has left.
        state* held_by = nullptr;
        Wait* previous = nullptr;
        Wait* next = nullptr;
        bool displaced = false;
    };

    // A request's leave to ask a primary. Not granted while it is set aside. Granted to one
    // request, as its retry, once the set-aside time is up: the retry lasts as long as its
    // leave, unless the primary's answer or silence ends it first.
    class Leave {
    public:
        Leave() = default;  // granted, and no retry
        Leave(Leave&& other) noexcept;
        Leave& operator=(Leave&& other) noexcept;
        ~Leave();
        bool granted() const { return allowed; }
        // Not granted: how the primary stood (as aside_text says).
        const std::string& refusal() const { return why; }

    private:
        friend class PrimaryWatch;
        void end_retry();

        PrimaryWatch* watch = nullptr;  // set for a retry only
        std::string primary;
        std::uint64_t retry = 0;
        bool allowed = true;
        std::string why;
    };

    // Without places to share out: every cause may hold as many as it likes.
    PrimaryWatch(unsigned silence_ms, unsigned set_aside_ms);
    PrimaryWatch(unsigned silence_ms, unsigned set_aside_ms, place_limits places);

    // The name of the primary at address and port, as the watch knows it ("192.0.2.10:25").
    static std::string primary_name(const std::string& address, std::uint16_t port);
    // The name of a domain's queue, as the watch knows it.
    static std::string queue_name(const std::string& domain);
    // The handle of the queue named, made when new.
    Queue queue_of(const std::string& queue);

    Leave ask(const std::string& primary);
    // primary answered a command of step at, took after it was sent (or, for the greeting, after
    // the connection was made); check_over: the answer ends a check (it is back in use).
    void answered(const std::string& primary, step at, bool check_over,
                  clock::duration took = clock::duration::zero());
    // primary refused a connection: it answers, at once, and costs nobody a wait.
    void heard(const std::string& primary);
    // True when a wait on primary in progress is to stop: primary is set aside.
    bool given_up(const std::string& primary);
    // True when wait is to stop: its primary is set aside, or the wait tells, has heard nothing
    // for silence_ms, and the primary has answered others at its step since it began (a
    // session it no longer serves: one accepted while it stalled, say).
    bool given_up(const Wait& wait);
    // How primary stands for the log while set aside ("set aside until 06:31:05"); empty while
    // it may be asked.
    std::string aside_text(const std::string& primary);
    // True when the cause (a primary, lookups_name or a queue) holds up too many requests: no
    // request is to start waiting on it. A request looks once, with its own wait on it already
    // counted, before it waits; one admitted is turned away later only when displaced. Never
    // while the cause is a primary set aside: its requests are answered at once. When the cause
    // is turned away for want of places alone, it may displace requests of domains' queues
    // beyond their shares instead (make_room), and is let wait.
    bool crowds_out(const std::string& cause);
    // True when wait, a request's in a domain's queue, has given its place up to a request that
    // needed it more (crowds_out): it is to stop waiting, and its request to be refused to retry.
    bool displaced(const Wait& wait);
    // What holds up a request behind the check of the domain whose queue is named: where the
    // check stands still at a step whose silence tells (a wait that tells, or a lookup,
    // unanswered for stuck_after), or waits on a primary set aside, the cause it waits on, so
    // that a silence tells within the silence limit; otherwise the queue, however long the check
    // waits for an answer servers delay on purpose. While the check waits on nothing, primary
    // (the domain's current server as the request knows it) when it is set aside, else the queue.
    std::string behind_check(const std::string& queue, const std::string& primary);
    // A check of the domain whose queue is named begins, with the leave to ask the domain (as
    // ask gives it; nothing begins when it is not granted), or ends: how long the domain's
    // checks take decides how many requests its queue takes.
    Leave check_begins(const std::string& queue);
    void check_ends(const std::string& queue);
    // A check of the domain whose queue is named ran out the reply limit at RCPT while its
    // primary answered others: the domain is set aside (ask and aside_text, with the queue's
    // name), as a primary is. Once a check of the domain has had its answer to RCPT, it is back
    // in use.
    void check_unanswered(const std::string& queue);
    void check_answered(const std::string& queue);
    // How a primary that holds up too many requests stands.
    static constexpr const char* crowding_text = "holding up too many requests";

private:
    enum class cause_kind { primary, lookups, queue };

    // How long a primary's answers to RCPT take, smoothed.
    struct answer_time {
        clock::duration smoothed{};
        clock::duration variation{};
        bool measured = false;
        void add(clock::duration took);
        // Beyond this, an answer is later than usual.
        clock::duration usual_most() const { return smoothed + 4 * variation; }
    };

    struct state {
        cause_kind kind = cause_kind::primary;
        Wait* waits = nullptr;  // every wait on it, newest first
        unsigned held = 0;      // their number
        // In the list of the causes holding up one request or more, while held is not 0.
        state* previous_holding = nullptr;
        state* next_holding = nullptr;
        std::array<clock::time_point, step_count> answered{};  // the last answer at each step
        answer_time deciding_answers{};                        // how long its answers to RCPT take
        // A domain's queue: when the domain's check in progress began (none: the epoch), how
        // long its checks take, and what the check waits for now (null: nothing watched).
        clock::time_point check_began{};
        answer_time check_times{};
        clock::time_point holding_since{};  // when it last began to hold up a request
        const Wait* check_wait = nullptr;
        clock::time_point back_since{};  // when it last came back from being set aside
        bool aside = false;
        clock::time_point aside_until{};
        std::time_t aside_until_wall = 0;  // for the log
        bool retrying = false;
        std::uint64_t retry = 0;  // the number of its latest retry
        unsigned giving = 0;      // a queue's places to give up, while make_room plans; else 0
    };

    void add(Wait& wait);
    void remove(Wait& wait);
    // The wait no longer holds up its request; under the lock.
    void release(Wait& wait);
    void ran_out(const Wait& wait);
    // The state of primary with the silence rule applied, null when nobody ever waited on it
    // nor set it aside; under the lock.
    state* judged(const std::string& primary, clock::time_point now);
    // Applies the silence rule; under the lock.
    void judge(state& s, clock::time_point now);
    // Whether the primary has shown itself alive to wait since it began; under the lock.
    static bool answered_since(const state& s, const Wait& wait);
    // Whether the cause s, whose waits include the one asking, is to let no more wait, were
    // `freed` requests of other domains' queues to give their places up; under the lock.
    bool crowding(const state& s, clock::time_point now, unsigned freed = 0) const;
    bool queue_crowding(const state& s, clock::time_point now, unsigned freed) const;
    // Displaces places_needed requests, each time the newest of the domain's queue that holds
    // most, when it holds more than its even share of the places and more than its first, and
    // asking (the cause of a request turned away for want of places only) no more than its own:
    // all of them, or none (false).
    bool make_room(const state& asking, unsigned places_needed);
    // Whether the stuck primaries, and the queues behind their checks, together hold too many,
    // with places running short.
    bool stuck_crowding(clock::time_point now) const;
    bool is_stuck(const state& s, clock::time_point now) const;
    // Whether the check of the domain whose queue is s waits on a primary stuck at RCPT.
    bool check_stuck(const state& s, clock::time_point now) const;
    // Whether wait, a check's, stands still at a step whose silence tells: it has heard nothing
    // for stuck_after.
    bool stands_still(const Wait& wait, clock::time_point now) const;
    // Whether a wait on s that counts has gone on for late at least with no answer since it
    // began; under the lock.
    static bool unanswered_for(const state& s, clock::time_point now, clock::duration late,
                               bool (*counts)(const Wait&));
    static bool tells(const Wait& wait);        // waits for what no server delays on purpose
    static bool awaits_rcpt(const Wait& wait);  // waits for the answer to RCPT
    // ask, under the lock.
    Leave leave_to_ask(const std::string& primary, clock::time_point now);
    // The state of a domain's queue, made when new.
    state& queue_state(const std::string& queue);
    // How it stands while set aside ("set aside until ..."), else "".
    static std::string aside_standing(const state& s, clock::time_point now);
    void set_aside(state& s, clock::time_point now);
    static void back_in_use(state& s, clock::time_point now);

    const clock::duration silence;
    const clock::duration set_aside_time;
    const place_limits places;
    lar::SimpleMutex lock;
    // Every cause ever waited on or set aside (primaries, the lookups, domains' queues): as many
    // as the servers listed and the domains served. Kept, so that a wait, on the path of every
    // reply, makes and frees nothing.
    std::unordered_map<std::string, state> causes;
    state* holding = nullptr;        // the causes holding up one request or more
    unsigned held = 0;               // requests held up, all counted
    unsigned primaries_holding = 0;  // primaries (and the lookups) holding up one request or more
    unsigned queued = 0;             // requests held up by domains' queues
    std::uint64_t retries = 0;       // numbers every retry, of any primary
};
