#pragma once

// The in-memory copy of the mail server's router table: the entries of Settings/Router.data
// and the global aliases and default domain of Settings/Router.settings, both read from the
// working directory (the server's base directory) by load_router (router_load.h), and the
// builders that the parser's router mode calls while it reads Router.data.
//
// Ownership and locking: the two entry lists own their entries, and each entry owns its two
// patterns. The lists, the target table, default_domain and router_server_domain change only
// inside load_router, which holds router_mutex() for its whole run; every reader holds
// router_mutex() too (route does, and is_router_target takes it itself). Lock order: the
// router lock, then the settings lock, then the parser lock, then the data-set handle lock.

#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "cgp/address/email.h"
#include "cgp/settings/file_stamp.h"
#include "lar/mutex.h"

namespace cgp {

// One side of a router entry.
struct router_pattern {
    std::string prefix;  // lower-cased text before the wildcard (the whole text without one)
    std::string suffix;  // lower-cased text after the wildcard; empty without one
    bool wildcard = false;
    bool is_address = false;  // an address pattern (left side in angle brackets), else a domain
};

// One line of the router table.
struct router_entry {
    std::unique_ptr<router_pattern> left;
    std::unique_ptr<router_pattern> right;
};

using router_entry_list = std::vector<std::unique_ptr<router_entry>>;

// Entries whose left side is an address pattern, preceded by the global aliases; file order.
extern router_entry_list router_address_entries;
// Every other entry, in file order.
extern router_entry_list router_domain_entries;
// Lower-cased domain -> the lower-cased users that exact address entries route to in it.
extern std::unordered_map<std::string, std::set<std::string>> router_targets;
// Settings/Router.data as it was at the last load; the stamp of no file before the first.
extern file_stamp router_data_stamp;
// (cgp::default_domain, declared in cgp/address/address.h, is the router's default domain too.)
// The server's own domain name: the right side of an entry that names none. load_router sets
// it before it parses, since a grammar action must not start a parse of its own (reading the
// main settings file would be one).
extern std::string router_server_domain;

// The router lock (recursive). Created on first use.
lar::SimpleMutex& router_mutex();

// Parser actions of the router mode. They run inside load_router.
// A new pattern from text (address pattern when is_address is non-zero); the caller owns it.
router_pattern* new_router_pattern(const char* text, int is_address);
// A new entry owning both patterns; a null right side routes to the server's own domain.
router_entry* new_router_entry(router_pattern* left, router_pattern* right);
// Takes ownership of entry and appends it to the list its left side belongs to; null is
// ignored. Returns 0.
int add_router_entry(router_entry* entry);

// A domain pattern for a pipe target: text without its first and last character, then
// "@pipe". Throws std::out_of_range for a text of fewer than two characters.
router_pattern* new_pipe_pattern(const char* text);

// Destroys every entry and empties the target table. The caller holds router_mutex().
void clear_router();

// True when an exact address entry routes to exactly this (user, domain).
bool is_router_target(const address_pair& address);

}  // namespace cgp
