/*
 * Builds request streams as lists sorted by send time, each list made by paced (or steady, its
 * per-second form) from a callback that turns a running index n into one request. The domain,
 * address and known-or-not of each request all come from n, so a stream's verdicts are fixed
 * before it is sent. Streams from different primaries are joined with merged.
 */
#include "traffic.h"

#include <algorithm>
#include <random>

namespace outage {

namespace {

// A turn of per_second turns a second.
clock_type::duration turn(unsigned per_second) {
    return std::chrono::duration_cast<clock_type::duration>(1s) / per_second;
}

}  // namespace

std::vector<request> paced(clock_type::duration length, clock_type::duration every,
                           const std::function<request(unsigned n)>& make) {
    // One generator for every stream of the process: the draws of a stream depend on the streams
    // made before it, so a run replays only when the same scenarios are made in the same order.
    static std::mt19937 random(20261213);
    std::vector<request> traffic;
    // The offset stays below every, so request n lands in [n*every, (n+1)*every) and the stream
    // stays in sending order; every must be at least one tick.
    std::uniform_int_distribution<clock_type::rep> within(0, every.count() - 1);
    unsigned n = 0;
    for (auto at = clock_type::duration::zero(); at < length; at += every) {
        request r = make(n++);
        r.at = at + (spread ? clock_type::duration(within(random)) : clock_type::duration::zero());
        traffic.push_back(r);
    }
    return traffic;
}

std::vector<request> steady(clock_type::duration length, unsigned per_second,
                            const std::function<request(unsigned n)>& make) {
    return paced(length, turn(per_second), make);
}

std::vector<request> merged(std::vector<request> a, const std::vector<request>& b) {
    a.insert(a.end(), b.begin(), b.end());
    // Stable: among requests due at the same moment a's come before b's and each keeps its own
    // order, which keeps a message's recipients in order.
    std::stable_sort(a.begin(), a.end(), [](const request& x, const request& y) { return x.at < y.at; });
    return a;
}

std::string alternate_user(unsigned n) { return (n % 2 == 0 ? "alice" : "bob") + std::to_string(n); }

std::string numbered_user(unsigned n, bool known) { return (known ? "alice" : "bob") + std::to_string(n); }

std::vector<request> domains_traffic(clock_type::duration length, unsigned per_second, unsigned count,
                                     const std::function<std::string(unsigned)>& domain, std::uint16_t port,
                                     unsigned known_every, bool studied) {
    return domains_traffic(length, turn(per_second), count, domain, port, known_every, studied);
}

std::vector<request> domains_traffic(clock_type::duration length, clock_type::duration every, unsigned count,
                                     const std::function<std::string(unsigned)>& domain, std::uint16_t port,
                                     unsigned known_every, bool studied) {
    return paced(length, every, [&](unsigned n) {
        // n = 0 is always known; known_every 2 alternates, 10 makes 1 in 10 known.
        const bool known = n % known_every == 0;
        return for_address(numbered_user(n, known), domain(n % count), port, known, studied);
    });
}

std::vector<request> messages_traffic(clock_type::duration first_at, clock_type::duration every,
                                      clock_type::duration length, unsigned recipients, unsigned domains,
                                      std::uint16_t port,
                                      const std::function<bool(unsigned message, unsigned recipient)>& known) {
    std::vector<request> traffic;
    // n runs across messages, so every recipient of every message is a new address.
    unsigned n = 0, message = 0;
    // For twelve_domains_messages: messages at 1, 16, 31 and 46 s, 4 of 36 recipients, 144
    // requests.
    for (auto at = first_at; at < length; at += every, ++message)
        for (unsigned i = 0; i < recipients; ++i, ++n) {
            const bool is_known = known(message, i);
            traffic.push_back(
                for_address(numbered_user(n, is_known), many_domain(i % domains), port, is_known, true));
            traffic.back().at = at;
        }
    return traffic;
}

std::vector<request> alternating_messages(clock_type::duration first_at, clock_type::duration every,
                                          clock_type::duration length, unsigned recipients, unsigned domains,
                                          std::uint16_t port) {
    return messages_traffic(first_at, every, length, recipients, domains, port,
                            [domains](unsigned m, unsigned i) { return (m + i / domains + i % domains) % 2 == 0; });
}

std::vector<request> twelve_domains_messages(std::uint16_t port) {
    return alternating_messages(twelve_domains_first_at, 15s, 60s, 36, 12, port);
}

std::string address_domain(unsigned i) { return "h" + std::to_string(i) + ".test"; }

void add_address_domains(apptest::TestDatabase& db, std::uint16_t port) {
    for (unsigned i = 0; i < address_domains; ++i) db.add_server(address_domain(i), "127.0.0.1", port, 1);
}

std::vector<request> address_traffic(clock_type::duration length, std::uint16_t port) {
    return steady(length, 10, [port](unsigned n) {
        // Even n is alice<n> and known; n % 10 picks the domain.
        return for_address(alternate_user(n), address_domain(n % address_domains), port, n % 2 == 0, false);
    });
}

std::string many_domain(unsigned i) { return "m" + std::to_string(i) + ".test"; }

ProgramDir many_domains_dir(std::uint16_t port) {
    return ProgramDir([port](apptest::TestDatabase& db) {
        for (unsigned i = 0; i < many_domains; ++i) db.add_server(many_domain(i), "127.0.0.1", port, 1);
    });
}

std::vector<request> one_of_many_traffic(clock_type::duration length, unsigned studied_per_second,
                                         unsigned others_per_second, std::uint16_t port) {
    return one_of_many_traffic(length, studied_per_second, turn(others_per_second), port);
}

std::vector<request> one_of_many_traffic(clock_type::duration length, unsigned studied_per_second,
                                         clock_type::duration others_every, std::uint16_t port) {
    // The others are shifted by one domain, so many_domain(0) gets only the studied stream.
    return merged(
        domains_traffic(length, studied_per_second, 1, many_domain, port, 10, true),
        domains_traffic(
            length, others_every, many_domains - 1, [](unsigned i) { return many_domain(i + 1); }, port, 2, false));
}

}  // namespace outage
