#pragma once

// The scripted name server (tests/support/dns_stub.h) that the scenarios of primaries named
// by host name have the program ask, in place of the system's.

#include <memory>
#include <string>
#include <vector>

#include "dns_stub.h"

namespace outage {

// The scripted name server the program is to ask; none when it cannot be (binding port 53 and
// giving the program a resolv.conf of its own need root), said on standard output.
std::unique_ptr<test_support::DnsStub> open_name_server(const std::string& scenario);

// Queries the name server got for the names, in all and the most for one.
void print_queries(const test_support::DnsStub& stub, const std::vector<std::string>& names);

}  // namespace outage
