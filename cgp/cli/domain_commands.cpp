// Domain commands.

#include "cgp/cli/command_shapes.h"

namespace cgp {

// Settings that are absent, not a dictionary or empty are left out, so only "CreateDomain" and the
// name are sent.
void CLI::create_domain(const std::string& domain, const DataSet& settings) {
    run(CommandLine("CreateDomain").name(domain).data_if_entries(settings));
}

void CLI::create_shared_domain(const std::string& domain, const DataSet& settings) {
    run(CommandLine("CreateSharedDomain").name(domain).data_if_entries(settings));
}

// Sends "RenameDomain old into new"; both names are raw and required.
CLI_DO_BY_NAMES(rename_domain, "RenameDomain", "into")

void CLI::delete_domain(const std::string& domain, bool force) {
    // "force" follows the name only when force is true; the name is always required.
    run(CommandLine("DeleteDomain").name(domain).word_if(force, "force"));
}

// With an empty name, the optional-name shapes below send the command word alone. The set shapes
// refuse a value that is of the wrong type or empty before anything is sent, so
// set_domain_settings("", settings) sends "SetDomainSettings" and the dictionary.
CLI_GET(list_domains, "ListDomains")
CLI_GET_BY_OPTIONAL_NAME(list_admin_domains, "ListAdminDomains")
CLI_GET_BY_OPTIONAL_NAME(get_domain_settings, "getDomainSettings")
CLI_GET_BY_OPTIONAL_NAME(get_domain_effective_settings, "getDomainEffectiveSettings")
CLI_SET_BY_OPTIONAL_NAME(set_domain_settings, "SetDomainSettings", type_dictionary)
CLI_SET_BY_OPTIONAL_NAME(update_domain_settings, "UpdateDomainSettings", type_dictionary)
CLI_GET_BY_OPTIONAL_NAME(get_domain_aliases, "GetDomainAliases")
CLI_SET_BY_OPTIONAL_NAME(set_domain_aliases, "SetDomainAliases", type_array)
CLI_GET_TEXT_BY_NAME(get_domain_location, "GetDomainLocation")
CLI_GET_BY_NAME(get_domain_stat, "GetDomainStat")
CLI_DO_BY_NAME(reset_domain_stat, "ResetDomainStat")
CLI_GET_BY_NAME(get_domain_rules, "GetDomainRules")
CLI_SET_BY_NAME(set_domain_rules, "SetDomainRules", type_array)
CLI_GET(get_domain_defaults, "GetDomainDefaults")
CLI_SET(set_domain_defaults, "SetDomainDefaults", type_dictionary)
CLI_SET(update_domain_defaults, "UpdateDomainDefaults", type_dictionary)
CLI_GET(get_cluster_domain_defaults, "GetClusterDomainDefaults")
CLI_SET(set_cluster_domain_defaults, "SetClusterDomainDefaults", type_dictionary)
CLI_SET(update_cluster_domain_defaults, "UpdateClusterDomainDefaults", type_dictionary)

}  // namespace cgp
