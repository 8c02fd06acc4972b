#pragma once

// The router loop: rewrites an address by the router table (cgp/settings/router_table.h) the way
// the mail server's Router does, pass after pass, until no entry applies, the address leaves
// the server (a relay or local-delivery domain) or the pass limit is reached.

#include <cstddef>
#include <string>

#include "cgp/address/email.h"
#include "cgp/settings/router_table.h"

namespace cgp {

// At most this many passes per routing.
inline constexpr unsigned router_pass_limit = 20;

// Passes run by the current or last routing; reset by route. Guarded by router_mutex().
extern unsigned router_depth;
// Trace lines of every pass; set only by the embedding program, before it starts threads.
extern bool router_verbose;

// The routed address. Holds router_mutex() for the whole routing; an address literal in
// square brackets is first mapped to its domain through the resolver's IP table, which takes
// the settings lock inside the router lock.
address_pair route(const address_pair& address);

// Runs the passes on address in place. The caller holds router_mutex().
void route_loop(address_pair& address);

// Matches a wildcard left pattern against text; on a match text becomes the right side
// (with the part the star stood for when the right side has a wildcard too).
bool apply_router_entry(std::string& text, const router_pattern* left, const router_pattern* right);

// True when suffix equals, without regard to ASCII case, the characters of text that end skip
// characters before its end.
bool ends_with_nocase(const std::string& text, const std::string& suffix, std::size_t skip);

}  // namespace cgp
