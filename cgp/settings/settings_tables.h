#pragma once

// The resolver's knowledge of the mail server's domains, read from its settings files in the
// base directory (the working directory): which domains exist and where their data lie,
// their alias domains, account aliases, forwarders, groups and mailing lists, and which
// domain an IP address belongs to. Empty until the embedding program calls scan_domains;
// changed only by scan_domains and set_domain_aliases.
//
// Locking: every table and single value here is guarded by settings_tables_mutex(). Whatever
// reads or writes them holds it (the lookups of cgp/settings/settings_lookups.h take it
// themselves). Lock order: the router lock, then the settings lock, then the parser lock,
// then the data-set handle lock.

#include <ctime>
#include <set>
#include <string>
#include <unordered_map>

#include "cgp/address/email.h"
#include "cgp/data/data_set.h"
#include "cgp/settings/file_stamp.h"
#include "lar/mutex.h"

namespace cgp {

using name_set = std::set<std::string>;
using domain_alias_map = std::unordered_map<std::string, name_set>;
using alias_map = std::unordered_map<std::string, std::string>;     // alias -> account
using address_map = std::unordered_map<std::string, address_pair>;  // forwarder -> target

// Domain -> its directory, relative to the base directory.
extern std::unordered_map<std::string, std::string> domain_directory_table;
extern name_set local_domains;    // the server's own domain and Domains/*
extern name_set shared_domains;   // SharedDomains/* and the shared base
extern name_set aliased_domains;  // domains given to set_domain_aliases
extern name_set all_domains;      // the union of the three sets above
// Domain -> its alias domains.
extern domain_alias_map domain_alias_table;
// Domain or alias domain -> the domain.
extern std::unordered_map<std::string, std::string> real_domain_table;
// Domain -> alias name -> account name.
extern std::unordered_map<std::string, alias_map> alias_table;
// Domain -> forwarder name -> target address.
extern std::unordered_map<std::string, address_map> forwarder_table;
// Domain -> group names.
extern std::unordered_map<std::string, name_set> group_table;
// Domain -> mailing-list names.
extern std::unordered_map<std::string, name_set> list_table;
// IP address text as stored in domain.settings -> domain.
extern std::unordered_map<std::string, std::string> ip_domain_table;
// Domain -> its domainAliases.data / aliases.data as it was at the last load (the stamp of no
// file when it had none).
extern std::unordered_map<std::string, file_stamp> domain_alias_file_stamps;
extern std::unordered_map<std::string, file_stamp> alias_file_stamps;
// The domain of an IP address literal that has no entry.
extern std::string ip_fallback_domain;

// Trace lines of the scan and of the lookups; set only by the embedding program, before it
// starts threads.
extern bool settings_verbose;

// The settings lock (recursive). Created on first use.
lar::SimpleMutex& settings_tables_mutex();

// Rebuilds the tables from the base directory; shared_base, when not empty, is one more
// directory of shared domains. Takes the router lock, then the settings lock, for its whole
// run (the forwarder targets are split with the router's default domain).
void scan_domains(const std::string& shared_base);

// Reads every known domain's settings files into the tables. The caller holds the settings
// lock (scan_domains does).
void load_domain_settings();

// Refill set or map from the dictionary of value (a none value changes nothing): a key with
// a non-empty value is added lower-cased (a map keeps the first of keys equal once
// lower-cased), a key with an empty value is removed. Keys are taken in byte order as
// written, so that of keys equal once lower-cased the same one wins on every run. The caller
// holds the settings lock.
void to_lower_key_set(const DataSet& value, name_set& set);
void to_lower_address_map(const DataSet& value, address_map& map);
void key_set_insert(name_set& set, const std::string& key, const std::string& value);
void address_map_insert(address_map& map, const std::string& key, const std::string& value);

// A copy of domain_alias_table, taken under the settings lock.
void get_domain_aliases(domain_alias_map& data);
// Merges alias-domain data into the tables; true when anything changed.
bool set_domain_aliases(const domain_alias_map& data);

}  // namespace cgp
