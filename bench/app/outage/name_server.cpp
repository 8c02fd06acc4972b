/*
 * Opens the scripted name server for a scenario, or says on standard output why the scenario is
 * skipped, and after a run prints how many queries it got in all and the most for any one name.
 */
#include "name_server.h"

#include <algorithm>
#include <cstdio>

#include "piped_process.h"

namespace outage {

std::unique_ptr<test_support::DnsStub> open_name_server(const std::string& scenario) {
    // Private mounts are checked before the name server is opened, so the program can be given a
    // resolv.conf of its own; on failure the caller gets null and skips the scenario.
    if (const std::string& why = test_support::private_mounts_unavailable(); !why.empty()) {
        std::printf("%s: skipped, the program cannot be given a resolv.conf of its own: %s\n\n", scenario.c_str(),
                    why.c_str());
        return nullptr;
    }
    std::string why_not;
    std::unique_ptr<test_support::DnsStub> stub = test_support::DnsStub::open(why_not);
    if (!stub) std::printf("%s: skipped, no scripted name server: %s\n\n", scenario.c_str(), why_not.c_str());
    return stub;
}

void print_queries(const test_support::DnsStub& stub, const std::vector<std::string>& names) {
    unsigned most = 0;
    // With no names the most stays 0.
    for (const std::string& name : names) most = std::max(most, stub.queries_for(name));
    std::printf("  name server: %u queries, at most %u for one of the %zu names\n\n", stub.queries(), most,
                names.size());
}

}  // namespace outage
