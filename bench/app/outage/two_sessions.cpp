// A primary that takes 2 sessions at once, whoever the client: a scripted primary of 300
// domains that greets every session beyond its second open one with "421 4.3.2 Too many
// concurrent SMTP connections" and closes it, and answers the rest at once, knowing the
// addresses whose local part begins with "alice". It is given a message to 36 recipients over
// 12 of its domains, 3 each, half of them unknown to it, 1 s in and again every 15 s for
// 60 s (4 messages, each recipient a new address); nothing else. Every verdict is the
// primary's: it answers each check at once, so that an unknown address accepted unchecked is
// a wrong verdict. Lists the FAILUREs by text, and tells from the program's log every address
// routed unchecked, known ones too.
// - scripted-two-sessions: each greeting at once.
// - scripted-two-sessions-slow: each greeting (220 or 421) held 0.3 s, the session counted
//   from its connection on.
// - scripted-two-sessions-lag: each greeting at once, a session said goodbye to (QUIT) counted
//   5 ms longer, as Exim counts one until it has reaped the process that served it, and
//   Postfix until its smtpd has told anvil.

#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "harness.h"
#include "primaries.h"
#include "scenarios.h"
#include "smtp_peer.h"
#include "traffic.h"

namespace outage {
namespace {

constexpr auto first_at = 1s, every = 15s, messages_length = 60s;
constexpr unsigned recipients = 36, domains = 12, sessions_at_once = 2;

// A scripted primary with room for sessions_at_once sessions, counted from the moment each
// connects to the moment either side closes it, or counted_after_quit past its QUIT,
// greeting each session greeting_held late. Owns its peer.
class TwoSessions {
public:
    TwoSessions(std::chrono::milliseconds greeting_held, std::chrono::milliseconds counted_after_quit)
        : held(greeting_held), after_quit(counted_after_quit) {
        peer.set_recording(false);
        peer.set_greeting([this](unsigned) { return greet(); });
        peer.set_responder([this](const std::string& command, unsigned) {
            if (starts_with(command, "QUIT") && after_quit.count() > 0) {
                std::lock_guard<std::mutex> guard(mutex);
                quits.push_back(clock_type::now());
            }
            return answer_by_name(peer, command);
        });
    }
    std::uint16_t port() const { return peer.port(); }

private:
    apptest::PeerAnswer greet() {
        bool room;
        {
            // The peer counts a connection from its acceptance to its close, this one
            // included, and those being refused until their 421 is sent: they take no room.
            // It stops counting a session once it has its QUIT: one said goodbye to within
            // after_quit still takes room here.
            std::lock_guard<std::mutex> guard(mutex);
            const auto now = clock_type::now();
            while (!quits.empty() && now - quits.front() >= after_quit) quits.pop_front();
            room = peer.open_connections() - refusing + quits.size() <= sessions_at_once;
            if (!room) ++refusing;
        }
        std::this_thread::sleep_for(held);
        if (room) return apptest::say("220 primary.test ESMTP ready");
        apptest::PeerAnswer full = apptest::say("421 4.3.2 Too many concurrent SMTP connections");
        full.close = true;
        std::lock_guard<std::mutex> guard(mutex);
        --refusing;
        return full;
    }

    const std::chrono::milliseconds held, after_quit;
    std::mutex mutex;                                 // guards refusing and quits
    unsigned refusing = 0;                            // sessions being greeted with 421
    std::deque<clock_type::time_point> quits;         // when the sessions still counted said QUIT
    apptest::SmtpPeer peer{std::set<std::string>{}};  // last: its threads use the rest
};

// 3 recipients of each of the 12 domains; every other one known, so that each domain has known
// and unknown ones, in turns from one message to the next.
std::vector<request> sessions_traffic(std::uint16_t port) {
    return messages_traffic(first_at, every, messages_length, recipients, domains, port,
                            [](unsigned message, unsigned i) { return (message + i / domains + i) % 2 == 0; });
}

void two_sessions(const std::string& program, const std::string& name, std::chrono::milliseconds greeting_held,
                  std::chrono::milliseconds counted_after_quit = std::chrono::milliseconds(0)) {
    const TwoSessions primary(greeting_held, counted_after_quit);
    ProgramDir where = many_domains_dir(primary.port());
    run(program, where,
        {name,
         name + ": a scripted primary of 300 domains taking 2 sessions at once, greeting " +
             (greeting_held.count() == 0 ? std::string("at once")
                                         : "each " + std::to_string(greeting_held.count()) + " ms late") +
             (counted_after_quit.count() == 0
                  ? std::string()
                  : ", counting a session " + std::to_string(counted_after_quit.count()) + " ms past its QUIT") +
             ", a message to 36 recipients over 12 of its domains, half unknown, 1 s in and every 15 s, 60 s",
         15s,
         {"its domains", "(none)"},
         true,
         true},
        sessions_traffic(primary.port()), first_at, nothing_meanwhile);
}

}  // namespace

void scripted_two_sessions(const std::string& program) {
    two_sessions(program, "scripted-two-sessions", std::chrono::milliseconds(0));
}

void scripted_two_sessions_slow(const std::string& program) {
    two_sessions(program, "scripted-two-sessions-slow", std::chrono::milliseconds(300));
}

void scripted_two_sessions_lag(const std::string& program) {
    two_sessions(program, "scripted-two-sessions-lag", std::chrono::milliseconds(0), std::chrono::milliseconds(5));
}

}  // namespace outage
