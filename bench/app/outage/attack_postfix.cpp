// attack-postfix: a real Postfix, final destination of 300 domains, whose policy service
// answers every RCPT after 30 ms; a dictionary attack on one of its domains at 60 new
// addresses a second, 9 in 10 unknown to it, beside 20 a second over its 299 others, every
// other one known, for 50 s. Prints the policy requests answered too. Needs root.

#include "harness.h"
#include "policy_service.h"
#include "postfix.h"
#include "scenarios.h"
#include "traffic.h"

namespace outage {

void attack_postfix(const std::string& program) {
    constexpr auto length = 50s;
    constexpr unsigned attack_per_second = 60;
    const apptest::PolicyService service(false, policy_answer);
    run_on_many_domains_postfix(
        program,
        {"attack-postfix",
         "attack-postfix: a Postfix of 300 domains whose policy service answers each RCPT in 30 ms, a dictionary "
         "attack on one of them at 60/s, 9 in 10 unknown, beside the other 299 at 20/s, 50 s",
         5s,
         {"attacked domain", "other domains"},
         true},
        service, stream_mailboxes(length, attack_per_second),
        [&](std::uint16_t port) { return one_of_many_traffic(length, attack_per_second, 20, port); });
}

}  // namespace outage
