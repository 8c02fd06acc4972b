// Alert commands at server, cluster, domain and account level. Alert texts travel as
// data-format strings; the alert to remove as the caller names it.

#include "cgp/cli/command_shapes.h"

namespace cgp {

// Server alerts: the setter requires a dictionary, and the poster sends its text as a data-format
// string.
CLI_GET(get_server_alerts, "GetServerAlerts")
CLI_SET(set_server_alerts, "SetServerAlerts", type_dictionary)
void CLI::post_server_alert(const std::string& text) { run(CommandLine("PostServerAlert").string(text)); }
// The alert to remove is sent as a name argument, not through string() as posted text is.
CLI_DO_BY_NAME(remove_server_alert, "RemoveServerAlert")

CLI_GET(get_cluster_alerts, "GetClusterAlerts")
CLI_SET(set_cluster_alerts, "SetClusterAlerts", type_dictionary)
void CLI::post_cluster_alert(const std::string& text) { run(CommandLine("PostClusterAlert").string(text)); }
// Cluster alerts mirror the server ones under Cluster command words.
CLI_DO_BY_NAME(remove_cluster_alert, "RemoveClusterAlert")

CLI_GET_BY_OPTIONAL_NAME(get_domain_alerts, "GetDomainAlerts")
CLI_SET_BY_OPTIONAL_NAME(set_domain_alerts, "SetDomainAlerts", type_dictionary)
void CLI::post_domain_alert(const std::string& domain, const std::string& text) {
    // The domain name comes first, then ALERT and the text; accounts below use the same order.
    run(CommandLine("PostDomainAlert").name(domain).word("ALERT").string(text));
}
// Takes the domain and the alert to remove, joined by the word ALERT.
CLI_DO_BY_NAMES(remove_domain_alert, "RemoveDomainAlert", "ALERT")

CLI_GET_BY_NAME(get_account_alerts, "GetAccountAlerts")
CLI_SET_BY_NAME(set_account_alerts, "SetAccountAlerts", type_dictionary)
void CLI::post_account_alert(const std::string& account, const std::string& text) {
    run(CommandLine("PostAccountAlert").name(account).word("ALERT").string(text));
}
CLI_DO_BY_NAMES(remove_account_alert, "RemoveAccountAlert", "ALERT")

}  // namespace cgp
