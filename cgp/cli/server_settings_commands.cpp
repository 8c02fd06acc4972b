// Server-wide and cluster-wide settings commands. Address lists travel between double
// quotes, escaped; the router table as a data-format string.

#include "cgp/cli/command_shapes.h"

namespace cgp {

// Defines the CLI methods for server-wide and cluster-wide settings, mostly as one-line macro
// expansions from command_shapes.h, each naming its server command word. Most settings come as a
// get and set pair, one for the server and one for the cluster. The address-list and router-table
// getters return text, while the rules and settings getters return data sets. The third argument
// of each set macro is the data type of the value it sends: an array for rules and a dictionary
// for the rest. The explicit router-table setters pass the whole table as one string argument.
CLI_DO_BY_QUOTED(set_white_hole_ips, "SetWhiteHoleIPs")
CLI_DO_BY_QUOTED(set_cluster_white_hole_ips, "SetClusterWhiteHoleIPs")
CLI_DO_BY_QUOTED(set_client_ips, "SetClientIPs")
CLI_DO_BY_QUOTED(set_cluster_client_ips, "SetClusterClientIPs")
CLI_DO_BY_QUOTED(set_lan_ips, "SetLANIPs")
CLI_DO_BY_QUOTED(set_cluster_lan_ips, "SetClusterLANIPs")
CLI_DO_BY_QUOTED(set_blacklisted_ips, "SetBlacklistedIPs")
CLI_DO_BY_QUOTED(set_cluster_blacklisted_ips, "SetClusterBlacklistedIPs")
CLI_GET_TEXT(get_white_hole_ips, "GetWhiteHoleIPs")
CLI_GET_TEXT(get_cluster_white_hole_ips, "GetClusterWhiteHoleIPs")
CLI_GET_TEXT(get_client_ips, "GetClientIPs")
CLI_GET_TEXT(get_cluster_client_ips, "GetClusterClientIPs")
CLI_GET_TEXT(get_lan_ips, "GetLANIPs")
CLI_GET_TEXT(get_cluster_lan_ips, "GetClusterLANIPs")
CLI_GET_TEXT(get_blacklisted_ips, "GetBlacklistedIPs")
CLI_GET_TEXT(get_cluster_blacklisted_ips, "GetClusterBlacklistedIPs")
CLI_GET_TEXT(get_temp_client_ips, "GetTempClientIPs")

CLI_GET(get_server_rules, "GetServerRules")
CLI_SET(set_server_rules, "SetServerRules", type_array)
CLI_GET(get_cluster_rules, "GetClusterRules")
CLI_SET(set_cluster_rules, "SetClusterRules", type_array)

CLI_GET_TEXT(get_router_table, "GetRouterTable")
void CLI::set_router_table(const std::string& table) { run(CommandLine("SetRouterTable").string(table)); }
// The cluster router table works like the server one: its getter returns text, and its setter
// sends that text back as a single string.
CLI_GET_TEXT(get_cluster_router_table, "GetClusterRouterTable")
void CLI::set_cluster_router_table(const std::string& table) {
    // This uses string() rather than the quoted shape the address-list setters use, so the table
    // goes as one data-format string.
    run(CommandLine("SetClusterRouterTable").string(table));
}
// Router settings are a dictionary sent as data, kept apart from the router table text above.
CLI_GET(get_router_settings, "GetRouterSettings")
CLI_SET(set_router_settings, "SetRouterSettings", type_dictionary)

CLI_GET(get_protection, "GetProtection")
CLI_SET(set_protection, "SetProtection", type_dictionary)
CLI_GET(get_cluster_protection, "GetClusterProtection")
CLI_SET(set_cluster_protection, "SetClusterProtection", type_dictionary)
CLI_GET(get_server_intercept, "GetServerIntercept")
CLI_SET(set_server_intercept, "SetServerIntercept", type_dictionary)
CLI_GET(get_cluster_intercept, "GetClusterIntercept")
CLI_SET(set_cluster_intercept, "SetClusterIntercept", type_dictionary)
CLI_GET(get_directory_integration, "GetDirectoryIntegration")
CLI_SET(set_directory_integration, "SetDirectoryIntegration", type_dictionary)
CLI_GET(get_cluster_directory_integration, "GetClusterDirectoryIntegration")
CLI_SET(set_cluster_directory_integration, "SetClusterDirectoryIntegration", type_dictionary)
CLI_GET(get_banned, "GetBanned")
CLI_SET(set_banned, "SetBanned", type_dictionary)
CLI_GET(get_cluster_banned, "GetClusterBanned")

CLI_GET_BY_NAME(get_module, "GetModule")
CLI_SET_BY_NAME(set_module, "SetModule", type_dictionary)
CLI_SET_BY_NAME(update_module, "UpdateModule", type_dictionary)

}  // namespace cgp
