// resolver-due: 300 domains each naming a host of its own, all on one scripted primary, at 20
// new addresses a second, half of them known, the name server answering until 25 s in and
// silent from then on, beside the healthy primary's 10 domains listed by address at 10 a
// second, for 110 s; the named domains' verdict is their primary's: a host name's address
// falls due every minute, and its last one stays in use while the resolver is silent. Prints
// the queries the name server got too. Needs root.

#include <thread>

#include "harness.h"
#include "name_server.h"
#include "primaries.h"
#include "scenarios.h"
#include "traffic.h"

namespace outage {

void resolver_due(const std::string& program) {
    constexpr auto length = 110s, silent_at = 25s;
    constexpr unsigned named_domains = 300;
    const std::unique_ptr<test_support::DnsStub> stub = open_name_server("resolver-due");
    if (!stub) return;
    const auto named = answering_primary();
    const auto healthy = answering_primary();
    auto domain = [](unsigned i) { return "r" + std::to_string(i) + ".test"; };
    std::vector<std::string> hosts;
    ProgramDir where([&](apptest::TestDatabase& db) {
        add_address_domains(db, healthy->port());
        for (unsigned i = 0; i < named_domains; ++i) {
            hosts.push_back("mx." + domain(i));
            stub->set(hosts.back(), "127.0.0.1");
            db.add_server(domain(i), hosts.back(), static_cast<int>(named->port()), 1);
        }
    });
    const shown how{
        "resolver-due",
        "resolver-due: the name server answers until 25 s in, then is silent; 300 domains naming a host "
        "each at 20/s, beside 10 domains listed by address at 10/s, 110 s",
        5s,
        {"domains naming a host", "domains listed by address"},
        true};
    const auto traffic = merged(domains_traffic(length, 20, named_domains, domain, named->port(), 2, true),
                                address_traffic(length, healthy->port()));
    const auto files = stub->name_service_files(where.dir.path());
    auto go_silent = [&stub, silent_at] {
        std::this_thread::sleep_for(silent_at);
        stub->set_silent(true);
    };
    run(program, where, how, traffic, silent_at, go_silent, files);
    print_queries(*stub, hosts);
}

}  // namespace outage
