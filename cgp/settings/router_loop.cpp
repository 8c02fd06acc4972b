/*
 * Runs the router passes over an address. route takes the router lock, resets the pass count and
 * maps a bracketed address literal to a domain; route_loop then calls one_pass until it reports
 * done or the pass limit is passed. Each pass first undoes "blacklisted" markers, then tries the
 * address entries in list order and, only when none of them matches, the domain entries; the first
 * match rewrites the address. A ".here" left on the final domain is dropped.
 */
#include "cgp/settings/router_loop.h"

#include <cctype>

#include "cgp/address/address.h"
#include "cgp/settings/settings_lookups.h"
#include "lar/output.h"
#include "lar/text.h"

namespace cgp {

unsigned router_depth = 0;
bool router_verbose = false;

namespace {

// Cast to unsigned char first: std::tolower on a negative char (bytes above 127) is undefined.
bool same_nocase(char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
}

bool starts_with_nocase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (!same_nocase(text[i], prefix[i])) return false;
    return true;
}

// The new text for an exact left side. A wildcard on the right of an exact entry makes no
// sense to the server; it is used as written, star included, after saying so.
std::string exact_replacement(const router_entry& entry) {
    const router_pattern& right = *entry.right;
    if (!right.wildcard) return right.prefix;
    lar::logline() << "Invalid router entry (<" << entry.left->prefix << "> = " << right.prefix << "*"
                   << right.suffix << "), check the Router webadmin page of CGPro";
    return right.prefix + "*" + right.suffix;
}

// Domains that take mail off the server: routing ends there.
bool leaves_server(const std::string& domain) {
    if (domain.find('@') != std::string::npos) return true;
    // Compared at the very end (skip 0), so "mail.smtp" ends with ".smtp" but a bare "smtp"
    // without the dot does not.
    for (const char* relay : {".smtp", ".local", ".pipe"})
        if (ends_with_nocase(domain, relay, 0)) return true;
    return false;
}

enum class pass_result { done, again };
enum class address_match { none, done, again };

// Global aliases come first in the list; the first entry that matches wins, and the pass ends only
// when the new domain leaves the server.
address_match try_address_entries(address_pair& address) {
    // Wildcard entries match this whole user@domain text; exact entries compare it byte for byte
    // with their lower-cased pattern, so only a lower-case address matches them.
    const std::string full = address.first + "@" + address.second;
    for (const auto& entry : router_address_entries) {
        if (router_verbose)
            lar::logline() << "Testing address entry " << entry->left->prefix << entry->left->suffix;
        if (entry->left->wildcard) {
            std::string text = full;
            // A miss leaves address as it was, since only the copy in text would have changed, so
            // the next entry sees the original.
            if (!apply_router_entry(text, entry->left.get(), entry->right.get())) continue;
            address = split_address(text);
        } else {
            if (entry->left->prefix != full) continue;
            address = split_address(exact_replacement(*entry));
        }
        if (router_verbose) lar::logline() << "Matched. Replacing by " << EMail(address);
        return leaves_server(address.second) ? address_match::done : address_match::again;
    }
    return address_match::none;
}

// Only the domain part is matched and rewritten; the user stays as it is.
bool try_domain_entries(address_pair& address) {
    std::string domain = address.second;
    for (const auto& entry : router_domain_entries) {
        if (router_verbose) lar::logline() << "Testing domain entry " << entry->left->prefix << entry->left->suffix;
        if (entry->left->wildcard) {
            // On a miss domain is untouched, so later entries still see the original domain.
            if (!apply_router_entry(domain, entry->left.get(), entry->right.get())) continue;
        } else {
            if (entry->left->prefix != domain) continue;
            domain = exact_replacement(*entry);
        }
        address.second = domain;
        if (router_verbose) lar::logline() << "Matched. Replacing by " << address.second;
        return true;
    }
    return false;
}

// One pass; answers whether another pass is due.
pass_result one_pass(address_pair& address) {
    // Both parts are empty: there is nothing to route, so the tables are not consulted.
    if (address.first.empty() && address.second.empty()) {
        if (router_verbose) lar::logline() << "Router: Empty address";
        return pass_result::done;
    }
    if (router_verbose) {
        lar::logline() << "Entering Router Loop " << router_depth;
        lar::logline() << "Trying to route " << EMail(address);
    }
    // The user part holds the real address: it is split into a new user and domain and routed
    // again.
    if (address.second == "blacklisted") {
        address = split_address(address.first);
        return pass_result::again;
    }
    // The text before the "@blacklisted" marker becomes the domain, and the address goes round
    // again.
    if (lar::ends_with(address.second, "@blacklisted")) {
        address.second = split_address(address.second).first;
        return pass_result::again;
    }
    // A match among the address entries ends this pass here, so the domain entries are tried only
    // when no address entry matched.
    switch (try_address_entries(address)) {
        case address_match::done:
            return pass_result::done;
        case address_match::again:
            return pass_result::again;
        case address_match::none:
            break;
    }
    // A domain entry's result is routed again whatever it names.
    return try_domain_entries(address) ? pass_result::again : pass_result::done;
}

}  // namespace

bool ends_with_nocase(const std::string& text, const std::string& suffix, std::size_t skip) {
    // This check keeps the unsigned subtraction below from wrapping. Example: "a.SMTP.x", suffix
    // ".smtp", skip 2 gives start = 8 - 2 - 5 = 1, so ".SMTP" is compared, and it matches.
    if (text.size() < suffix.size() + skip) return false;
    const std::size_t start = text.size() - skip - suffix.size();
    for (std::size_t i = 0; i < suffix.size(); ++i)
        if (!same_nocase(text[start + i], suffix[i])) return false;
    return true;
}

bool apply_router_entry(std::string& text, const router_pattern* left, const router_pattern* right) {
    // The prefix is matched without regard to case and the suffix exactly. The length check keeps
    // the two from overlapping, so the length of the starred part below never goes negative.
    if (text.size() < left->prefix.size() + left->suffix.size()) return false;
    if (!starts_with_nocase(text, left->prefix)) return false;
    if (!lar::ends_with(text, left->suffix)) return false;
    if (right->wildcard) {
        const std::string part = text.substr(left->prefix.size(),
                                             text.size() - left->prefix.size() - left->suffix.size());
        text = right->prefix + part + right->suffix;
    } else {
        text = right->prefix;
    }
    return true;
}

void route_loop(address_pair& address) {
    for (;;) {
        // The count goes up before each pass, so the first pass runs at depth 1 and at most
        // router_pass_limit passes run; the next attempt logs and stops with the address as it
        // stands.
        if (++router_depth > router_pass_limit) {
            lar::logline() << "Internal loop into filter's router. If there's no internal loop into Communigate "
                              "Pro router, please contact Larkwey.";
            return;
        }
        if (one_pass(address) == pass_result::done) return;
    }
}

address_pair route(const address_pair& address) {
    lar::ScopedLock guard(router_mutex());
    // Reset for each routing, so the limit counts only this address's passes.
    router_depth = 0;
    address_pair result = address;
    // A domain starting with "[" is taken as an address literal and replaced by its domain before
    // any pass.
    if (!result.second.empty() && result.second.front() == '[') ip_to_domain(result.second);
    route_loop(result);
    // A final domain ending in ".here" loses those five characters, so "example.com.here" becomes
    // "example.com".
    if (lar::ends_with(result.second, ".here")) result.second.resize(result.second.size() - 5);
    return result;
}

}  // namespace cgp
