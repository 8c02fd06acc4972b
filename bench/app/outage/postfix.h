#pragma once

// Real Postfix primaries (tests/app/postfix_server.h) as several scenarios use them: three of
// 100 domains each that know none of the traffic's addresses, and one Postfix of the 300
// domains of traffic.h that asks a policy service (tests/app/policy_service.h) at every RCPT
// first. Postfix needs root.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "harness.h"
#include "postfix_server.h"

namespace apptest {
class PolicyService;
}

namespace outage {

// The mailboxes alice0, alice1, ... up to count of them.
std::set<std::string> numbered_mailboxes(unsigned count);

inline constexpr unsigned postfix_primaries = 3, postfix_domains_each = 100;

std::string postfix_domain(unsigned p, unsigned i);

// The Postfix primaries of the first-named scenario, with extra_config for the first one;
// none when one does not run (said on standard output).
std::vector<std::unique_ptr<apptest::PostfixServer>> start_postfix(const char* scenario,
                                                                   const std::string& first_extra_config = "");

// 200 new addresses a second over the 300 domains, each unknown to its primary; the first
// primary's domains are the failed one's.
std::vector<request> postfix_traffic(const std::vector<std::unique_ptr<apptest::PostfixServer>>& postfix,
                                     clock_type::duration length);

ProgramDir postfix_program_dir(const std::vector<std::unique_ptr<apptest::PostfixServer>>& postfix);

// How long a policy service that looks the client up somewhere takes to answer.
inline constexpr auto policy_answer = 30ms;

// The mailboxes a stream of numbered_user addresses (traffic.h) sent at per_second for length
// may ask for: the highest number it reaches is one more than its pace times its length when a
// turn is not a whole number of nanoseconds.
std::set<std::string> stream_mailboxes(clock_type::duration length, unsigned per_second);

// A Postfix, final destination of the 300 domains of traffic.h, each with the mailboxes, with
// extra_config in its main.cf; none when it does not run, which is said on standard output
// after the scenario's name.
std::unique_ptr<apptest::PostfixServer> many_domains_postfix(const std::string& scenario,
                                                             const std::set<std::string>& mailboxes,
                                                             const std::string& extra_config);

// Runs the program on a Postfix, final destination of the 300 domains of traffic.h, each with
// the mailboxes, that asks service first at every RCPT: on the traffic made for its port, the
// start at_start in, during beside it (as run does); then prints the policy requests answered.
// When Postfix does not run, says so on standard output after the scenario's name.
void run_on_many_domains_postfix(const std::string& program, const shown& how,
                                 const apptest::PolicyService& service, const std::set<std::string>& mailboxes,
                                 const std::function<std::vector<request>(std::uint16_t port)>& traffic,
                                 clock_type::duration at_start = 0s,
                                 const std::function<void()>& during = nothing_meanwhile);

}  // namespace outage
