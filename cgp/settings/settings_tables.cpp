/*
 * Defines the shared settings tables, their lock, and the helpers that turn a dictionary data set
 * into a lower-cased name set or forwarder map. Both helpers clear their target and refill it
 * through refill_from_dictionary, which walks the keys in byte order. A key with a value is
 * inserted, and a key with an empty value erases its lower-cased form.
 */
#include "cgp/settings/settings_tables.h"

#include "cgp/address/address.h"
#include "cgp/settings/entries_in_key_order.h"
#include "lar/text.h"

namespace cgp {

namespace {
// The initial bucket count given to each hash table; a capacity hint, not a limit.
constexpr std::size_t table_buckets = 193;

// A null handle, or a value with no text, no elements and no entries, counts as empty.
bool is_empty_value(const DataSet& value) {
    const data_set* record = value.get();
    return record == nullptr || (record->text.empty() && record->elements.empty() && record->entries.empty());
}

bool is_none(const DataSet& value) { return value.get() == nullptr || value->type_id == type_none; }

// Applies insert to every entry of the dictionary with a non-empty value and erase to the
// lower-cased key of every other one, in byte order of the keys: keys that differ only in
// case then meet in the same order on every run.
template <class Insert, class Erase>
void refill_from_dictionary(const DataSet& value, Insert insert, Erase erase) {
    // The target was just cleared, so an erase only undoes a key met earlier in this walk. For
    // example, "Bob" = x sorts before "bob" = empty: "bob" is inserted first, then removed.
    for (const dictionary_entry* item : entries_in_key_order(*value)) {
        const auto& [key, entry] = *item;
        if (is_empty_value(entry))
            erase(lar::to_lower(key));
        else
            insert(key, entry->text);
    }
}
}  // namespace

std::unordered_map<std::string, std::string> domain_directory_table(table_buckets);
name_set local_domains;
name_set shared_domains;
name_set aliased_domains;
name_set all_domains;
domain_alias_map domain_alias_table(table_buckets);
std::unordered_map<std::string, std::string> real_domain_table(table_buckets);
std::unordered_map<std::string, alias_map> alias_table(table_buckets);
std::unordered_map<std::string, address_map> forwarder_table(table_buckets);
std::unordered_map<std::string, name_set> group_table(table_buckets);
std::unordered_map<std::string, name_set> list_table(table_buckets);
std::unordered_map<std::string, std::string> ip_domain_table(table_buckets);
std::unordered_map<std::string, file_stamp> domain_alias_file_stamps(table_buckets);
std::unordered_map<std::string, file_stamp> alias_file_stamps(table_buckets);
std::string ip_fallback_domain;
bool settings_verbose = false;

lar::SimpleMutex& settings_tables_mutex() {
    // A function-local static, constructed once on the first call, even when several threads call
    // it at once.
    static lar::SimpleMutex mutex;
    return mutex;
}

void key_set_insert(name_set& set, const std::string& key, const std::string& /*value*/) { set.insert(key); }

void address_map_insert(address_map& map, const std::string& key, const std::string& value) {
    // try_emplace keeps the first key that lower-cases to a given name.
    map.try_emplace(key, split_address(value));
}

void to_lower_key_set(const DataSet& value, name_set& set) {
    // A none value keeps the previous contents of the set.
    if (is_none(value)) return;
    set.clear();
    refill_from_dictionary(
        value,
        [&](const std::string& key, const std::string& text) { key_set_insert(set, lar::to_lower(key), text); },
        [&](const std::string& key) { set.erase(key); });
}

void to_lower_address_map(const DataSet& value, address_map& map) {
    if (is_none(value)) return;
    map.clear();
    refill_from_dictionary(
        value,
        [&](const std::string& key, const std::string& text) {
            // The forwarder name and its target are both lower-cased before the target is split.
            address_map_insert(map, lar::to_lower(key), lar::to_lower(text));
        },
        [&](const std::string& key) { map.erase(key); });
}

void get_domain_aliases(domain_alias_map& data) {
    lar::ScopedLock guard(settings_tables_mutex());
    // The whole table is copied while the lock is held.
    data = domain_alias_table;
}

}  // namespace cgp
