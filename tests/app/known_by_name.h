#pragma once

// The replies and cache rows that are right for a request of steady traffic at a primary that
// knows the addresses whose local part begins with "alice" (and no other), as the tests of one
// primary serving many domains make it up.

#include <string>

#include "app_fixture.h"
#include "steady_traffic.h"

namespace apptest {

inline bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }
inline bool is_known(const SteadyTraffic::request& r) { return starts_with(r.user, "alice"); }

// Routed to the primary at 127.0.0.1:port: the verdict of a known address, or an address taken
// unchecked.
inline std::string routed(const SteadyTraffic::request& r, unsigned port) {
    return std::to_string(r.seq) + " ROUTED " + route(r.user, r.domain, port);
}
// The primary's verdict.
inline std::string verdict(const SteadyTraffic::request& r, unsigned port) {
    return is_known(r) ? routed(r, port) : std::to_string(r.seq) + " ERROR Username not found";
}
// The cache row of the verdict, with the lifetimes the program has by default.
inline std::string cache_row(const SteadyTraffic::request& r) {
    return r.address() + (is_known(r) ? "|0|168" : "|1|24");
}

}  // namespace apptest
