// Bursts for one domain beside another domain's steady traffic, 10 new addresses a second for
// 15 s, every other one known. Every primary answers within the program's limits, so that an
// unknown address accepted unchecked is a wrong verdict.
// - burst-postfix, burst-postfix100: a real Postfix, final destination of one domain, whose
//   policy service answers every RCPT after 30 ms, gets 200 (100) new addresses in 1 s, 2 s
//   in, 9 in 10 unknown to it (it knows the mailboxes it was given); beside it a second
//   Postfix with another domain. Prints the policy requests answered too. Needs root.
// - burst-scripted: a scripted primary that answers everything, its greeting included,
//   after 20 ms, gets 200 new addresses for one domain in 1 s, 2 s in, 9 in 10 unknown;
//   beside it a healthy scripted primary's domain.

#include <cstdio>

#include "harness.h"
#include "policy_service.h"
#include "postfix.h"
#include "primaries.h"
#include "scenarios.h"
#include "traffic.h"

namespace outage {
namespace {

constexpr auto burst_at = 2s, burst_length = 15s;
const kinds burst_kinds{"burst domain", "other domain"};

// count requests for domain in the second from burst_at, 9 in 10 for addresses unknown to
// its primary (the others "alice<n>", known), beside 10 a second for other_domain for
// length, every other one known.
std::vector<request> burst_traffic(unsigned count, const std::string& domain, std::uint16_t port,
                                   const std::string& other_domain, std::uint16_t other_port,
                                   clock_type::duration burst_at, clock_type::duration length) {
    auto user = [](unsigned n, bool known) { return (known ? "alice" : "u") + std::to_string(n); };
    auto burst = steady(
        1s, count, [&](unsigned n) { return for_address(user(n, n % 10 == 0), domain, port, n % 10 == 0, true); });
    for (request& r : burst) r.at += burst_at;
    return merged(burst, steady(length, 10, [&](unsigned n) {
                      return for_address(user(n, n % 2 == 0), other_domain, other_port, n % 2 == 0, false);
                  }));
}

void burst_postfix(const std::string& program, const std::string& name, unsigned count) {
    apptest::PolicyService service(false, policy_answer);
    apptest::PostfixServer slow("burst.test", numbered_mailboxes(count), apptest::policy_first(service.port()));
    apptest::PostfixServer other("steady.test", numbered_mailboxes(200));
    for (const apptest::PostfixServer* postfix : {&slow, &other})
        if (!postfix->running()) {
            std::printf("%s: Postfix does not run: %s\n\n", name.c_str(), postfix->failure().c_str());
            return;
        }
    ProgramDir where([&](apptest::TestDatabase& db) {
        db.add_server("burst.test", "127.0.0.1", slow.port(), 1);
        db.add_server("steady.test", "127.0.0.1", other.port(), 1);
    });
    run(program, where,
        {name,
         name + ": " + std::to_string(count) +
             " in 1 s, 2 s in, for a Postfix's domain whose policy service answers each RCPT in 30 ms, 9 in 10 "
             "unknown; another Postfix's domain at 10/s, 15 s",
         1s, burst_kinds},
        burst_traffic(count, "burst.test", slow.port(), "steady.test", other.port(), burst_at, burst_length),
        burst_at, nothing_meanwhile);
    std::printf("  policy requests answered: %u\n\n", service.answered());
}

}  // namespace

void burst_postfix200(const std::string& program) { burst_postfix(program, "burst-postfix", 200); }
void burst_postfix100(const std::string& program) { burst_postfix(program, "burst-postfix100", 100); }

void burst_scripted(const std::string& program) {
    const auto slow = late_primary(20ms, "");
    const auto healthy = answering_primary();
    ProgramDir where([&](apptest::TestDatabase& db) {
        db.add_server("burst.test", "127.0.0.1", slow->port(), 1);
        db.add_server("steady.test", "127.0.0.1", healthy->port(), 1);
    });
    run(program, where,
        {"burst-scripted",
         "burst-scripted: 200 in 1 s, 2 s in, for the domain of a primary answering everything in 20 ms, 9 in 10 "
         "unknown; a healthy primary's domain at 10/s, 15 s",
         1s, burst_kinds},
        burst_traffic(200, "burst.test", slow->port(), "steady.test", healthy->port(), burst_at, burst_length),
        burst_at, nothing_meanwhile);
}

}  // namespace outage
