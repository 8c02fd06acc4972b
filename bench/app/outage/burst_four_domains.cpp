// burst-four-domains: a message to 40 recipients: 40 new addresses at the same moment, 1 s
// in, over 4 domains of a real Postfix of 300 domains whose policy service answers every RCPT
// after 30 ms, 10 for each domain, half of them known; nothing else. Every reply should be
// its primary's verdict: the primary answers every check in time. Needs root.

#include "harness.h"
#include "policy_service.h"
#include "postfix.h"
#include "scenarios.h"
#include "traffic.h"

namespace outage {
namespace {

constexpr auto burst_at = 1s;
constexpr unsigned recipients = 40, domains = 4;

// The 40 requests, on the primary at port, all sent at burst_at: each domain in turn, its known
// and unknown addresses taking turns too.
std::vector<request> message_traffic(std::uint16_t port) {
    std::vector<request> traffic;
    for (unsigned n = 0; n < recipients; ++n) {
        const bool known = n / domains % 2 == 0;
        traffic.push_back(for_address(numbered_user(n, known), many_domain(n % domains), port, known, true));
        traffic.back().at = burst_at;
    }
    return traffic;
}

}  // namespace

void burst_four_domains(const std::string& program) {
    const std::string name = "burst-four-domains";
    const apptest::PolicyService service(false, policy_answer);
    run_on_many_domains_postfix(
        program,
        {name,
         name +
             ": 40 at once, 1 s in, over 4 domains of a Postfix of 300 domains whose policy service answers each "
             "RCPT in 30 ms, 10 each, half unknown; nothing else",
         1s,
         {"the four domains", "no other domains"},
         true},
        service, numbered_mailboxes(recipients), message_traffic, burst_at);
}

}  // namespace outage
