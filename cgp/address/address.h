#pragma once

// How the helper sees addresses and itself: an address cut into user and domain, and the
// mail server's own domain name from its main settings file.

#include <string>
#include <utility>

namespace cgp {

// The domain given to an address that has none; empty unless set. split_address only
// reads it; whoever sets it does so before request threads run.
extern std::string default_domain;

// Splits an address at its first "@" (or, when it has none, at its first "%") into user
// and domain, both mapped through lar::lower_case_table. Further "@" or "%" characters stay
// in the domain. Without either character the whole text is the user and the domain is
// default_domain (empty for the empty address).
std::pair<std::string, std::string> split_address(const std::string& address);

// The server's main settings file, relative to its base directory (the working directory).
extern const char* const main_settings_path;

// The server's lower-cased domain name, the "DomainName" key of Settings/Main.settings in
// the working directory. The file is read by the first call only and never again, whatever
// came of it. The first call takes no lock: make it before other threads start; later
// calls only read the kept value.
const std::string& domain_name();

}  // namespace cgp
