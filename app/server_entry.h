#pragma once

// One primary mail server of a served domain, as one row of domain_ips names it. Copied by
// value; the copy kept as a domain's current server (DomainData) is guarded by that
// domain's lock.

#include <cstdint>
#include <ctime>
#include <string>

struct server_entry {
    // How long a resolved host name is trusted before it is resolved again.
    static constexpr std::time_t address_lifetime_seconds = 60;

    std::string host;      // the ip column as stored: a dotted IPv4 address or a host name
    bool literal = false;  // host is a valid dotted IPv4 address
    std::uint16_t port = 25;
    std::string address;   // the dotted address host resolved to; empty until resolved
    std::time_t expires = 0;  // when address must be resolved again

    // The dotted address to connect to: host itself when literal, else the address host
    // resolved to (resolved again once it is older than address_lifetime_seconds). Empty
    // when the name does not resolve; the next call tries again.
    const std::string& resolved_address();

    // Entries are equal when host and port are.
    bool operator==(const server_entry& other) const {
        return host == other.host && port == other.port;
    }
};
