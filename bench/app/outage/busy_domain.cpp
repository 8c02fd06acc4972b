// busy-domain: nothing failing: a scripted primary of 300 domains that answers every RCPT
// after 50 ms and the rest at once; 100 new addresses a second for 60 s, 40 of them for one
// domain, 9 in 10 unknown, the other 60 over the 299 others, every other one known.

#include "harness.h"
#include "primaries.h"
#include "scenarios.h"
#include "traffic.h"

namespace outage {

void busy_domain(const std::string& program) {
    const auto primary = late_primary(50ms, "RCPT");
    ProgramDir where = many_domains_dir(primary->port());
    run(program, where,
        {"busy-domain",
         "busy-domain: a primary of 300 domains answering each RCPT in 50 ms, one domain at 40/s, 9 in 10 "
         "unknown, beside the other 299 at 60/s, 60 s",
         5s,
         {"busy domain", "other domains"},
         true},
        one_of_many_traffic(60s, 40, 60, primary->port()), 0s, nothing_meanwhile);
}

}  // namespace outage
