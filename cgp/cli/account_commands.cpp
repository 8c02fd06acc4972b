// Account commands.

#include "cgp/cli/command_shapes.h"

namespace cgp {

namespace {

// Response codes that verify_account_password turns into a false answer instead of passing the
// CLIException on.
constexpr std::uint32_t code_wrong_password = 513;
constexpr std::uint32_t code_unknown_account = 515;

}  // namespace

// Builds one CreateAccount line from the account name, then the type, the external flag and the
// settings as the CommandLine helpers add them, and runs it; a refusal throws CLIException.
void CLI::create_account(const std::string& account, const DataSet& settings, const std::string& account_type,
                         bool external) {
    run(CommandLine("CreateAccount")
            .name(account)
            .optional_name(account_type)
            .word_if(external, "external")
            .data_if_entries(settings));
}

// Each macro line defines the named member from one shared shape: the command word, any name
// arguments or joining word, and for setters the type the data must have.
CLI_DO_BY_NAME(delete_account, "DeleteAccount")
CLI_DO_BY_NAMES(rename_account, "RenameAccount", "into")
CLI_GET_BY_OPTIONAL_NAME(list_accounts, "ListAccounts")
CLI_GET_BY_NAME(get_account_settings, "GetAccountSettings")
CLI_GET_BY_NAME(get_account_effective_settings, "getAccountEffectiveSettings")
CLI_SET_BY_NAME(set_account_settings, "SetAccountSettings", type_dictionary)
CLI_SET_BY_NAME(update_account_settings, "UpdateAccountSettings", type_dictionary)

void CLI::set_account_password(const std::string& account, const std::string& password) {
    run(CommandLine("SetAccountPassword").name(account).word("TO").string(password));
}

bool CLI::verify_account_password(const std::string& account, const std::string& password) {
    CommandLine line("VerifyAccountPassword");
    line.name(account).word("PASSWORD").string(password);
    try {
        // run returns only on a 200 or 201 response, so reaching this line means the server
        // accepted the password.
        run(line);
        return true;
    } catch (const CLIException& refused) {
        // Only this command's own answer tells that the password is wrong: a broken
        // connection is not a wrong password, whatever code an earlier answer left behind.
        const std::uint32_t code = refused.get_code();
        // Only these two codes become false; any other refusal is rethrown by the bare throw,
        // which keeps the same exception object and its code.
        if (code == code_wrong_password || code == code_unknown_account) return false;
        throw;
    }
}

DataSet CLI::get_account_info(const std::string& account, const std::string& key) {
    // The key is sent as a name argument after the word Key, and the response data is returned
    // parsed.
    return fetch(CommandLine("GetAccountInfo").name(account).word("Key").name(key));
}

// Returns the response as plain text instead of parsed data.
CLI_GET_TEXT_BY_NAME(get_account_location, "GetAccountLocation")
CLI_GET_BY_NAME(get_account_stat, "GetAccountStat")
CLI_DO_BY_NAME(reset_account_stat, "ResetAccountStat")
CLI_GET_BY_NAME(get_account_aliases, "GetAccountAliases")
CLI_SET_BY_NAME(set_account_aliases, "SetAccountAliases", type_array)
CLI_GET_BY_NAME(get_account_rules, "GetAccountRules")

void CLI::set_account_rules(const std::string& account, const DataSet& rules) {
    CommandLine line("SetAccountRules");
    line.name(account);
    // An empty array clears the rules, so only the type is tested here.
    if (rules.get() == nullptr || rules->type_id != type_array) require_value(rules, type_array);
    run(line.word(format_data(rules)));  // the array text as the data format writes it
}

CLI_GET_BY_NAME(get_account_rights, "GetAccountRights")
CLI_SET_BY_NAME(set_account_rights, "SetAccountRights", type_array)
CLI_GET_BY_NAME(get_account_rpop, "GetAccountRPOP")
CLI_SET_BY_NAME(set_account_rpop, "SetAccountRPOP", type_array)

void CLI::remove_account_subset(const std::string& account, const std::string& subset) {
    run(CommandLine("RemoveAccountSubset").name(account).word("SUBSET").string(subset));
}

// These take a domain, unlike the CLI_GET and CLI_SET lines below, which name no domain or
// account.
CLI_GET_BY_OPTIONAL_NAME(get_account_defaults, "GetAccountDefaults")
CLI_SET_BY_OPTIONAL_NAME(set_account_defaults, "SetAccountDefaults", type_dictionary)
CLI_SET_BY_OPTIONAL_NAME(update_account_defaults, "UpdateAccountDefaults", type_dictionary)
CLI_GET_BY_OPTIONAL_NAME(get_account_template, "GetAccountTemplate")
CLI_SET_BY_OPTIONAL_NAME(set_account_template, "SetAccountTemplate", type_dictionary)
CLI_SET_BY_OPTIONAL_NAME(update_account_template, "UpdateAccountTemplate", type_dictionary)
CLI_GET(get_all_accounts_defaults, "GetAllAccountsDefaults")
CLI_SET(set_all_accounts_defaults, "SetAllAccountsDefaults", type_dictionary)
CLI_SET(update_all_accounts_defaults, "UpdateAllAccountsDefaults", type_dictionary)
CLI_GET(get_cluster_account_defaults, "GetClusterAccountDefaults")
CLI_SET(set_cluster_account_defaults, "SetClusterAccountDefaults", type_dictionary)
CLI_SET(update_cluster_account_defaults, "UpdateClusterAccountDefaults", type_dictionary)

}  // namespace cgp
