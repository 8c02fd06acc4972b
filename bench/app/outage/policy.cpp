// policy: the three Postfix primaries of `stopped` (which know none of the addresses), one of
// them asking a policy service of the bench's own at every RCPT; the service answers until
// 5 s in, then reads and never answers for 120 s, then answers again; 200 new addresses a
// second over the 300 domains, 140 s. Prints the policy requests answered before the hang,
// read while it hung and after it too. Needs root.

#include <cstdio>
#include <thread>

#include "harness.h"
#include "policy_service.h"
#include "postfix.h"
#include "scenarios.h"

namespace outage {

void policy(const std::string& program) {
    constexpr auto hang_at = 5s, hang_for = 120s;
    apptest::PolicyService service(false);
    const auto postfix = start_postfix("policy", apptest::policy_first(service.port()));
    if (postfix.empty()) return;
    ProgramDir where = postfix_program_dir(postfix);
    std::size_t answered_before = 0, read_by_its_end = 0;
    auto traffic = postfix_traffic(postfix, 140s);
    unchecked_allowed_from(traffic, hang_at);
    run(program, where,
        {"policy",
         "policy: one of three Postfix primaries' policy service hangs 5 s in for 120 s, 200/s over 300 domains"},
        traffic, hang_at, [&] {
            std::this_thread::sleep_for(hang_at);
            service.hang(true);
            answered_before = service.answered();
            std::this_thread::sleep_for(hang_for);
            read_by_its_end = service.requests().size();
            service.hang(false);
        });
    std::printf("  policy requests: %zu answered before the hang, %zu read while it hung, %zu after it\n\n",
                answered_before, read_by_its_end - answered_before, service.requests().size() - read_by_its_end);
}

}  // namespace outage
