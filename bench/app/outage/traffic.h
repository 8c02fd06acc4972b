#pragma once

// The streams of requests the scenarios are made of, and the sets of domains several of them
// share: the healthy primary's domains listed by address, and 300 domains on one primary.
//
// Each stream of requests is sent at a steady pace, one at the start of each of its turns;
// with --spread, each at a random moment of its turn, the pace kept.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "harness.h"

namespace outage {

// One request a turn of length every for length; a fixed seed, so that a run can be played
// again.
std::vector<request> paced(clock_type::duration length, clock_type::duration every,
                           const std::function<request(unsigned n)>& make);

// per_second requests a second for length, one a turn.
std::vector<request> steady(clock_type::duration length, unsigned per_second,
                            const std::function<request(unsigned n)>& make);

// The requests of both, in the order they are sent.
std::vector<request> merged(std::vector<request> a, const std::vector<request>& b);

// A new address each time, known to its primary every other time.
std::string alternate_user(unsigned n);

// A new address each time: "alice<n>" when its primary knows it, "bob<n>" when not.
std::string numbered_user(unsigned n, bool known);

// per_second new addresses a second for length over count domains, domain(0) to domain(count
// - 1) in turn, on the primary at port, one in known_every known to it.
std::vector<request> domains_traffic(clock_type::duration length, unsigned per_second, unsigned count,
                                     const std::function<std::string(unsigned)>& domain, std::uint16_t port,
                                     unsigned known_every, bool studied);

// The same at one new address every `every`, for a pace slower than one a second.
std::vector<request> domains_traffic(clock_type::duration length, clock_type::duration every, unsigned count,
                                     const std::function<std::string(unsigned)>& domain, std::uint16_t port,
                                     unsigned known_every, bool studied);

// Messages to `recipients` addresses of the 300 domains, each message's sent at the same moment,
// first_at in and then every `every` while before length: recipient i of a message at
// many_domain(i % domains), a new address each, known to the primary at port when known(message,
// i) says so.
std::vector<request> messages_traffic(clock_type::duration first_at, clock_type::duration every,
                                      clock_type::duration length, unsigned recipients, unsigned domains,
                                      std::uint16_t port,
                                      const std::function<bool(unsigned message, unsigned recipient)>& known);

// The same, every other recipient of a domain known, the first known or not in turns from one
// message to the next, so that each domain has known and unknown recipients in every message
// with two or more of them: recipient i of message m is known when m + i / domains + i %
// domains is even.
std::vector<request> alternating_messages(clock_type::duration first_at, clock_type::duration every,
                                          clock_type::duration length, unsigned recipients, unsigned domains,
                                          std::uint16_t port);

// A message to 36 recipients over 12 of the 300 domains, 3 each, half of them known, 1 s in
// and again every 15 s for 60 s (4 messages), on the primary at port: twelve_domains_requests
// new addresses, whose known ones the mailboxes alice0 to alice143 hold.
inline constexpr auto twelve_domains_first_at = 1s;
inline constexpr unsigned twelve_domains_requests = 144;
std::vector<request> twelve_domains_messages(std::uint16_t port);

// The healthy primary's domains, listed by address.
inline constexpr unsigned address_domains = 10;

std::string address_domain(unsigned i);

// The domains listed by address, all on the primary at port.
void add_address_domains(apptest::TestDatabase& db, std::uint16_t port);

// 10 a second for length over the domains listed by address, on the primary at port.
std::vector<request> address_traffic(clock_type::duration length, std::uint16_t port);

// Many domains on one primary, one of them asked far more than the rest.
inline constexpr unsigned many_domains = 300;

std::string many_domain(unsigned i);

// The 300 domains, all on the primary at port.
ProgramDir many_domains_dir(std::uint16_t port);

// The first of the 300 domains at studied_per_second, 9 in 10 addresses unknown, beside the
// other 299 at others_per_second, every other one known; all on the primary at port.
std::vector<request> one_of_many_traffic(clock_type::duration length, unsigned studied_per_second,
                                         unsigned others_per_second, std::uint16_t port);

// The same with the other 299 asked one address every others_every: a primary quiet but for
// the first domain.
std::vector<request> one_of_many_traffic(clock_type::duration length, unsigned studied_per_second,
                                         clock_type::duration others_every, std::uint16_t port);

}  // namespace outage
