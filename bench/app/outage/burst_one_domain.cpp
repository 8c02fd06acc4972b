// A quick burst at one domain: a message to 40 recipients of one of 300 domains, all known to
// its primary: 40 new addresses at the same moment, 1 s in, again every 5 s for 30 s (6
// messages, 240 requests); nothing else. Every reply should be the verdict (ROUTED): the
// primary accepts every known recipient at once. Needs root.
// - burst-one-domain-postfix: a real Postfix of the 300 domains whose policy service answers
//   every RCPT in 30 ms. Prints the policy requests answered too.
// - burst-one-domain-exim: the real Exim of exim.h (its tarpit never delays a known
//   recipient; its cap of 20 connections at its default).

#include "exim.h"
#include "harness.h"
#include "policy_service.h"
#include "postfix.h"
#include "scenarios.h"
#include "traffic.h"

namespace outage {
namespace {

constexpr auto first_at = 1s, every = 5s, burst_length = 30s;
constexpr unsigned recipients = 40;
const kinds one_domain{"the domain", "no other domains"};

// The messages on the primary at port, all to the first domain, every recipient known.
std::vector<request> burst_traffic(std::uint16_t port) {
    return messages_traffic(first_at, every, burst_length, recipients, 1, port,
                            [](unsigned, unsigned) { return true; });
}

// The mailboxes of every recipient of the messages.
std::set<std::string> messages_mailboxes() {
    return numbered_mailboxes(recipients * static_cast<unsigned>((burst_length - first_at) / every + 1));
}

std::string title(const std::string& name, const std::string& primary) {
    return name + ": 40 at once for one domain of " + primary + ", all known, 1 s in and every 5 s, 30 s";
}

}  // namespace

void burst_one_domain_postfix(const std::string& program) {
    const std::string name = "burst-one-domain-postfix";
    const apptest::PolicyService service(false, policy_answer);
    run_on_many_domains_postfix(
        program,
        {name, title(name, "a Postfix of 300 domains whose policy service answers each RCPT in 30 ms"), 5s,
         one_domain, true},
        service, messages_mailboxes(), burst_traffic, first_at);
}

void burst_one_domain_exim(const std::string& program) {
    const std::string name = "burst-one-domain-exim";
    run_on_many_domains_exim(program, {name, title(name, "an Exim of 300 domains"), 5s, one_domain, true},
                             messages_mailboxes(), burst_traffic, first_at);
}

}  // namespace outage
