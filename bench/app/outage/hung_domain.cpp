// One domain hung at its primary, every other domain of the same primary answered at once: 5
// new addresses a second for the hung domain, 9 in 10 unknown, beside 20 a second over the
// other 299 of its 300 domains, every other one known, for 60 s. The hung domain's requests
// may be routed unchecked (the helper fails open once their wait ran out); every other
// domain's get their verdicts.
// - hung-domain-postfix: a real Postfix whose policy service never answers the hung domain's
//   recipients for 60 s from the start, then answers them, and answers the others' in 30 ms
//   (a lookup that hangs for one domain alone). Prints the policy requests answered too. Needs
//   root.
// - hung-domain-scripted: a scripted primary that never answers RCPT for the hung domain's
//   recipients and answers everything else at once.

#include <thread>

#include "harness.h"
#include "policy_service.h"
#include "postfix.h"
#include "primaries.h"
#include "scenarios.h"
#include "traffic.h"

namespace outage {
namespace {

constexpr auto hung_length = 60s;
constexpr unsigned hung_per_second = 5, others_per_second = 20;
const kinds hung_kinds{"hung domain", "other domains"};

// The hung domain: the studied one of one_of_many_traffic.
std::string hung_domain() { return many_domain(0); }

// The traffic of both scenarios on the primary at port, the hung domain's requests routed
// unchecked allowed from the start.
std::vector<request> hung_domain_traffic(std::uint16_t port) {
    auto traffic = one_of_many_traffic(hung_length, hung_per_second, others_per_second, port);
    unchecked_allowed_from(traffic, 0s);
    return traffic;
}

}  // namespace

void hung_domain_postfix(const std::string& program) {
    const std::string name = "hung-domain-postfix";
    apptest::PolicyService service(false, policy_answer);
    service.hang_domain(hung_domain(), true);
    run_on_many_domains_postfix(
        program,
        {name,
         name +
             ": a Postfix of 300 domains whose policy service never answers one domain's recipients for 60 s and "
             "the others' in 30 ms, that domain at 5/s, 9 in 10 unknown, beside the other 299 at 20/s, 60 s",
         5s, hung_kinds, true},
        service, stream_mailboxes(hung_length, others_per_second), hung_domain_traffic, 0s, [&service] {
            std::this_thread::sleep_for(hung_length);
            service.hang_domain(hung_domain(), false);
        });
}

void hung_domain_scripted(const std::string& program) {
    const std::string name = "hung-domain-scripted";
    const auto primary = answering_primary();
    apptest::SmtpPeer& peer = *primary;
    const std::string hung_rcpt = "@" + hung_domain() + ">";
    peer.set_responder([&peer, hung_rcpt](const std::string& command, unsigned) {
        if (starts_with(command, "RCPT") && command.find(hung_rcpt) != std::string::npos) return apptest::nothing();
        return answer_by_name(peer, command);
    });
    ProgramDir where = many_domains_dir(primary->port());
    run(program, where,
        {name,
         name +
             ": a scripted primary of 300 domains that never answers RCPT for one of them and answers the rest at "
             "once, that domain at 5/s, 9 in 10 unknown, beside the other 299 at 20/s, 60 s",
         5s, hung_kinds, true},
        hung_domain_traffic(primary->port()), 0s, nothing_meanwhile);
}

}  // namespace outage
