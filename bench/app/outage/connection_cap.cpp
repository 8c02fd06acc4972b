// A primary at its own connection cap: the real Exim of exim.h, final destination of 300
// domains, with its default smtp_accept_max of 20 and its tarpit of unknown recipients (20 s
// for a message's first refusal, 10 s more for each before it since MAIL), asked new addresses
// over its domains, 4 in 10 unknown to it, for 60 s. Each tarpitted check holds a session of
// the primary's for 20 s or more, and Exim greets the sessions beyond its 20 with 421. Every
// verdict is the primary's: it answers each check within the reply limit, so that an unknown
// address accepted unchecked is a wrong verdict. Lists the FAILUREs by text. Needs root.
// - exim-cap4: 4 new addresses a second.
// - exim-cap6: 6 new addresses a second.

#include <string>

#include "exim.h"
#include "harness.h"
#include "postfix.h"
#include "scenarios.h"
#include "traffic.h"

namespace outage {
namespace {

constexpr auto cap_length = 60s;

void exim_cap(const std::string& program, const std::string& name, unsigned per_second) {
    run_on_many_domains_exim(
        program,
        {name,
         name +
             ": an Exim of 300 domains at its cap of 20 connections, refusing unknown recipients after 20 s "
             "(+10 s each before it), " +
             std::to_string(per_second) + "/s over its domains, 4 in 10 unknown, 60 s",
         5s,
         {"its domains", "(none)"},
         true},
        stream_mailboxes(cap_length, per_second), [per_second](std::uint16_t port) {
            return steady(cap_length, per_second, [port](unsigned n) {
                const bool known = n % 5 % 2 == 0;  // 3 in 5: the 0th, 2nd and 4th
                return for_address(numbered_user(n, known), many_domain(n % many_domains), port, known, true);
            });
        });
}

}  // namespace

void exim_cap4(const std::string& program) { exim_cap(program, "exim-cap4", 4); }

void exim_cap6(const std::string& program) { exim_cap(program, "exim-cap6", 6); }

}  // namespace outage
