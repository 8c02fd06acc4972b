#pragma once

// The primaries that do not answer, set aside for a while. A primary is one address and
// port, whatever domains name it. A backup is needed most while a primary is down, and a
// request waiting on a silent primary holds one of the helper's places for as long as it
// waits: left alone, requests for the domains of one silent primary fill the helper's queue,
// and every other domain's mail is deferred with them.
//
// A primary is set aside, and nobody asks it for set_aside_ms, when
// - a wait on it runs out its own time limit (the connect, the greeting or a reply), or
// - nothing has been heard from it for silence_ms while two requests or more are held up by
//   it, one of them at least waiting for something no server delays on purpose (a
//   connection, the greeting, an answer to HELO, NOOP, MAIL or RSET; tarpits delay the
//   refusals of RCPT). The requests waiting on it then stop waiting: each looks every
//   look_step.
// Once its time is up, one request at a time may try it again (the others go on finding it
// set aside); the first thing heard from it puts it back in use, and a wait of the retry
// that runs out sets it aside again. A primary that answers within the limits, however
// slowly, is never set aside by a wait that stands alone.
//
// Locks: its own, a leaf. Any thread may call; nothing here waits on anything else.

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <unordered_map>

#include "lar/mutex.h"
#include "lar/noncopyable.h"

class PrimaryWatch : lar::noncopyable {
public:
    using clock = std::chrono::steady_clock;

    // How often a request held up by a primary looks whether the primary has been set
    // aside meanwhile.
    static constexpr std::chrono::milliseconds look_step{100};

    // What a request held up by a primary waits for.
    enum class wait_kind {
        telling,  // something no server delays on purpose: its silence tells
        patient,  // an answer a server may delay on purpose (RCPT's refusal), or QUIT's
        behind,   // its domain, held by another request that talks to the primary
    };

    // One request held up by a primary for the life of the object. Does nothing without a
    // watch or a primary.
    class Wait : lar::noncopyable {
    public:
        Wait(PrimaryWatch* watch, std::string primary, wait_kind kind);
        ~Wait();

    private:
        PrimaryWatch* watch;
        std::string primary;
        wait_kind kind;
    };

    // A request's leave to ask a primary. Not granted while it is set aside. Granted to
    // one request, as its retry, once the set-aside time is up: a retry that ends with
    // nothing heard and no limit run out leaves the next request to try.
    class Leave {
    public:
        Leave() = default;  // granted, and no retry
        Leave(Leave&& other) noexcept;
        Leave& operator=(Leave&& other) noexcept;
        ~Leave();
        bool granted() const { return allowed; }

    private:
        friend class PrimaryWatch;
        void end_retry();

        PrimaryWatch* watch = nullptr;  // set for a retry only
        std::string primary;
        std::uint64_t retry = 0;
        bool allowed = true;
    };

    PrimaryWatch(unsigned silence_ms, unsigned set_aside_ms);

    // The name of the primary at address and port, as the watch knows it ("192.0.2.10:25").
    static std::string primary_name(const std::string& address, std::uint16_t port);

    Leave ask(const std::string& primary);
    // Something came from primary, or it refused the connection: it answers.
    void heard(const std::string& primary);
    // A wait on primary ran out its own time limit.
    void ran_out(const std::string& primary);
    // True when a wait on primary in progress is to stop: primary is set aside.
    bool given_up(const std::string& primary);
    // How primary stands for the log ("set aside until 06:31:05"); empty while in use.
    std::string aside_text(const std::string& primary);

private:
    struct state {
        unsigned telling = 0;  // waits whose silence tells
        unsigned others = 0;   // other waits
        clock::time_point quiet_since{};
        bool aside = false;
        clock::time_point aside_until{};
        std::time_t aside_until_wall = 0;  // for the log
        bool retrying = false;
        std::uint64_t retry = 0;  // the number of its latest retry
    };

    // The state of primary with the silence rule applied, null when nobody ever waited on it
    // nor set it aside; under the lock.
    state* judged(const std::string& primary, clock::time_point now);
    // Applies the silence rule; under the lock.
    void judge(state& s, clock::time_point now);
    void set_aside(state& s, clock::time_point now);

    const clock::duration silence;
    const clock::duration set_aside_time;
    lar::SimpleMutex lock;
    // Every primary ever waited on or set aside: as many as the servers listed. Kept, so that
    // a wait, on the path of every reply, makes and frees nothing.
    std::unordered_map<std::string, state> primaries;
    std::uint64_t retries = 0;  // numbers every retry, of any primary
};
