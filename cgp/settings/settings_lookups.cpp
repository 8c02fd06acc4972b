/*
 * Answers lookups against the resolver's tables, each one under the recursive settings lock. A
 * single lookup finds a domain's inner map and then the user in it. real_account_name chains these
 * lookups in one lock: it strips "+detail" and "mailbox#", maps the domain to its real domain,
 * follows forwarders and then applies aliases. real_account_address holds the router lock around
 * all of this, in keeping with the order router lock, then settings lock.
 */
#include "cgp/settings/settings_lookups.h"

#include "cgp/address/address.h"
#include "cgp/settings/router_table.h"
#include "cgp/settings/settings_tables.h"
#include "lar/output.h"

namespace cgp {

namespace {

// Follows forwarders while the depth stays below this; one more step is taken at it.
constexpr unsigned forwarder_depth_limit = 10;

// Yields a pointer to the mapped value, or null on a miss, so one lookup both tests and fetches.
// The pointer is only good while the lock is held and the table is unchanged.
template <class Table>
auto find_in(Table& table, const std::string& key) -> decltype(&table.begin()->second) {
    const auto found = table.find(key);
    return found == table.end() ? nullptr : &found->second;
}

}  // namespace

bool resolve_alias(address_pair& address) {
    lar::ScopedLock guard(settings_tables_mutex());
    // Two levels: the domain picks an inner map and the user picks the account. A miss at either
    // level leaves address untouched.
    const alias_map* aliases = find_in(alias_table, address.second);
    if (aliases == nullptr) {
        if (settings_verbose) lar::logline() << "Account not found in aliases list";
        return false;
    }
    const std::string* account = find_in(*aliases, address.first);
    if (account == nullptr) {
        if (settings_verbose) lar::logline() << "Domain found, account is not an alias: " << EMail(address);
        return false;
    }
    // Only the user changes; the alias's account stays in the same domain.
    address.first = *account;
    if (settings_verbose) lar::logline() << "Account found: " << EMail(address);
    return true;
}

bool resolve_forwarder(address_pair& address, unsigned depth) {
    lar::ScopedLock guard(settings_tables_mutex());
    const address_map* forwarders = find_in(forwarder_table, address.second);
    if (forwarders == nullptr) {
        if (settings_verbose) lar::logline() << "Account not found in forwarders list";
        return false;
    }
    const address_pair* target = find_in(*forwarders, address.first);
    if (target == nullptr) {
        if (settings_verbose) lar::logline() << "Domain found, account is not an forwarder: " << EMail(address);
        return false;
    }
    address.first = target->first;
    // A target with an empty domain keeps the current one, so (bob, d) forwarded to (ann, "")
    // becomes (ann, d).
    if (!target->second.empty()) address.second = target->second;
    // The inner call takes the recursive lock again, and its result is ignored: a miss there only
    // means the chain ends at the address reached so far. At depth 10 the loop is logged and that
    // address is kept.
    if (depth < forwarder_depth_limit)
        resolve_forwarder(address, depth + 1);
    else
        lar::logline() << "Forwarder loop found, skipping: " << EMail(address);
    if (settings_verbose) lar::logline() << "Account found: " << EMail(address);
    return true;
}

bool is_forwarder(const address_pair& address) {
    lar::ScopedLock guard(settings_tables_mutex());
    const address_map* forwarders = find_in(forwarder_table, address.second);
    return forwarders != nullptr && forwarders->count(address.first) != 0;
}

bool is_group(const address_pair& address) {
    lar::ScopedLock guard(settings_tables_mutex());
    const name_set* groups = find_in(group_table, address.second);
    return groups != nullptr && groups->count(address.first) != 0;
}

bool is_list_address(const address_pair& address) {
    lar::ScopedLock guard(settings_tables_mutex());
    const name_set* lists = find_in(list_table, address.second);
    if (lists == nullptr) return false;
    // A list name may hold "-" itself ("sales-team"), and its addresses add suffixes to it
    // ("sales-team-subscribe"): the whole name first, then each cut at a "-" from the right.
    std::string name = address.first;
    // With lists {"sales-team"}, "sales-team-subscribe" is tried whole, then cut to "sales-team",
    // which is found; "sales" fails at once, since it holds no "-".
    while (lists->count(name) == 0) {
        const std::string::size_type dash = name.rfind('-');
        if (dash == std::string::npos) return false;
        name.resize(dash);
    }
    return true;
}

bool is_known_domain(const std::string& domain) {
    lar::ScopedLock guard(settings_tables_mutex());
    return all_domains.count(domain) != 0;
}

void get_shared_domains(std::set<std::string>& domains) {
    lar::ScopedLock guard(settings_tables_mutex());
    // The set is copied under the lock, so the caller keeps a snapshot that a later rescan does
    // not change.
    domains = shared_domains;
}

void get_all_domains(std::set<std::string>& domains) {
    lar::ScopedLock guard(settings_tables_mutex());
    domains = all_domains;
}

// Changes its argument in place and returns it, so the call can be used inside an expression.
std::string& real_domain(std::string& domain) {
    lar::ScopedLock guard(settings_tables_mutex());
    if (settings_verbose) lar::logline() << "Searching real domain name for " << domain;
    // The empty text becomes the server's own domain without a look at the table.
    if (domain.empty()) {
        domain = domain_name();
        if (settings_verbose) lar::logline() << "Empty string, defaulting to " << domain;
        return domain;
    }
    // A domain absent from the table is taken as already real and is returned unchanged.
    const std::string* real = find_in(real_domain_table, domain);
    if (real == nullptr) {
        if (settings_verbose) lar::logline() << "Domain not found";
        return domain;
    }
    if (settings_verbose) lar::logline() << "Domain found: " << *real;
    domain = *real;
    return domain;
}

void ip_to_domain(std::string& text) {
    lar::ScopedLock guard(settings_tables_mutex());
    if (settings_verbose) lar::logline() << "Trying to match IP " << text << " with a domain name";
    const std::string* domain = find_in(ip_domain_table, text);
    // domain.settings may store the address of a literal without its square brackets.
    if (domain == nullptr && text.size() > 2 && text.front() == '[' && text.back() == ']')
        domain = find_in(ip_domain_table, text.substr(1, text.size() - 2));
    if (domain != nullptr) {
        text = *domain;
        return;
    }
    // A miss is logged even when verbose output is off. The text then becomes the fallback domain,
    // so on return it never still holds the literal.
    lar::logline() << "No explicitely defined entry found, fallback to " << ip_fallback_domain;
    text = ip_fallback_domain;
}

address_pair& real_account_name(address_pair& address) {
    // One lock for the whole answer, so that it never mixes tables from before and after a
    // rescan.
    lar::ScopedLock guard(settings_tables_mutex());
    if (settings_verbose) lar::logline() << "Searching real account name for " << EMail(address);
    std::string& user = address.first;
    // Cut at the first "+": "ann+news" becomes "ann".
    if (const auto plus = user.find('+'); plus != std::string::npos) {
        if (settings_verbose) lar::logline() << "Removing account detail information (account+detail)";
        user.resize(plus);
    }
    // Keep what follows the first "#". This runs after the "+" cut, so "box#ann+x" gives "ann".
    if (const auto hash = user.find('#'); hash != std::string::npos) {
        if (settings_verbose) lar::logline() << "Removing direct mailbox information (mailbox#account)";
        user.erase(0, hash + 1);
    }
    // The domain is mapped first, so forwarders and aliases are looked up under the real domain.
    // Forwarders come before aliases, so an alias applies to the forwarding target.
    real_domain(address.second);
    resolve_forwarder(address, 0);
    resolve_alias(address);
    return address;
}

std::string real_account_address(const std::string& text) {
    // split_address reads the router's default domain: router lock first, then settings.
    lar::ScopedLock router_guard(router_mutex());
    address_pair address = split_address(text);
    real_account_name(address);
    return address.first + "@" + address.second;
}

}  // namespace cgp
