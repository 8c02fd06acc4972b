// Primaries named by host name, and a name server that says nothing or answers late, beside
// the healthy primary's 10 domains listed by address at 10 new addresses a second, half of
// them known. Needs root (port 53, and a resolv.conf of the bench's laid over the system's).
// - resolver1, resolver2, resolver3: 30 domains each listing 1, 2 or 3 host names of their
//   own, none ever resolved, the scripted name server the program asks silent from the start,
//   with glibc's own time for a lookup (two tries of 5 s); 5 new addresses a second for them,
//   for 60 s. The named domains' verdict is the FAILURE that the address of their first
//   server cannot be resolved; the figures say how long any request waited, and the queries
//   the name server got.
// - resolver-slow: ten domains naming one host, the name server answering every query after
//   1.5 s; 60 new addresses over them at 20 a second: every request gets its primary's
//   verdict.

#include "harness.h"
#include "name_server.h"
#include "primaries.h"
#include "scenarios.h"
#include "traffic.h"

namespace outage {
namespace {

// 30 domains each listing names host names of their own, none ever resolved, the name server
// silent from the start and glibc's own time for a lookup; 5 a second for them, beside the
// domains listed by address at 10 a second, for 60 s.
void silent_resolver(const std::string& program, unsigned names) {
    constexpr auto length = 60s;
    constexpr unsigned named_domains = 30;
    const std::string name = "resolver" + std::to_string(names);
    const std::unique_ptr<test_support::DnsStub> stub = open_name_server(name);
    if (!stub) return;
    stub->set_silent(true);
    const auto named = answering_primary();  // never asked: no name of its resolves
    const auto healthy = answering_primary();
    auto domain = [](unsigned i) { return "r" + std::to_string(i) + ".test"; };
    auto host = [&domain](unsigned i, unsigned j) { return "mx" + std::to_string(j) + "." + domain(i); };
    std::vector<std::string> hosts;
    ProgramDir where([&](apptest::TestDatabase& db) {
        add_address_domains(db, healthy->port());
        for (unsigned i = 0; i < named_domains; ++i)
            for (unsigned j = 0; j < names; ++j) {
                db.add_server(domain(i), host(i, j), static_cast<int>(named->port()), static_cast<int>(j + 1));
                hosts.push_back(host(i, j));
            }
    });
    // The verdict of a named domain: its first server's address cannot be resolved.
    auto never_resolved = [&](unsigned n) {
        const unsigned i = n % named_domains;
        const std::string unresolved = "FAILURE \"Unable to resolve the address of server " + host(i, 0) + "\"";
        return request{{}, "u" + std::to_string(n) + "@" + domain(i), true, false, false, unresolved, ""};
    };
    const std::string listing = names == 1 ? "a host name" : std::to_string(names) + " host names";
    const shown how{name,
                    name + ": the name server silent from the start, 30 domains listing " + listing +
                        " each, none ever resolved, at 5/s, beside 10 domains listed by address at 10/s, 60 s",
                    5s,
                    {"domains listing names", "domains listed by address", "FAILURE unresolved"},
                    true};
    const auto traffic = merged(steady(length, 5, never_resolved), address_traffic(length, healthy->port()));
    const auto files = stub->name_service_files(where.dir.path());
    run(program, where, how, traffic, 0s, nothing_meanwhile, files);
    print_queries(*stub, hosts);
}

}  // namespace

void resolver1(const std::string& program) { silent_resolver(program, 1); }
void resolver2(const std::string& program) { silent_resolver(program, 2); }
void resolver3(const std::string& program) { silent_resolver(program, 3); }

// Ten domains naming one host, the name server answering every query after 1.5 s: 60 new
// addresses over them at 20 a second, beside the domains listed by address at 10 a second.
void resolver_slow(const std::string& program) {
    constexpr auto length = 3s;
    constexpr unsigned named_domains = 10;
    const std::string host = "mx.slow.test";
    const std::unique_ptr<test_support::DnsStub> stub = open_name_server("resolver-slow");
    if (!stub) return;
    stub->set(host, "127.0.0.1");
    stub->set_delay(1500ms);
    const auto named = answering_primary();
    const auto healthy = answering_primary();
    auto domain = [](unsigned i) { return "s" + std::to_string(i) + ".test"; };
    ProgramDir where([&](apptest::TestDatabase& db) {
        add_address_domains(db, healthy->port());
        for (unsigned i = 0; i < named_domains; ++i)
            db.add_server(domain(i), host, static_cast<int>(named->port()), 1);
    });
    auto traffic = steady(length, 20, [&](unsigned n) {
        return for_address(alternate_user(n), domain(n % named_domains), named->port(), n % 2 == 0, true);
    });
    const shown how{"resolver-slow",
                    "resolver-slow: the name server answers every query after 1.5 s, 10 domains naming one host "
                    "at 20/s, beside 10 domains listed by address at 10/s, 3 s",
                    1s,
                    {"domains naming the host", "domains listed by address"},
                    true};
    const auto files = stub->name_service_files(where.dir.path());
    run(program, where, how, merged(traffic, address_traffic(length, healthy->port())), 0s, nothing_meanwhile,
        files);
    print_queries(*stub, {host});
}

}  // namespace outage
