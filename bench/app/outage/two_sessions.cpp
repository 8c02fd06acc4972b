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
// - scripted-two-sessions-greet2: each greeting (220 or 421) held 2 s, the session counted
//   from its connection on, as a primary that looks its client up in DNS lists before
//   greeting it. Prints too the connections the primary saw and how many it greeted with 421,
//   and the 90th percentile and the slowest of the replies.

#include <chrono>
#include <string>

#include "capped_peer.h"
#include "figures.h"
#include "harness.h"
#include "primaries.h"
#include "scenarios.h"
#include "traffic.h"

namespace outage {
namespace {

constexpr unsigned sessions_at_once = 2;

// figures: whether to print the connections the primary saw and the reply times too.
void two_sessions(const std::string& program, const std::string& name, std::chrono::milliseconds greeting_held,
                  std::chrono::milliseconds counted_after_quit = std::chrono::milliseconds(0),
                  bool figures = false) {
    apptest::CappedPeer primary(
        {sessions_at_once, greeting_held, counted_after_quit}, {},
        [&primary](const std::string& command, unsigned) { return answer_by_name(primary.smtp(), command); });
    primary.smtp().set_recording(false);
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
         true,
         figures ? primary_figures([&primary] {
             return connections_seen{primary.smtp().connections(), primary.refused()};
         })
                 : std::function<void(const std::vector<reply>&)>()},
        twelve_domains_messages(primary.port()), twelve_domains_first_at, nothing_meanwhile);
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

void scripted_two_sessions_greet2(const std::string& program) {
    two_sessions(program, "scripted-two-sessions-greet2", std::chrono::milliseconds(2000),
                 std::chrono::milliseconds(0), true);
}

}  // namespace outage
