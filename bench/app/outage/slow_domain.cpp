// One domain slow at its primary: a real Postfix, final destination of 300 domains, whose
// policy service answers the recipients of one of them late (its backend slow for that domain
// alone) and the others' in 30 ms; new addresses for the slow domain, 9 in 10 unknown, beside
// 20 a second over the other 299, every other one known, for 60 s. The slow answers come well
// within the reply limit, and every other domain's at once, so that an unknown address
// accepted unchecked is a wrong verdict, whichever domain. Prints the policy requests answered
// too. Needs root.
// - slow-domain-postfix: the slow domain's answers after 8 s, 5 new addresses a second for it.
// - slow-domain-postfix2: the same with answers after 2 s.
// - slow-domain-attack: a dictionary attack on the slow domain at 60 a second, answers after
//   8 s.
// - slow-domain-attack2: the same with answers after 2 s.

#include <algorithm>

#include "harness.h"
#include "policy_service.h"
#include "postfix.h"
#include "scenarios.h"
#include "traffic.h"

namespace outage {
namespace {

constexpr auto slow_length = 60s;
constexpr unsigned others_per_second = 20;
constexpr unsigned steady_per_second = 5, attack_per_second = 60;

void slow_domain(const std::string& program, const std::string& name, std::chrono::seconds slow_answer,
                 unsigned per_second) {
    const std::string slow = many_domain(0);  // the studied one of one_of_many_traffic
    const apptest::PolicyService service(false,
                                         apptest::PolicyService::by_domain({{slow, slow_answer}}, policy_answer));
    const std::string title = name + ": a Postfix of 300 domains whose policy service answers one domain's " +
                              "recipients in " + std::to_string(slow_answer.count()) +
                              " s and the others' in 30 ms, that domain at " + std::to_string(per_second) +
                              "/s, 9 in 10 unknown, beside the other 299 at 20/s, 60 s";
    run_on_many_domains_postfix(program, {name, title, 5s, {"slow domain", "other domains"}, true}, service,
                                stream_mailboxes(slow_length, std::max(per_second, others_per_second)),
                                [per_second](std::uint16_t port) {
                                    return one_of_many_traffic(slow_length, per_second, others_per_second, port);
                                });
}

}  // namespace

void slow_domain_postfix(const std::string& program) {
    slow_domain(program, "slow-domain-postfix", 8s, steady_per_second);
}

void slow_domain_postfix2(const std::string& program) {
    slow_domain(program, "slow-domain-postfix2", 2s, steady_per_second);
}

void slow_domain_attack(const std::string& program) {
    slow_domain(program, "slow-domain-attack", 8s, attack_per_second);
}

void slow_domain_attack2(const std::string& program) {
    slow_domain(program, "slow-domain-attack2", 2s, attack_per_second);
}

}  // namespace outage
