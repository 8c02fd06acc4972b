#pragma once

// Name resolution. Lookups may run from any number of threads at once: each uses storage
// of its own, never the resolver's shared static record.

#include <netdb.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "lar/ptr.h"

// One resolved host. Shared as ptr<sock_host_entry>; an empty handle stands for a name
// that was not resolved.
struct sock_host_entry {
    // Builds the entry from a resolver record. A missing record, a missing or empty address
    // list or a missing name: lar::UnableToResolveAddressException.
    explicit sock_host_entry(const hostent* record);

    // Dotted text of the first address.
    std::string first_address() const;
    // Dotted texts of all addresses, in order.
    std::vector<std::string> address_strings() const;

    std::string name;                      // official name
    std::set<std::string> aliases;         // alias names
    std::vector<std::uint32_t> addresses;  // IPv4, host byte order, resolver's order; never empty
};

// Resolves a host name (or a dotted address). Failure: lar::UnableToResolveAddressException
// "UnableToResolveAddressException", or an empty handle. With the empty handle errno tells
// why: the system's error that kept the resolver from looking (EMFILE or ENFILE when no
// descriptor was left for its files and sockets), or 0 when the name has no address.
ptr<sock_host_entry> sock_resolve(const std::string& host, bool throw_flag);

// What the resolver said of a host name, its silence told apart from its answer.
struct sock_lookup_result {
    ptr<sock_host_entry> entry;  // the host, when found
    // The resolver answered: the host was found, or the name has no address. False when its
    // name servers did not answer in time or failed, or when a system error kept it from
    // looking.
    bool answered = false;
    // What kept the resolver from looking (EMFILE, ENFILE, ...), or 0. A resolver whose name
    // servers are silent is no system error.
    int system_error = 0;
};

// Resolves a host name (or a dotted address) as sock_resolve does, never throwing, and says
// whether the resolver answered.
sock_lookup_result sock_lookup(const std::string& host);

// The host of a dotted IPv4 address. Text that is no address:
// lar::UnableToResolveAddressException "Invalid IP address"; an address without a host:
// "UnableToResolveAddressException"; either as an empty handle without throw_flag (errno
// then as for sock_resolve, 0 for text that is no address).
ptr<sock_host_entry> sock_reverse_lookup(const std::string& ip, bool throw_flag);
