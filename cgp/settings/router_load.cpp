#include "cgp/settings/router_load.h"

#include <utility>

#include "cgp/address/address.h"
#include "cgp/data/data_set.h"
#include "cgp/parser/parser.h"
#include "cgp/settings/entries_in_key_order.h"
#include "cgp/settings/router_table.h"
#include "lar/files.h"
#include "lar/text.h"

namespace cgp {

namespace {

constexpr const char* router_data_path = "Settings/Router.data";
constexpr const char* router_settings_path = "Settings/Router.settings";

void choose_default_domain(const DataSet& settings) {
    default_domain = domain_name();
    const data_set* qualifier = entry_record(settings, "DomainQualifier");
    const data_set* extend = entry_record(settings, "ExtendNonQualifiedDomains");
    if (qualifier != nullptr && extend != nullptr && lar::to_lower(extend->text) == "yes")
        default_domain = qualifier->text;
}

// Each global alias matches its user name in every domain: "name@" with a wildcard. Of
// aliases naming the same user, the one whose key comes first in byte order matches, on
// every run.
void add_global_aliases(const DataSet& settings) {
    const data_set* aliases = entry_record(settings, "GlobalAliases");
    if (aliases == nullptr || aliases->type_id != type_dictionary) return;
    for (const dictionary_entry* item : entries_in_key_order(*aliases)) {
        const auto& [name, value] = *item;
        auto entry = std::make_unique<router_entry>();
        entry->left = std::make_unique<router_pattern>();
        entry->left->prefix = split_address(name).first + "@";
        entry->left->wildcard = true;
        entry->right = std::make_unique<router_pattern>();
        const address_pair target = split_address(value.get() != nullptr ? value->text : std::string());
        entry->right->prefix = target.first + "@" + target.second;
        router_address_entries.push_back(std::move(entry));
    }
}

// The table in force, set aside while a new one is read: put back when the reading fails
// (or throws), dropped once the new table is complete.
class TableInForce {
public:
    TableInForce()
        : address_entries(std::move(router_address_entries)),
          domain_entries(std::move(router_domain_entries)),
          targets(std::move(router_targets)),
          domain(default_domain) {
        clear_router();
    }
    TableInForce(const TableInForce&) = delete;
    TableInForce& operator=(const TableInForce&) = delete;
    ~TableInForce() {
        if (replaced) return;
        router_address_entries = std::move(address_entries);
        router_domain_entries = std::move(domain_entries);
        router_targets = std::move(targets);
        default_domain = std::move(domain);
    }
    void replace() { replaced = true; }

private:
    router_entry_list address_entries;
    router_entry_list domain_entries;
    std::unordered_map<std::string, std::set<std::string>> targets;
    std::string domain;
    bool replaced = false;
};

void rebuild_targets() {
    for (const auto& entry : router_address_entries) {
        if (entry->left->wildcard) continue;
        const address_pair target = split_address(lar::to_lower(entry->right->prefix));
        router_targets[target.second].insert(target.first);
    }
}

}  // namespace

bool load_router() {
    lar::ScopedLock guard(router_mutex());
    if (!lar::file_exists(router_data_path)) return false;
    const file_stamp stamp = stamp_of(router_data_path);
    if (stamp == router_data_stamp) return false;
    // When either file cannot be used, the table in place stays and the next call tries
    // again, rather than routing without the table (or with part of it) until Router.data
    // happens to change.
    const DataSet settings = DataSet::from_file(router_settings_path);
    if (settings.get() == nullptr || settings->type_id == type_none) return false;

    TableInForce previous;
    router_server_domain = domain_name();
    choose_default_domain(settings);
    add_global_aliases(settings);
    // A file that cannot be opened, or a syntax error (the parser reports its line).
    if (!cgparser_parse_file(router_data_path, cgparser_mode_router)) return false;
    rebuild_targets();
    previous.replace();
    router_data_stamp = stamp;
    return true;
}

}  // namespace cgp
