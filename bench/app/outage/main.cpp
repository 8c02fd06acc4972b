// outage_bench: a primary's outage, or a primary slow on purpose, under steady traffic or a
// burst, with the real program's time limits: the built program (or another build of it,
// named on the command line) driven over its pipes as the mail server drives it. harness.h
// says how every reply is told apart and what the figures are; each scenario is described at
// the top of its file.
//
// The scenarios, run in this order (all of them when none is named):
//   dropped                      dropped.cpp             connections to a primary dropped
//   stopped15, stopped60         stopped.cpp             a Postfix stopped (SIGSTOP) 15 s / 60 s
//   mute-helo, mute-mail,        scripted_silence.cpp    a scripted primary that stops answering
//   mute-rcpt, five, flapping                            HELO / MAIL / RCPT; five at once; on and off
//   policy                       policy.cpp              a Postfix whose policy service hangs 120 s
//   burst-postfix,               bursts.cpp              200 (100) addresses in 1 s for one domain,
//   burst-postfix100,                                    on a Postfix / a scripted primary
//   burst-scripted
//   tarpit20, tarpit20-message,  tarpits.cpp             a scripted primary refusing late on purpose
//   tarpit12
//   soak                         soak.cpp                three Postfix, nothing failing
//   resolver1, resolver2,        resolvers.cpp           a silent name server, 1 to 3 host names a
//   resolver3, resolver-slow                             domain; a name server answering late
//   attack-postfix               attack_postfix.cpp      a dictionary attack on one of 300 domains
//   busy-domain                  busy_domain.cpp         one of 300 domains asked far more
//   hung-rcpt-fast,              hung_rcpt.cpp           two primaries that never answer RCPT
//   hung-rcpt-working
//   resolver-due                 resolver_due.cpp        the name server silent once addresses fall due
//   slow-domain-postfix,         slow_domain.cpp         a Postfix's policy slow for one of 300
//   slow-domain-postfix2,                                domains (8 s / 2 s), at 5/s or under a
//   slow-domain-attack,                                  dictionary attack at 60/s
//   slow-domain-attack2
//   hung-domain-postfix,         hung_domain.cpp         one of 300 domains never answered at RCPT,
//   hung-domain-scripted                                 by a Postfix's policy / a scripted primary
//   slow-policy-postfix,         slow_policy.cpp         a Postfix's policy slow for every domain
//   pause-policy-postfix                                 (2 to 5 s), or pausing 3 s once
//   burst-four-domains           burst_four_domains.cpp  a message to 40 recipients of 4 domains
//   exim-tarpit,                 exim_tarpit.cpp         a real Exim tarpitting unknown recipients
//   exim-tarpit-attack                                   20 s, alone or beside a dictionary attack
//   quiet-exim-attack,           quiet_primary.cpp       a primary quiet but for a dictionary attack
//   quiet-scripted-tarpit,                               at 10/s on one of 300 domains, answered
//   quiet-policy-postfix20,                              20 s late: a real Exim's tarpit, a scripted
//   quiet-policy-postfix14                               one, a Postfix's policy (20 s / 14 s)
//   exim-cap4, exim-cap6         connection_cap.cpp      a real Exim's tarpit at its cap of 20
//                                                        connections, 4/s / 6/s over 300 domains
//   burst-one-domain-postfix,    burst_one_domain.cpp    a message to 40 recipients of one domain
//   burst-one-domain-exim                                every 5 s, on a Postfix / an Exim
//   exim-per-host2,              exim_per_host.cpp       a real Exim taking 2 (1) sessions from one
//   exim-per-host1                                       client, one new address every 12 s over its
//                                                        300 domains
//   exim-greet-delay             exim_greet_delay.cpp    a real Exim at its cap of 20 greeting each
//                                                        1 s late, 40 recipients over 40 domains
//                                                        every 15 s
//   scripted-two-sessions,       two_sessions.cpp        a scripted primary taking 2 sessions at
//   scripted-two-sessions-slow,                          once, greeting at once / 0.3 s late / at
//   scripted-two-sessions-lag,                           once counting a session 5 ms past its QUIT /
//   scripted-two-sessions-greet2                         2 s late, 36 recipients over 12 domains
//                                                        every 15 s
//   postfix-per-client2,         postfix_per_client.cpp  a real Postfix taking 2 connections from one
//   postfix-per-client2-rate                             client (and 100 a minute), 36 recipients over
//                                                        12 domains every 15 s / 6 over 3 every 5 s
//   exim-per-host2-burst,        exim_capped_burst.cpp   a real Exim refusing unknown recipients at
//   exim-cap10-greet3                                    once, taking 2 sessions from one client / 10
//                                                        in all greeting each 3 s late, 36 recipients
//                                                        over 12 domains / 40 over 40 every 15 s
//   scripted-shutting-down       shutting_down.cpp       a scripted primary greeting new sessions with
//                                                        421 from 8 s in, 5/s over its 300 domains
//   sendmail-per-client2         sendmail_per_client.cpp a real Sendmail taking 2 connections from one
//                                                        client (conncontrol), 36 recipients over 12
//                                                        domains every 15 s
//
// The healthy scripted primary knows the addresses whose local part begins with "alice",
// which the traffic makes up half the time; the Postfix primaries of `stopped`, `policy` and
// `soak` know none of the addresses, the other Postfix, Exim and Sendmail primaries the
// mailboxes they were given: every verdict is known in advance.
//
// With --spread, each request is sent at a random moment of its turn, the pace kept. With --log
// PREFIX, the program's output (replies and log lines), each line after the milliseconds since
// the traffic began, is written to PREFIX-<scenario>.log.
//
// Run: build/release/bench/app/outage_bench [program] [--spread] [--log PREFIX] [scenario...]

