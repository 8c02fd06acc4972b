// dropped: a primary whose connection requests are dropped (a listener whose accept queue is
// full, as a host that is gone), 50 domains, 10 new addresses a second for them, beside a
// healthy scripted primary with 10 domains and 10 a second, for 40 s.

#include "dropping_listener.h"
#include "harness.h"
#include "primaries.h"
#include "scenarios.h"
#include "traffic.h"

namespace outage {

void dropped(const std::string& program) {
    test_support::DroppingListener gone;
    const auto healthy = answering_primary();
    ProgramDir where([&](apptest::TestDatabase& db) {
        for (unsigned i = 0; i < 50; ++i)
            db.add_server("s" + std::to_string(i) + ".test", "127.0.0.1", static_cast<int>(gone.port()), 1);
        add_address_domains(db, healthy->port());
    });
    auto traffic = merged(steady(40s, 10,
                                 [&gone](unsigned n) {
                                     return for_address("u" + std::to_string(n),
                                                        "s" + std::to_string(n % 50) + ".test", gone.port(), false,
                                                        true);
                                 }),
                          steady(40s, 10, [&healthy](unsigned n) {
                              return for_address("u" + std::to_string(n), address_domain(n % address_domains),
                                                 healthy->port(), false, false);
                          }));
    unchecked_allowed_from(traffic, 0s);
    run(program, where,
        {"dropped",
         "dropped: connections to one primary dropped, 10/s for its 50 domains and 10/s for 10 others, 40 s"},
        traffic, 0s, nothing_meanwhile);
}

}  // namespace outage
