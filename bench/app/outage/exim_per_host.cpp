// A quiet backup at a primary that takes few sessions from one client: the real Exim of
// exim.h, final destination of 300 domains, with smtp_accept_max_per_host set, asked one new
// address every 12 s, each of another of its domains, 4 in 10 unknown to it, for 2 minutes.
// The helper keeps a domain's session open once its check is done (2 idle at most at one
// primary), so that the next domain's check finds the room Exim gives this client taken by
// the helper's own sessions, and is greeted with 421 however long ago the last check was.
// Every verdict is the primary's: it answers each check within the reply limit, so that an
// unknown address accepted unchecked is a wrong verdict. Lists the FAILUREs by text, and tells
// from the program's log every address routed unchecked, known ones too. Needs root.
// - exim-per-host2: 2 sessions from one client (smtp_accept_max_per_host = 2).
// - exim-per-host1: 1 session from one client.

#include <string>

#include "exim.h"
#include "harness.h"
#include "postfix.h"
#include "scenarios.h"
#include "traffic.h"

namespace outage {
namespace {

constexpr auto per_host_length = 120s, per_host_every = 12s;

void exim_per_host(const std::string& program, const std::string& name, unsigned per_host) {
    const unsigned requests = static_cast<unsigned>(per_host_length / per_host_every);
    run_on_many_domains_exim(
        program,
        {name,
         name + ": an Exim of 300 domains taking " + std::to_string(per_host) +
             " session(s) from one client, refusing unknown recipients after 20 s (+10 s each before it), one "
             "new address every 12 s, each of another domain, 4 in 10 unknown, 2 min",
         30s,
         {"its domains", "(none)"},
         true,
         true},
        numbered_mailboxes(requests),
        [](std::uint16_t port) {
            return paced(per_host_length, per_host_every, [port](unsigned n) {
                const bool known = n % 5 % 2 == 0;  // 3 in 5: the 0th, 2nd and 4th
                return for_address(numbered_user(n, known), many_domain(n % many_domains), port, known, true);
            });
        },
        0s, "smtp_accept_max_per_host = " + std::to_string(per_host));
}

}  // namespace

void exim_per_host2(const std::string& program) { exim_per_host(program, "exim-per-host2", 2); }

void exim_per_host1(const std::string& program) { exim_per_host(program, "exim-per-host1", 1); }

}  // namespace outage