#include <cstdio>
#include <set>
#include <string>

#include "harness.h"
#include "scenarios.h"

namespace {

struct scenario {
    const char* name;
    void (*run)(const std::string& program);
};

const scenario all_scenarios[] = {
    {"dropped", outage::dropped},
    {"stopped15", outage::stopped15},
    {"stopped60", outage::stopped60},
    {"mute-helo", outage::mute_helo},
    {"mute-mail", outage::mute_mail},
    {"mute-rcpt", outage::mute_rcpt},
    {"five", outage::five},
    {"flapping", outage::flapping},
    {"policy", outage::policy},
    {"burst-postfix", outage::burst_postfix200},
    {"burst-postfix100", outage::burst_postfix100},
    {"burst-scripted", outage::burst_scripted},
    {"tarpit20", outage::tarpit20},
    {"tarpit20-message", outage::tarpit20_message},
    {"tarpit12", outage::tarpit12},
    {"soak", outage::soak},
    {"resolver1", outage::resolver1},
    {"resolver2", outage::resolver2},
    {"resolver3", outage::resolver3},
    {"resolver-slow", outage::resolver_slow},
    {"attack-postfix", outage::attack_postfix},
    {"busy-domain", outage::busy_domain},
    {"hung-rcpt-fast", outage::hung_rcpt_fast},
    {"hung-rcpt-working", outage::hung_rcpt_working},
    {"resolver-due", outage::resolver_due},
    {"slow-domain-postfix", outage::slow_domain_postfix},
    {"slow-domain-postfix2", outage::slow_domain_postfix2},
    {"slow-domain-attack", outage::slow_domain_attack},
    {"slow-domain-attack2", outage::slow_domain_attack2},
    {"hung-domain-postfix", outage::hung_domain_postfix},
    {"hung-domain-scripted", outage::hung_domain_scripted},
    {"slow-policy-postfix", outage::slow_policy_postfix},
    {"pause-policy-postfix", outage::pause_policy_postfix},
    {"burst-four-domains", outage::burst_four_domains},
    {"exim-tarpit", outage::exim_tarpit},
    {"exim-tarpit-attack", outage::exim_tarpit_attack},
    {"quiet-exim-attack", outage::quiet_exim_attack},
    {"quiet-scripted-tarpit", outage::quiet_scripted_tarpit},
    {"quiet-policy-postfix20", outage::quiet_policy_postfix20},
    {"quiet-policy-postfix14", outage::quiet_policy_postfix14},
    {"exim-cap4", outage::exim_cap4},
    {"exim-cap6", outage::exim_cap6},
    {"burst-one-domain-postfix", outage::burst_one_domain_postfix},
    {"burst-one-domain-exim", outage::burst_one_domain_exim},
    {"exim-per-host2", outage::exim_per_host2},
    {"exim-per-host1", outage::exim_per_host1},
    {"exim-greet-delay", outage::exim_greet_delay},
    {"scripted-two-sessions", outage::scripted_two_sessions},
    {"scripted-two-sessions-slow", outage::scripted_two_sessions_slow},
    {"scripted-two-sessions-lag", outage::scripted_two_sessions_lag},
    {"scripted-two-sessions-greet2", outage::scripted_two_sessions_greet2},
    {"postfix-per-client2", outage::postfix_per_client2},
    {"postfix-per-client2-rate", outage::postfix_per_client2_rate},
    {"exim-per-host2-burst", outage::exim_per_host2_burst},
    {"exim-cap10-greet3", outage::exim_cap10_greet3},
    {"scripted-shutting-down", outage::scripted_shutting_down},
    {"sendmail-per-client2", outage::sendmail_per_client2},
};

}  // namespace

int main(int argc, char** argv) {
    std::string program = MERVALE_PROGRAM;
    std::set<std::string> wanted;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--spread")
            outage::spread = true;
        else if (arg == "--log" && i + 1 < argc)
            outage::log_prefix = argv[++i];
        else if (i == 1 && arg.find('/') != std::string::npos)
            program = arg;
        else
            wanted.insert(arg);
    }
    std::printf("program: %s%s\n\n", program.c_str(),
                outage::spread ? ", each request at a random moment of its turn" : "");
    for (const scenario& s : all_scenarios)
        if (wanted.empty() || wanted.count(s.name) > 0) s.run(program);
    return 0;
}
