#pragma once

// The router table written out as text, one entry per string, so that tests compare whole
// tables: "<...>" marks an address pattern, "*" the wildcard between prefix and suffix.

#include <string>
#include <vector>

#include "cgp/settings/router_table.h"

namespace settings_test {

inline std::string describe(const cgp::router_pattern& pattern) {
    std::string text = pattern.prefix;
    if (pattern.wildcard) text += "*" + pattern.suffix;
    return pattern.is_address ? "<" + text + ">" : text;
}

inline std::vector<std::string> describe(const cgp::router_entry_list& list) {
    lar::ScopedLock guard(cgp::router_mutex());
    std::vector<std::string> lines;
    for (const auto& entry : list) lines.push_back(describe(*entry->left) + " = " + describe(*entry->right));
    return lines;
}

}  // namespace settings_test
