// hung-rcpt-fast, hung-rcpt-working: two scripted primaries that answer up to MAIL and never
// RCPT from the start, 10 domains each at 8 and 3 new addresses a second, beside a primary
// that answers at once, 10 domains at 10 a second, or one that answers every command, its
// greeting included, after 0.25 s, 100 domains at 15 a second; 60 s. Half the addresses are
// known to their primary.

#include <memory>
#include <vector>

#include "harness.h"
#include "primaries.h"
#include "scenarios.h"
#include "traffic.h"

namespace outage {
namespace {

// Beside the two primaries that never answer RCPT: a primary that answers every command, its
// greeting included, after delay, with its domains and their pace.
struct beside_hung {
    const char* name;
    const char* primary;  // what it is, for the title
    const char* domains_name;
    std::chrono::milliseconds delay;
    unsigned domains, per_second;
};

// Two primaries that answer up to MAIL and never RCPT from the start, 10 domains each at 8 and
// 3 new addresses a second, beside another primary's domains; 60 s.
void hung_rcpt(const std::string& program, const beside_hung& beside) {
    constexpr auto length = 60s;
    constexpr unsigned hung_domains = 10, hung_per_second[] = {8, 3};
    std::vector<std::unique_ptr<FailingPrimary>> hung;
    for (unsigned p = 0; p < std::size(hung_per_second); ++p) {
        hung.push_back(std::make_unique<FailingPrimary>(failure::mute_rcpt));
        hung.back()->fail();  // from the start: its first session already waits on RCPT for good
    }
    const auto working = late_primary(beside.delay, "");
    auto hung_domain = [](unsigned p) {
        return [p](unsigned i) { return "x" + std::to_string(p) + "d" + std::to_string(i) + ".test"; };
    };
    auto working_domain = [](unsigned i) { return "w" + std::to_string(i) + ".test"; };
    ProgramDir where([&](apptest::TestDatabase& db) {
        for (unsigned p = 0; p < hung.size(); ++p)
            for (unsigned i = 0; i < hung_domains; ++i)
                db.add_server(hung_domain(p)(i), "127.0.0.1", hung[p]->port(), 1);
        for (unsigned i = 0; i < beside.domains; ++i)
            db.add_server(working_domain(i), "127.0.0.1", working->port(), 1);
    });
    auto traffic = domains_traffic(length, beside.per_second, beside.domains, working_domain, working->port(), 2,
                                   false);
    for (unsigned p = 0; p < hung.size(); ++p)
        traffic = merged(traffic, domains_traffic(length, hung_per_second[p], hung_domains, hung_domain(p),
                                                  hung[p]->port(), 2, true));
    unchecked_allowed_from(traffic, 0s);
    const std::string title = std::string(beside.name) +
                              ": two primaries answering up to MAIL and never RCPT from the start, 10 domains each "
                              "at 8/s and 3/s, beside " +
                              beside.primary + ", " + std::to_string(beside.domains) + " domains at " +
                              std::to_string(beside.per_second) + "/s, 60 s";
    run(program, where, {beside.name, title, 5s, {"hung primaries' domains", beside.domains_name}, true}, traffic,
        0s, nothing_meanwhile);
}

}  // namespace

void hung_rcpt_fast(const std::string& program) {
    hung_rcpt(program, {"hung-rcpt-fast", "a primary answering at once", "fast primary's domains", 0ms, 10, 10});
}

void hung_rcpt_working(const std::string& program) {
    hung_rcpt(program, {"hung-rcpt-working", "a primary answering each command in 0.25 s",
                        "working primary's domains", 250ms, 100, 15});
}

}  // namespace outage
