// Scripted primaries that stop answering beside a healthy one (10 domains, 10 new addresses a
// second, half of them known):
// - mute-helo, mute-mail, mute-rcpt: a scripted primary with 30 domains and 5 new addresses
//   a second for them, beside the healthy one, that answers as it should until 10 s in and
//   from then on, on every session, new or kept, greets and never answers HELO (nor
//   anything else) / answers HELO and never MAIL / answers up to MAIL and never RCPT; 110 s.
// - five: five such primaries at once, mute after the greeting, 10 domains and 5 a second
//   each, beside the healthy one; 110 s.
// - flapping: from 10 s in, the scripted primary is silent 5 s, then answers 5 s, and so
//   on. A connection made while it is silent is never answered at all; a command on an
//   older session that comes while it is silent is answered once it answers again (a
//   server that stalls and goes on). 110 s.

#include <memory>
#include <thread>
#include <vector>

#include "harness.h"
#include "primaries.h"
#include "scenarios.h"
#include "traffic.h"

namespace outage {
namespace {

// The healthy primary (10 domains, 10 new addresses a second) beside primaries failing the
// given way 10 s in, with domains_each domains and per_second new addresses a second each;
// 110 s.
void scripted(const std::string& program, const std::string& name, const std::string& title, failure how,
              unsigned primaries, unsigned domains_each, unsigned per_second) {
    constexpr auto length = 110s, outage_at = 10s;
    const auto healthy = answering_primary();
    std::vector<std::unique_ptr<FailingPrimary>> failing;
    for (unsigned p = 0; p < primaries; ++p) failing.push_back(std::make_unique<FailingPrimary>(how));
    auto domain = [](unsigned p, unsigned i) {
        return "s" + std::to_string(p) + "d" + std::to_string(i) + ".test";
    };
    ProgramDir where([&](apptest::TestDatabase& db) {
        add_address_domains(db, healthy->port());
        for (unsigned p = 0; p < primaries; ++p)
            for (unsigned i = 0; i < domains_each; ++i)
                db.add_server(domain(p, i), "127.0.0.1", static_cast<int>(failing[p]->port()), 1);
    });
    std::vector<request> traffic = address_traffic(length, healthy->port());
    for (unsigned p = 0; p < primaries; ++p)
        traffic = merged(traffic, steady(length, per_second, [&, p](unsigned n) {
                             return for_address(alternate_user(n), domain(p, n % domains_each), failing[p]->port(),
                                                n % 2 == 0, true);
                         }));
    unchecked_allowed_from(traffic, outage_at);
    run(program, where, {name, title}, traffic, outage_at, [&failing, outage_at] {
        std::this_thread::sleep_for(outage_at);
        for (auto& f : failing) f->fail();
    });
}

// One primary of 30 domains at 5/s: what the titles of its scenarios end with.
const std::string beside = " 10 s in, 30 domains at 5/s, beside 10 healthy domains at 10/s, 110 s";

}  // namespace

void mute_helo(const std::string& program) {
    scripted(program, "mute-helo", "mute-helo: a primary greets and never answers HELO" + beside,
             failure::mute_helo, 1, 30, 5);
}

void mute_mail(const std::string& program) {
    scripted(program, "mute-mail", "mute-mail: a primary answers HELO and never MAIL" + beside, failure::mute_mail,
             1, 30, 5);
}

void mute_rcpt(const std::string& program) {
    scripted(program, "mute-rcpt", "mute-rcpt: a primary answers up to MAIL and never RCPT" + beside,
             failure::mute_rcpt, 1, 30, 5);
}

void five(const std::string& program) {
    scripted(program, "five",
             "five: five primaries greet and never answer HELO 10 s in, 10 domains at 5/s each, beside 10 healthy "
             "domains at 10/s, 110 s",
             failure::mute_helo, 5, 10, 5);
}

void flapping(const std::string& program) {
    scripted(program, "flapping", "flapping: a primary silent 5 s, answering 5 s, from" + beside, failure::flapping,
             1, 30, 5);
}

}  // namespace outage
