// Messages to many domains at a real Exim whose cap on sessions is small: the Exim of exim.h,
// final destination of 300 domains, here refusing unknown recipients at once (its tarpit's
// delay set to 0 s: the scenarios before these keep theirs), so that the figures measure its
// cap on sessions and not its tarpit. Exim's daemon counts a session from the moment it
// accepts it to the moment it has reaped the process that served it, and greets each one
// beyond its caps with 421 and closes it. Every verdict is the primary's: an unknown address
// accepted unchecked is a wrong verdict. Lists the FAILUREs by text, tells from the program's
// log every address routed unchecked, known ones too, and prints the connections Exim logged
// (it logs each one it accepts with log_selector +smtp_connection) and how many of them it
// refused for its caps, and the 90th percentile and the slowest of the replies. Needs root.
// - exim-per-host2-burst: 2 sessions from one client (smtp_accept_max_per_host = 2), a message
//   to 36 recipients over 12 of its domains, 3 each, half unknown, 1 s in and again every 15 s
//   for 60 s (4 messages, 144 requests).
// - exim-cap10-greet3: 10 sessions in all (smtp_accept_max = 10), each greeting held 3 s by the
//   connect ACL (as a primary that looks its client up in DNS lists before greeting it), a
//   message to 40 recipients over 40 of its domains, one each, half unknown, 1 s in and again
//   every 15 s for 60 s (4 messages, 160 requests).

#include <functional>
#include <string>
#include <vector>

#include "exim.h"
#include "figures.h"
#include "harness.h"
#include "postfix.h"
#include "scenarios.h"
#include "traffic.h"

namespace outage {
namespace {

constexpr auto first_at = 1s, every = 15s, messages_length = 60s;
constexpr unsigned greet3_recipients = 40, greet3_requests = 160;

// Exim takes an ACL's text in place of its name, so that the fixture's own ACL section stays
// as it is.
constexpr const char* greeting_held3 = "acl_smtp_connect = accept delay = 3s";

// Runs the program on the Exim with limits in its main configuration, the mailboxes of
// requests numbered addresses, on the traffic made for its port.
void capped_burst(const std::string& program, const std::string& name, const std::string& title,
                  const std::string& limits, unsigned requests,
                  const std::function<std::vector<request>(std::uint16_t port)>& traffic) {
    const auto exim = many_domains_exim(name, numbered_mailboxes(requests), limits + "\n" + exim_connection_log,
                                        "0s");
    if (!exim) return;
    const apptest::EximServer& primary = *exim;
    run_counting_connections(
        program, name, title, primary.port(), [&primary] { return primary.log(); }, exim_connections,
        traffic(primary.port()), first_at);
}

}  // namespace

void exim_per_host2_burst(const std::string& program) {
    capped_burst(program, "exim-per-host2-burst",
                 "an Exim of 300 domains taking 2 sessions from one client, refusing unknown recipients at once, a "
                 "message to 36 recipients over 12 of its domains, half unknown, 1 s in and every 15 s, 60 s",
                 "smtp_accept_max_per_host = 2", twelve_domains_requests, twelve_domains_messages);
}

void exim_cap10_greet3(const std::string& program) {
    capped_burst(program, "exim-cap10-greet3",
                 "an Exim of 300 domains at its cap of 10 sessions, greeting each 3 s late, refusing unknown "
                 "recipients at once, a message to 40 recipients over 40 of its domains, half unknown, 1 s in and "
                 "every 15 s, 60 s",
                 std::string("smtp_accept_max = 10\n") + greeting_held3, greet3_requests, [](std::uint16_t port) {
                     return alternating_messages(first_at, every, messages_length, greet3_recipients,
                                                 greet3_recipients, port);
                 });
}

}  // namespace outage
