// Tarpits: a scripted primary of 5 domains that refuses unknown recipients late on purpose
// and accepts known ones ("alice...") at once, 4 in 5 new addresses unknown to it, beside the
// healthy primary's 10 domains at 10 new addresses a second, half of them known. Every
// refusal comes within the reply limit, so that an unknown address accepted unchecked is a
// wrong verdict.
// - tarpit20: a refused RCPT answered after 20 s more 10 s for each refusal before it in the
//   session; 0.3 new addresses a second for 100 s. The count kept across messages, as a
//   recipe that keeps it in an ACL variable does: the second refusal of a session comes at
//   the reply limit.
// - tarpit20-message: the same with the refusals counted since the last MAIL, as Exim's ACL
//   `delay = ${eval:$rcpt_fail_count*10 + 20}s` counts them (RSET starts the count again):
//   every check's refusal after 20 s.
// - tarpit12: the same with every refusal after 12 s, at 0.5 a second for 120 s.

#include <functional>

#include "harness.h"
#include "primaries.h"
#include "scenarios.h"
#include "traffic.h"

namespace outage {
namespace {

// The tarpit's 5 domains at the pace (one every `every`) for length, 4 in 5 unknown, beside the
// healthy primary's 10 domains at 10 a second.
void tarpit(const std::string& program, const std::string& name, const std::string& title,
            const std::function<clock_type::duration(unsigned)>& delay, bool per_message,
            clock_type::duration every, clock_type::duration length) {
    Tarpit slow(delay, per_message);
    const auto healthy = answering_primary();
    ProgramDir where([&](apptest::TestDatabase& db) {
        add_address_domains(db, healthy->port());
        for (unsigned i = 0; i < 5; ++i)
            db.add_server("t" + std::to_string(i) + ".test", "127.0.0.1", static_cast<int>(slow.port()), 1);
    });
    std::vector<request> traffic;
    unsigned n = 0;
    // Every fifth known, each domain in turn getting its share of them.
    for (auto at = clock_type::duration::zero(); at < length; at += every, ++n) {
        request r = for_address(numbered_user(n, n % 5 == 0), "t" + std::to_string((n + n / 5) % 5) + ".test",
                                slow.port(), n % 5 == 0, true);
        r.at = at;
        traffic.push_back(r);
    }
    traffic = merged(traffic, address_traffic(length, healthy->port()));
    run(program, where, {name, title, 10s, {"tarpit's domains", "other domains"}}, traffic, 0s, nothing_meanwhile);
}

// Exim's recipe for MX hosts: 20 s for a refusal, 10 s more for each refusal before it.
clock_type::duration exim_recipe(unsigned refused_before) { return std::chrono::seconds(refused_before * 10 + 20); }

// 0.3 new addresses a second.
constexpr auto tarpit20_every = std::chrono::milliseconds(10000) / 3;

}  // namespace

void tarpit20(const std::string& program) {
    tarpit(program, "tarpit20",
           "tarpit20: a primary refusing each unknown recipient after 20 s + 10 s per refusal before it in the "
           "session, 5 domains at 0.3/s, 4 in 5 unknown, beside 10 healthy domains at 10/s, 100 s",
           exim_recipe, false, tarpit20_every, 100s);
}

void tarpit20_message(const std::string& program) {
    tarpit(program, "tarpit20-message",
           "tarpit20-message: as tarpit20, the refusals counted since the last MAIL (every check's refusal after "
           "20 s)",
           exim_recipe, true, tarpit20_every, 100s);
}

void tarpit12(const std::string& program) {
    tarpit(
        program, "tarpit12",
        "tarpit12: a primary refusing each unknown recipient after 12 s, 5 domains at 0.5/s, 4 in 5 unknown, "
        "beside 10 healthy domains at 10/s, 120 s",
        [](unsigned) { return std::chrono::seconds(12); }, false, 2s, 120s);
}

}  // namespace outage
