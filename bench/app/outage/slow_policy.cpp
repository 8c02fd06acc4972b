// A policy service slow for every domain, no attack: a real Postfix, final destination of 300
// domains, whose policy service answers every recipient late; 5 new addresses a second over
// the 300 domains, every other one known, for 60 s. Every answer comes well within the reply
// limit, so that an unknown address accepted unchecked is a wrong verdict. Prints the policy
// requests answered too. Needs root.
// - slow-policy-postfix: every answer after a random 2 to 5 s (the draws fixed, so that a run
//   can be played again).
// - pause-policy-postfix: every answer after 1.5 s, and from 30 s in none for 3 s (a backend
//   that stalls a while), the requests read meanwhile answered once it goes on.

#include <functional>

#include "harness.h"
#include "policy_service.h"
#include "postfix.h"
#include "scenarios.h"
#include "traffic.h"

namespace outage {
namespace {

constexpr auto policy_length = 60s;
constexpr unsigned policy_per_second = 5;

// The Postfix of 300 domains asking service at every RCPT, at 5 a second over its domains for
// 60 s, the start at_start in; during runs beside the traffic.
void slow_policy(const std::string& program, const std::string& name, const std::string& title,
                 const apptest::PolicyService& service, clock_type::duration at_start,
                 const std::function<void()>& during) {
    run_on_many_domains_postfix(
        program, {name, title, 5s, {"slow policy's domains", "no other domains"}, true}, service,
        stream_mailboxes(policy_length, policy_per_second),
        [](std::uint16_t port) {
            return domains_traffic(policy_length, policy_per_second, many_domains, many_domain, port, 2, true);
        },
        at_start, during);
}

}  // namespace

void slow_policy_postfix(const std::string& program) {
    const apptest::PolicyService service(false, apptest::PolicyService::random_between(2s, 5s, 20261213));
    slow_policy(program, "slow-policy-postfix",
                "slow-policy-postfix: a Postfix of 300 domains whose policy service answers every recipient in 2 "
                "to 5 s, 5/s over its domains, every other one known, 60 s",
                service, 0s, nothing_meanwhile);
}

void pause_policy_postfix(const std::string& program) {
    constexpr auto pause_at = 30s, pause_for = 3s;
    apptest::PolicyService service(false, 1500ms);
    slow_policy(program, "pause-policy-postfix",
                "pause-policy-postfix: a Postfix of 300 domains whose policy service answers every recipient in "
                "1.5 s and none for 3 s from 30 s in, 5/s over its domains, every other one known, 60 s",
                service, pause_at, [&service, pause_at, pause_for] {
                    service.pause(apptest::PolicyService::clock_type::now() + pause_at, pause_for);
                });
}

}  // namespace outage
