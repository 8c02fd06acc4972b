// exim-tarpit, exim-tarpit-attack: a real Exim (tests/app/exim_server.h), final destination
// of 300 domains, refusing each unknown recipient after the delay of the common MX recipe
// (20 s for a message's first refusal, 10 s more for each before it since MAIL) and accepting
// known ones at once, with its own limits as shipped (20 connections for all clients). Alone:
// 2 new addresses a second over its domains, every other one known, for 60 s. Attacked: a
// dictionary attack on one of its domains at 60 a second, 9 in 10 unknown, beside the same 2 a
// second over its 299 others, for 50 s. Every verdict is the primary's: it answers each check
// within the reply limit. Needs root.

#include <cstdio>
#include <functional>

#include "exim_server.h"
#include "harness.h"
#include "postfix.h"
#include "scenarios.h"
#include "traffic.h"

namespace outage {
namespace {

constexpr unsigned others_per_second = 2, attack_per_second = 60;

// Runs the program on the Exim, with the mailboxes of a stream at per_second for length, on the
// traffic made for its port.
void on_exim(const std::string& program, const shown& how, clock_type::duration length, unsigned per_second,
             const std::function<std::vector<request>(std::uint16_t port)>& traffic) {
    std::vector<std::string> domains;
    for (unsigned i = 0; i < many_domains; ++i) domains.push_back(many_domain(i));
    apptest::EximServer exim(domains, stream_mailboxes(length, per_second));
    if (!exim.running()) {
        std::printf("%s: Exim does not run: %s\n\n", how.name.c_str(), exim.failure().c_str());
        return;
    }
    ProgramDir where = many_domains_dir(exim.port());
    run(program, where, how, traffic(exim.port()), 0s, nothing_meanwhile);
}

}  // namespace

void exim_tarpit(const std::string& program) {
    on_exim(program,
            {"exim-tarpit",
             "exim-tarpit: an Exim of 300 domains refusing unknown recipients after 20 s (+10 s each before it), "
             "2/s over its domains, every other known, 60 s",
             5s,
             {"its domains", "(none)"},
             true},
            60s, others_per_second, [](std::uint16_t port) {
                return domains_traffic(60s, others_per_second, many_domains, many_domain, port, 2, true);
            });
}

void exim_tarpit_attack(const std::string& program) {
    on_exim(
        program,
        {"exim-tarpit-attack",
         "exim-tarpit-attack: the Exim of exim-tarpit, a dictionary attack on one of its domains at 60/s, 9 in 10 "
         "unknown, beside the other 299 at 2/s, every other known, 50 s",
         5s,
         {"attacked domain", "other domains"},
         true},
        50s, attack_per_second,
        [](std::uint16_t port) { return one_of_many_traffic(50s, attack_per_second, others_per_second, port); });
}

}  // namespace outage
