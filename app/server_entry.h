#pragma once

// One primary mail server of a served domain, as one row of domain_ips names it. Copied by
// value; the copy kept as a domain's current server (DomainData) is guarded by that
// domain's lock.

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct server_entry {
    // How long a resolved host name is trusted before it is resolved again.
    static constexpr std::time_t address_lifetime_seconds = 60;

    std::string host;      // the ip column as stored: a dotted IPv4 address or a host name
    bool literal = false;  // host reads as an IPv4 address
    std::uint16_t port = 25;
    std::string address;      // the dotted address host stands for; empty until known
    std::time_t expires = 0;  // when a resolved address must be resolved again

    // The address to connect to, as a dotted quad: the address host reads as when
    // literal (the row may hold "127.1", or trailing text after the address), else the
    // address host resolved to (resolved again once it is older than
    // address_lifetime_seconds). Empty when the name does not resolve, with errno as
    // sock_resolve left it (EMFILE: no descriptor for the lookup); the next call tries
    // again.
    const std::string& resolved_address();

    // "host (address)" for log lines, with any control byte of the row made harmless; the
    // address as last resolved (a name is not looked up for it).
    std::string log_name();

    // Entries are equal when host and port are.
    bool operator==(const server_entry& other) const { return host == other.host && port == other.port; }
};

// Whether servers lists server (by host and port).
bool listed(const std::vector<server_entry>& servers, const server_entry& server);
