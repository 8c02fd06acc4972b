/*
 * Gives a server row its connect address: a literal host is parsed once and cached, a host name is
 * resolved and cached until expires passes; listed matches entries by host and port.
 */
#include "app/server_entry.h"

#include <algorithm>

#include "app/smtp_reply.h"
#include "lar/sockets.h"

const std::string& server_entry::resolved_address() {
    if (literal) {
        if (address.empty()) address = sock_ntoa(in_addr{sock_parse_ipv4(host, false)});
        return address;
    }
    const std::time_t now = std::time(nullptr);
    if (!address.empty() && expires > now) return address;
    // Cleared first so that a failed lookup leaves it empty, and the next call resolves again.
    address.clear();
    ptr<sock_host_entry> entry = sock_resolve(host, false);
    if (!entry.is_null()) {
        address = entry->first_address();
        expires = now + address_lifetime_seconds;
    }
    return address;
}

std::string server_entry::log_name() {
    // A name is not looked up for a log line: the resolver may be silent.
    return smtp::harmless(host) + " (" + (literal ? resolved_address() : address) + ")";
}

bool listed(const std::vector<server_entry>& servers, const server_entry& server) {
    return std::find(servers.begin(), servers.end(), server) != servers.end();
}
