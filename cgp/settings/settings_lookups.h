#pragma once

// Questions the embedding program asks the resolver (cgp/settings/settings_tables.h): the real
// account behind an address, the real domain behind an alias domain, the domain of an IP
// address literal, whether a name is a forwarder, group or mailing list, where an account's
// data and a mailbox lie, and how many accounts the server holds.
//
// Names are compared exactly; the tables hold lower-cased names, so callers pass names as
// split_address makes them. Every function that reads the tables takes the settings lock
// itself (it is recursive, so a caller may already hold it); find_account_path reads only
// the directory it is given and takes none. None throws for a missing entry.

#include <ctime>
#include <set>
#include <string>

#include "cgp/address/email.h"

namespace cgp {

// Alias of the domain: the user becomes its account.
bool resolve_alias(address_pair& address);
// Forwarder of the domain: the address becomes its target; chains are followed while depth
// stays below 10, so a call with depth 0 follows at most eleven forwarders.
bool resolve_forwarder(address_pair& address, unsigned depth);
bool is_forwarder(const address_pair& address);
bool is_group(const address_pair& address);
// The user, whole or cut at one of its "-" characters, is a mailing list of the domain.
bool is_list_address(const address_pair& address);
bool is_known_domain(const std::string& domain);
void get_shared_domains(std::set<std::string>& domains);
void get_all_domains(std::set<std::string>& domains);
// The domain an alias domain stands for (the server's own domain for the empty text).
std::string& real_domain(std::string& domain);

// The domain of an IP address text, looked up as given and, for an address literal in
// square brackets, also without them; the fallback domain when no domain lists it.
void ip_to_domain(std::string& text);
// The newest domainAliases.data modification time recorded by the scans.
std::time_t latest_domain_alias_time();

// Strips "+detail" and "mailbox#", then follows the real domain, forwarders and aliases.
address_pair& real_account_name(address_pair& address);
// user@domain of real_account_name of the split text.
std::string real_account_address(const std::string& address);

// Longest chain of ".sub" directories searched for or counted in; deeper ones (a link
// looping back, say) are not followed.
inline constexpr unsigned max_sub_depth = 16;

// The path of account under directory (a ".mbox", ".mdir" or ".macnt" directory, or a
// ".mbox" file, also inside ".sub" directories). An account name that could leave the
// directory (empty, "." or "..", or holding "/") is never found.
bool find_account_path(const std::string& directory, const std::string& account, std::string& path);
// The path of a mailbox (IMAP name, ISO 8859-1) of the address's account; "" when not found.
// The empty name and "INBOX" name the inbox.
std::string mailbox_path(const address_pair& address, const std::string& mailbox);

// Accounts in a domain directory (counted for a day per directory).
long count_accounts(const std::string& directory, std::time_t now);
long count_all_accounts(bool with_groups, bool with_forwarders, bool with_lists);
long count_filtered_accounts(const std::set<std::string>& listed_accounts, const std::set<std::string>& domains,
                             bool with_groups, bool with_forwarders, bool with_lists);

}  // namespace cgp
