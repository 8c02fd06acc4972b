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
// A primary crowds the others out when the requests held up by primaries, all counted, reach
// crowd_limit and it holds more than an even share of them, or all: no request starts
// waiting on it then (crowds_out), so that other domains keep places in the helper's queue; the requests
// it turns away are refused for the mail server to ask again, never accepted unchecked, since
// a primary may crowd the others out by answering slowly, or by being asked much at once.
// The lookups of primaries' host names are counted as one more primary (lookups_name): a
// silent resolver holds up every domain named by a host name that has no address yet.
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
        behind,   // its domain, held by another request that talks to the primary
    };

    // The name under which requests held up by lookups of primaries' host names are counted:
    // waiting for a lookup, or behind a domain whose current server has no address yet.
    static constexpr const char* lookups_name = "lookups of host names";

    // One request held up by a primary for the life of the object. Does nothing without a
    // watch or a primary. Must not outlive the watch.
    class Wait : lar::noncopyable {
    public:
        Wait(PrimaryWatch* watch, std::string primary, wait_kind kind, step at = step::connect);
        ~Wait();
        // This wait ran out its own time limit.
        void ran_out();

    private:
        friend class PrimaryWatch;
        PrimaryWatch* watch;
        std::string primary;
        wait_kind kind;
        step at;
        clock::time_point since;
        // In the list of its primary's waits, under the watch's lock.
        Wait* previous = nullptr;
        Wait* next = nullptr;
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

    // crowd_limit: requests held up by primaries, all counted, from which the one holding
    // the most is not asked (0: never).
    PrimaryWatch(unsigned silence_ms, unsigned set_aside_ms, unsigned crowd_limit = 0);

    // The name of the primary at address and port, as the watch knows it ("192.0.2.10:25").
    static std::string primary_name(const std::string& address, std::uint16_t port);

    Leave ask(const std::string& primary);
    // primary answered a command of step at; check_over: the answer ends a check (it is
    // back in use).
    void answered(const std::string& primary, step at, bool check_over);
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
    // True when primary (or lookups_name) holds up too many requests: no request is to start
    // waiting on it. A request looks once, with its own wait on it already counted, before it
    // waits: one admitted is not turned away later.
    bool crowds_out(const std::string& primary);
    // How a primary that holds up too many requests stands.
    static constexpr const char* crowding_text = "holding up too many requests";

private:
    struct state {
        Wait* waits = nullptr;                                 // every wait on it, newest first
        unsigned held = 0;                                     // their number
        std::array<clock::time_point, step_count> answered{};  // the last answer at each step
        clock::time_point back_since{};                        // when it last came back from being set aside
        bool aside = false;
        clock::time_point aside_until{};
        std::time_t aside_until_wall = 0;  // for the log
        bool retrying = false;
        std::uint64_t retry = 0;  // the number of its latest retry
    };

    void add(Wait& wait);
    void remove(Wait& wait);
    void ran_out(const Wait& wait);
    // The state of primary with the silence rule applied, null when nobody ever waited on it
    // nor set it aside; under the lock.
    state* judged(const std::string& primary, clock::time_point now);
    // Applies the silence rule; under the lock.
    void judge(state& s, clock::time_point now);
    // Whether the primary has shown itself alive to wait since it began; under the lock.
    static bool answered_since(const state& s, const Wait& wait);
    bool crowding(const state& s) const;
    // How it stands while set aside ("set aside until ..."), else "".
    static std::string aside_standing(const state& s, clock::time_point now);
    void set_aside(state& s, clock::time_point now);
    static void back_in_use(state& s, clock::time_point now);

    const clock::duration silence;
    const clock::duration set_aside_time;
    const unsigned crowd_limit;
    lar::SimpleMutex lock;
    // Every primary ever waited on or set aside: as many as the servers listed. Kept, so that
    // a wait, on the path of every reply, makes and frees nothing.
    std::unordered_map<std::string, state> primaries;
    unsigned held = 0;               // requests held up by primaries, all counted
    unsigned primaries_holding = 0;  // primaries holding up one request or more
    std::uint64_t retries = 0;       // numbers every retry, of any primary
};
