/*
 * Finds the mail server's domains on disk and fills the shared settings tables from each domain's
 * settings files. scan_domains takes the router lock and then the settings lock. It clears the
 * domain sets and the directory map, registers the server's own domain, and has scan_directory add
 * the domain directories of Domains, SharedDomains and the optional shared base.
 * load_domain_settings then reads each domain's alias domains, account aliases, IP addresses,
 * forwarders, groups and lists. The two alias files are reread only when their file stamp differs
 * from the one recorded for the domain. set_domain_aliases merges alias-domain data given by a
 * caller and rebuilds the derived real_domain_table and all_domains.
 */
#include "cgp/address/address.h"
#include "cgp/settings/entries_in_key_order.h"
#include "cgp/settings/router_table.h"
#include "cgp/settings/settings_lookups.h"
#include "cgp/settings/settings_tables.h"
#include "lar/directory.h"
#include "lar/files.h"
#include "lar/output.h"
#include "lar/text.h"

namespace cgp {

namespace {

// The server's own domain keeps its data in this directory, relative to the base directory.
constexpr const char* local_domain_directory = "Accounts";
constexpr const char* domains_directory = "Domains";
constexpr const char* shared_domains_directory = "SharedDomains";
constexpr const char* list_ending = ".list";
// The IPMode value that makes a domain the one answering IP literals that have no entry of their
// own.
constexpr const char* all_available = "All Available";
// The addresses every mailing list answers besides its own name.
constexpr const char* list_suffixes[] = {"-on",    "-off",  "-subscribe", "-unsubscribe", "-feed",    "-digest",
                                         "-index", "-null", "-confirm",   "-admin",       "-request", "-report"};

// The newest domainAliases.data time recorded for any domain. Guarded by the settings lock.
std::time_t newest_domain_alias_time = 0;

// A null handle and a none-typed value both mean "no data", and callers then leave their tables as
// they are.
bool is_none(const DataSet& value) { return value.get() == nullptr || value->type_id == type_none; }

// Adds the lower-case-named directories under parent to domains (names with capitals are no
// domains), mapping each to its path unless already mapped.
void scan_directory(const std::string& parent, const std::string& path_prefix, name_set& domains,
                    const char* what) {
    lar::Directory listing(parent);
    while (listing.next()) {
        const std::string name = listing.name();
        const std::string path = path_prefix + name;
        // A name with any capital letter, such as "Mail.com", differs from its lower-cased form
        // and is skipped, as is any entry that is not a directory.
        if (!lar::is_directory(path) || name != lar::to_lower(name)) continue;
        domains.insert(name);
        if (settings_verbose) lar::logline() << "Found " << what << " domain " << name << " at " << path;
        // try_emplace keeps the first directory found. The own domain is mapped first, then
        // Domains, SharedDomains and the shared base, so a name found in two places keeps the
        // earlier path. It still joins the set of each place it was found in.
        domain_directory_table.try_emplace(name, path);
    }
}

// Maps each domain to itself and each of its alias domains to it. If two domains list the same
// alias, the one the hash map visits last wins.
void rebuild_real_domains() {
    real_domain_table.clear();
    for (const auto& [domain, aliases] : domain_alias_table) {
        real_domain_table[domain] = domain;
        for (const std::string& alias : aliases) real_domain_table[alias] = domain;
    }
}

// Recomputed from scratch, so it must be called again after any of the three sets changes.
void rebuild_all_domains() {
    all_domains = local_domains;
    all_domains.insert(shared_domains.begin(), shared_domains.end());
    all_domains.insert(aliased_domains.begin(), aliased_domains.end());
}

void load_alias_domains(const std::string& domain, const std::string& directory) {
    const std::string path = directory + "/Settings/domainAliases.data";
    if (settings_verbose) lar::logline() << "Searching Aliases for domain " << domain << " in file " << path;
    const file_stamp stamp = stamp_of(path);
    // operator[] creates an empty stamp and an empty alias set the first time a domain is seen, so
    // every loaded domain gets entries in both tables.
    file_stamp& recorded = domain_alias_file_stamps[domain];
    name_set& aliases = domain_alias_table[domain];
    // A file that has disappeared drops its aliases once; a file that never existed changes
    // nothing.
    if (!stamp.exists()) {
        if (settings_verbose) lar::logline() << "No alias for domain " << domain;
        if (recorded.exists()) {
            recorded = file_stamp{};
            aliases.clear();
        }
    } else if (stamp != recorded) {
        // The stamp is recorded before the parse. If the file cannot be parsed, the old aliases
        // stay and that file is not read again until its stamp changes.
        recorded = stamp;
        const DataSet loaded = DataSet::from_file(path);
        if (!is_none(loaded)) {
            aliases.clear();
            for (const DataSet& element : loaded->elements) {
                // A null element yields an empty alias, which is still inserted.
                const std::string alias = lar::to_lower(element.get() != nullptr ? element->text : std::string());
                aliases.insert(alias);
                if (settings_verbose) lar::logline() << "Found alias " << alias << " for domain " << domain;
            }
        }
    } else if (settings_verbose) {
        lar::logline() << "Domain alias data already up-to-date";
    }
    // Updated on every call, whether or not the file was reread, and it only ever grows.
    if (recorded.seconds > newest_domain_alias_time) newest_domain_alias_time = recorded.seconds;
}

void load_account_aliases(const std::string& domain, const std::string& directory) {
    const std::string path = directory + "/Settings/aliases.data";
    const file_stamp stamp = stamp_of(path);
    file_stamp& recorded = alias_file_stamps[domain];
    alias_map& aliases = alias_table[domain];
    if (!stamp.exists()) {
        if (recorded.exists()) {
            recorded = file_stamp{};
            aliases.clear();
        }
        return;
    }
    // With an unchanged file the previous map is kept, including the list aliases that load_lists
    // added to it earlier.
    if (stamp == recorded) return;
    recorded = stamp;
    const DataSet loaded = DataSet::from_file(path);
    if (is_none(loaded)) return;
    aliases.clear();
    // An alias claimed by several accounts belongs to the one whose key comes first in byte
    // order, the same one on every run.
    for (const dictionary_entry* entry : entries_in_key_order(*loaded)) {
        const auto& [key, names] = *entry;
        const std::string account = lar::to_lower(key);
        // An account whose value is null contributes no aliases.
        if (names.get() == nullptr) continue;
        for (const DataSet& name : names->elements) {
            const std::string alias = lar::to_lower(name.get() != nullptr ? name->text : std::string());
            if (!alias.empty()) aliases.try_emplace(alias, account);
        }
    }
}

// domain.settings is read on every call, without a stamp check. An address claimed by several
// domains stays with whichever domain is loaded first.
void load_ip_addresses(const std::string& domain, const std::string& directory) {
    if (settings_verbose) lar::logline() << "Checking valid IPs for domain " << domain;
    const DataSet settings = DataSet::from_file(directory + "/Settings/domain.settings");
    if (is_none(settings)) return;
    if (const data_set* addresses = entry_record(settings, "IPAddresses")) {
        for (const DataSet& address : addresses->elements) {
            const std::string text = address.get() != nullptr ? address->text : std::string();
            if (settings_verbose) lar::logline() << "Found IP: " << text;
            ip_domain_table.try_emplace(text, domain);
        }
    }
    const data_set* mode = entry_record(settings, "IPMode");
    // The last domain loaded with IPMode "All Available" becomes the fallback. Otherwise the
    // fallback keeps the server's own domain, which load_domain_settings sets beforehand.
    if (mode != nullptr && mode->text == all_available) ip_fallback_domain = domain;
}

void load_lists(const std::string& domain, const std::string& directory) {
    lar::Directory listing(directory + "/LISTS");
    while (listing.next()) {
        const std::string entry = listing.name();
        if (!lar::ends_with(entry, list_ending)) continue;
        // For example, "Staff.list" gives the list "staff".
        const std::string list = lar::to_lower(
            entry.substr(0, entry.size() - std::char_traits<char>::length(list_ending)));
        list_table[domain].insert(list);
        alias_map& aliases = alias_table[domain];
        // Each list answers twelve extra names, such as "staff-on" or "staff-digest", all mapped
        // to "staff". try_emplace leaves in place an account alias of the same name, because
        // account aliases are loaded first.
        for (const char* suffix : list_suffixes) aliases.try_emplace(list + suffix, list);
    }
}

}  // namespace

std::time_t latest_domain_alias_time() {
    // The value is written under the settings lock during a scan, so it is read under that lock
    // too.
    lar::ScopedLock guard(settings_tables_mutex());
    return newest_domain_alias_time;
}

void load_domain_settings() {
    // Reset before the loop so that a fallback from an earlier scan does not survive when no
    // domain now asks for it.
    ip_fallback_domain = domain_name();
    // Forwarders, groups and lists are rebuilt from nothing on every call, while the two alias
    // tables persist and follow their file stamps.
    forwarder_table.clear();
    group_table.clear();
    list_table.clear();
    for (const auto& [domain, directory] : domain_directory_table) {
        load_alias_domains(domain, directory);
        load_account_aliases(domain, directory);
        load_ip_addresses(domain, directory);
        // operator[] creates an empty map even when the file is missing, because
        // to_lower_address_map leaves it untouched for a none value.
        to_lower_address_map(DataSet::from_file(directory + "/Settings/forwarders.data"), forwarder_table[domain]);
        to_lower_key_set(DataSet::from_file(directory + "/Settings/groups.data"), group_table[domain]);
        load_lists(domain, directory);
    }
    // Runs after the loop so that the alias domains of every domain are in place.
    rebuild_real_domains();
}

void scan_domains(const std::string& shared_base) {
    // This lock order (router, then settings) is the one every other user of both locks must
    // follow.
    lar::ScopedLock router_guard(router_mutex());
    lar::ScopedLock guard(settings_tables_mutex());
    shared_domains.clear();
    local_domains.clear();
    domain_directory_table.clear();
    // Cleared here because load_ip_addresses only adds entries with try_emplace.
    // domain_alias_table, alias_table and aliased_domains are not cleared.
    ip_domain_table.clear();
    const std::string& own = domain_name();
    // With an empty own domain, the Accounts directory is not registered as any domain.
    if (!own.empty()) {
        local_domains.insert(own);
        domain_directory_table[own] = local_domain_directory;
        if (settings_verbose) lar::logline() << "Found local domain " << own << " at " << local_domain_directory;
    }
    scan_directory(domains_directory, std::string(domains_directory) + "/", local_domains, "local");
    scan_directory(shared_domains_directory, std::string(shared_domains_directory) + "/", shared_domains, "shared");
    if (!shared_base.empty()) {
        if (settings_verbose) lar::logline() << "Searching in Shared Base " << shared_base;
        scan_directory(shared_base, shared_base + "/", shared_domains, "shared");
    }
    // A directory named "settings" found in any of the scanned places is taken out of both sets
    // and out of the directory map.
    for (name_set* domains : {&shared_domains, &local_domains}) domains->erase("settings");
    domain_directory_table.erase("settings");
    // aliased_domains is never cleared by a scan, so domains given to set_domain_aliases stay in
    // all_domains.
    rebuild_all_domains();
    load_domain_settings();
}

bool set_domain_aliases(const domain_alias_map& data) {
    // Empty input returns false without taking the lock.
    if (data.empty()) return false;
    lar::ScopedLock guard(settings_tables_mutex());
    bool changed = false;
    for (const auto& [domain, aliases] : data) {
        // A domain counts as changed when it is new or its alias set differs. It joins
        // aliased_domains either way. Giving {"a.com": {"b.com"}} twice returns true and then
        // false.
        auto [entry, inserted] = domain_alias_table.try_emplace(domain, aliases);
        if (!inserted && entry->second != aliases) {
            entry->second = aliases;
            inserted = true;
        }
        changed = changed || inserted;
        aliased_domains.insert(domain);
    }
    if (changed) {
        rebuild_real_domains();
        rebuild_all_domains();
    }
    return changed;
}

}  // namespace cgp
