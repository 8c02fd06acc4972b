/*
 * Turns resolver records into shared sock_host_entry objects. Each lookup fills a
 * lar::platform::host_lookup with by_name or by_address, and entry_of then builds the entry from
 * its record. When the entry cannot be built and throw_flag is unset, entry_of turns the exception
 * into an empty handle and sets errno from the lookup. sock_lookup also reads the lookup's outcome
 * to tell an answer from silence.
 */
#include "lar/host_entry.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "lar/exception.h"
#include "lar/platform_socket.h"
#include "lar/socket_address.h"

namespace {

constexpr std::size_t ipv4_length = 4;

// Only UnableToResolveAddressException is caught; any other exception passes to the caller.
ptr<sock_host_entry> entry_of(const lar::platform::host_lookup& lookup, bool throw_flag) {
    try {
        return ptr<sock_host_entry>(new sock_host_entry(lookup.record()));
    } catch (const lar::UnableToResolveAddressException&) {
        if (throw_flag) throw;
        ptr<sock_host_entry> none;
        // errno is set last so that nothing afterwards overwrites it before the caller looks.
        errno = lookup.system_error();
        return none;
    }
}

}  // namespace

sock_host_entry::sock_host_entry(const hostent* record) {
    if (record == nullptr || record->h_addr_list == nullptr || record->h_addr_list[0] == nullptr ||
        record->h_name == nullptr)
        throw lar::UnableToResolveAddressException();
    name = record->h_name;
    for (char** address = record->h_addr_list; *address != nullptr; ++address) {
        std::uint32_t network_order;
        // Each address is read as four bytes, in network order, and ntohl stores it in host order.
        std::memcpy(&network_order, *address, ipv4_length);
        addresses.push_back(ntohl(network_order));
    }
    if (record->h_aliases != nullptr)
        for (char** alias = record->h_aliases; *alias != nullptr; ++alias) aliases.insert(*alias);
}

std::string sock_host_entry::first_address() const { return sock_ipv4_to_string(addresses.front()); }

std::vector<std::string> sock_host_entry::address_strings() const {
    std::vector<std::string> texts;
    texts.reserve(addresses.size());
    for (std::uint32_t address : addresses) texts.push_back(sock_ipv4_to_string(address));
    return texts;
}

ptr<sock_host_entry> sock_resolve(const std::string& host, bool throw_flag) {
    lar::platform::host_lookup lookup;
    lookup.by_name(host);
    return entry_of(lookup, throw_flag);
}

sock_lookup_result sock_lookup(const std::string& host) {
    lar::platform::host_lookup lookup;
    lookup.by_name(host);
    using outcome = lar::platform::host_lookup::outcome;
    sock_lookup_result result;
    result.entry = entry_of(lookup, false);
    const outcome kind = lookup.result_kind();
    // An empty handle still counts as answered when the resolver reported that the name has no
    // address.
    result.answered = !result.entry.is_null() || kind == outcome::no_address;
    result.system_error = kind == outcome::system_error ? lookup.system_error() : 0;
    return result;
}

ptr<sock_host_entry> sock_reverse_lookup(const std::string& ip, bool throw_flag) {
    in_addr address{};
    address.s_addr = ::inet_addr(ip.c_str());
    if (address.s_addr == INADDR_NONE) {
        if (throw_flag) throw lar::UnableToResolveAddressException("Invalid IP address", 0);
        errno = 0;
        return ptr<sock_host_entry>();
    }
    lar::platform::host_lookup lookup;
    lookup.by_address(address);
    return entry_of(lookup, throw_flag);
}
