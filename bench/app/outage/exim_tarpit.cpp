// exim-tarpit, exim-tarpit-attack: the real Exim of exim.h, final destination of 300 domains,
// tarpitting unknown recipients 20 s and more. Alone: 2 new addresses a second over its
// domains, every other one known, for 60 s. Attacked: a dictionary attack on one of its domains
// at 60 a second, 9 in 10 unknown, beside the same 2 a second over its 299 others, for 50 s.
// Every verdict is the primary's: it answers each check within the reply limit. Needs root.

#include "exim.h"
#include "harness.h"
#include "postfix.h"
#include "scenarios.h"
#include "traffic.h"

namespace outage {
namespace {

constexpr unsigned others_per_second = 2, attack_per_second = 60;

}  // namespace

void exim_tarpit(const std::string& program) {
    run_on_many_domains_exim(
        program,
        {"exim-tarpit",
         "exim-tarpit: an Exim of 300 domains refusing unknown recipients after 20 s (+10 s each before it), "
         "2/s over its domains, every other known, 60 s",
         5s,
         {"its domains", "(none)"},
         true},
        stream_mailboxes(60s, others_per_second), [](std::uint16_t port) {
            return domains_traffic(60s, others_per_second, many_domains, many_domain, port, 2, true);
        });
}

void exim_tarpit_attack(const std::string& program) {
    run_on_many_domains_exim(
        program,
        {"exim-tarpit-attack",
         "exim-tarpit-attack: the Exim of exim-tarpit, a dictionary attack on one of its domains at 60/s, 9 in 10 "
         "unknown, beside the other 299 at 2/s, every other known, 50 s",
         5s,
         {"attacked domain", "other domains"},
         true},
        stream_mailboxes(50s, attack_per_second),
        [](std::uint16_t port) { return one_of_many_traffic(50s, attack_per_second, others_per_second, port); });
}

}  // namespace outage
