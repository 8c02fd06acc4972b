// soak: the three Postfix primaries of `stopped` (which know none of the addresses) at 200 new
// addresses a second over their 300 domains, nothing failing, for 60 s: any address accepted
// unchecked is wrong. Needs root.

#include "harness.h"
#include "postfix.h"
#include "scenarios.h"

namespace outage {

void soak(const std::string& program) {
    const auto postfix = start_postfix("soak");
    if (postfix.empty()) return;
    ProgramDir where = postfix_program_dir(postfix);
    run(program, where,
        {"soak",
         "soak: three Postfix primaries, 200/s over 300 domains, nothing failing, 60 s",
         5s,
         {"first primary's domains", "the two others' domains"}},
        postfix_traffic(postfix, 60s), 0s, nothing_meanwhile);
}

}  // namespace outage
