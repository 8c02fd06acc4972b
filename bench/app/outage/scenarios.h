/*
 * Each entry takes only the program's path and returns nothing. A scenario therefore builds and
 * tears down its own primaries, program directory and traffic inside the call, and reports only
 * through what it prints. The declarations are grouped by the file that defines them.
 */
#pragma once

// The entry of each scenario of outage_bench: it runs the program named (a path) on the
// scenario's traffic and prints its figures. Each is described at the top of its file; the
// index is in main.cpp.

#include <string>

namespace outage {

// dropped.cpp
void dropped(const std::string& program);

// stopped.cpp
void stopped15(const std::string& program);
void stopped60(const std::string& program);

// scripted_silence.cpp
void mute_helo(const std::string& program);
void mute_mail(const std::string& program);
void mute_rcpt(const std::string& program);
void five(const std::string& program);
void flapping(const std::string& program);

// policy.cpp
void policy(const std::string& program);

// bursts.cpp
void burst_postfix200(const std::string& program);
void burst_postfix100(const std::string& program);
void burst_scripted(const std::string& program);

// tarpits.cpp
void tarpit20(const std::string& program);
void tarpit20_message(const std::string& program);
void tarpit12(const std::string& program);

// soak.cpp
void soak(const std::string& program);

// resolvers.cpp
void resolver1(const std::string& program);
// This is the same silent-name-server run as resolver1, but each of the 30 domains lists two host
// names at priorities 1 and 2, so the verdict still names only the first host.
void resolver2(const std::string& program);
// With three names per domain there are 90 unresolved host names in all, and the name server's
// queries are printed against them.
void resolver3(const std::string& program);
// Only 3 s of traffic: at 20 a second over the 10 named domains that makes 60 addresses, 6 per
// domain, and each lookup of the one host is answered after 1.5 s.
void resolver_slow(const std::string& program);

// attack_postfix.cpp
void attack_postfix(const std::string& program);

// busy_domain.cpp
void busy_domain(const std::string& program);

// hung_rcpt.cpp
void hung_rcpt_fast(const std::string& program);
void hung_rcpt_working(const std::string& program);

// resolver_due.cpp
void resolver_due(const std::string& program);

// slow_domain.cpp
void slow_domain_postfix(const std::string& program);
void slow_domain_postfix2(const std::string& program);
void slow_domain_attack(const std::string& program);
void slow_domain_attack2(const std::string& program);

// hung_domain.cpp
void hung_domain_postfix(const std::string& program);
void hung_domain_scripted(const std::string& program);

// slow_policy.cpp
void slow_policy_postfix(const std::string& program);
void pause_policy_postfix(const std::string& program);

// burst_four_domains.cpp
void burst_four_domains(const std::string& program);

// exim_tarpit.cpp
void exim_tarpit(const std::string& program);
void exim_tarpit_attack(const std::string& program);

// quiet_primary.cpp
void quiet_exim_attack(const std::string& program);
// The Tarpit's delay is 20 s whatever the refusals before it, so every unknown recipient of the
// attack waits the same 20 s.
void quiet_scripted_tarpit(const std::string& program);
// The policy service answers the first of the 300 domains, the attacked one, after 20 s and every
// other domain in policy_answer.
void quiet_policy_postfix20(const std::string& program);
// Same as the 20 s run except that the attacked domain's answers come at 14 s; mailboxes and
// traffic are unchanged.
void quiet_policy_postfix14(const std::string& program);

// connection_cap.cpp
void exim_cap4(const std::string& program);
void exim_cap6(const std::string& program);

// burst_one_domain.cpp
void burst_one_domain_postfix(const std::string& program);
void burst_one_domain_exim(const std::string& program);

// exim_per_host.cpp
void exim_per_host2(const std::string& program);
void exim_per_host1(const std::string& program);

// exim_greet_delay.cpp
void exim_greet_delay(const std::string& program);

// two_sessions.cpp
void scripted_two_sessions(const std::string& program);
void scripted_two_sessions_slow(const std::string& program);
void scripted_two_sessions_lag(const std::string& program);
void scripted_two_sessions_greet2(const std::string& program);

// postfix_per_client.cpp
void postfix_per_client2(const std::string& program);
// Appends smtpd_client_connection_rate_limit = 100 to the two-connection settings and makes 108
// mailboxes: 18 messages, at 1 s and every 5 s up to 86 s, of 6 recipients each.
void postfix_per_client2_rate(const std::string& program);

// exim_capped_burst.cpp
void exim_per_host2_burst(const std::string& program);
void exim_cap10_greet3(const std::string& program);

// shutting_down.cpp
void scripted_shutting_down(const std::string& program);

// sendmail_per_client.cpp
void sendmail_per_client2(const std::string& program);

}  // namespace outage
