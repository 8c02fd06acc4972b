// Every command family: the exact line each method sends, and what it makes of the answer
// (200 without data, 201 with inline data, 200 followed by a data line, error codes).

#include <functional>
#include <optional>

#include "cli_test_support.h"

namespace {

using namespace cli_test;
using cgp::CLI;

// One row of a command table. run_table turns the rows into the server's script in order and then
// replays their calls in the same order, so a row's place ties its expected line to its call.
struct CommandCase {
    std::optional<std::string> sent;        // the line the method sends; none when it refuses
    std::string reply;                      // the server's answer to it
    std::function<std::string(CLI&)> call;  // none: the line is sent by the call before
    // The call's result as CLI_CALL renders it, in the forms seen in the tables: "done", "data" or
    // "text" with the value, "true" or "false", "error" with code and status, or "refused" with
    // the reason.
    std::string result;
};

// Put in the sent column of a row whose call must be refused before anything is written, so the
// script gets no line for it.
constexpr auto nothing = std::nullopt;

// All cases run one after another on one session: refused calls and error answers must
// leave it usable for the next.
void run_table(const std::vector<CommandCase>& cases) {
    Watchdog watchdog(60s);
    ShortLimits limits;
    // The script is complete before the server starts. It holds one expected line and one reply
    // for each row that sends, and nothing for a refused call.
    Script script = Script::logged_in();
    for (const CommandCase& command : cases)
        if (command.sent) script.expect(*command.sent, command.reply);
    // The closing step matches what the session sends when it is destroyed at the end of the block
    // below.
    script.quit();
    Server server(script);
    {
        std::unique_ptr<CLI> cli = server.open_apop();
        // Calls run in row order on a single session. A call that sent one line too many or too
        // few would leave every later answer out of step with its command.
        for (const CommandCase& command : cases) {
            if (!command.call) continue;  // a further line of the command before
            // Refused rows have no sent line, so the trace names them "(nothing sent)".
            SCOPED_TRACE(command.sent.value_or("(nothing sent)"));
            EXPECT_EQ(command.call(*cli), command.result);
        }
    }
    // Checked only after the block, once the session has closed and all its lines are in.
    server.check_lines();
}

// Account commands, each line spelled exactly as the method sends it, including the lower-case
// first letter of getAccountEffectiveSettings. create_account drops settings that are empty or not
// a dictionary, and adds the type and "external" only when asked. A password with a blank, a quote
// or "@" is quoted, with the quote escaped by a backslash.
TEST(CliCommands, Accounts) {
    // VerifyAccountPassword gives false on 513 or 515 but passes other codes, such as 512, on as
    // errors. GetAccountLocation gives empty text when the answer is not a string.
    // set_account_rules takes an empty array but refuses a dictionary, while set_account_rights
    // refuses an empty array. An empty domain leaves the domain out of GetAccountDefaults and
    // SetAccountDefaults.
    run_table({
        {"CreateAccount u1", "200 OK\r\n", CLI_CALL(create_account("u1", value("{}"), "", false)), "done"},
        {"CreateAccount u1 MultiMailbox external {a = b;}", "200 OK\r\n",
         CLI_CALL(create_account("u1", value("{a=b;}"), "MultiMailbox", true)), "done"},
        {"CreateAccount u1", "200 OK\r\n", CLI_CALL(create_account("u1", value("(a)"), "", false)), "done"},
        {"DeleteAccount u1", "200 OK\r\n", CLI_CALL(delete_account("u1")), "done"},
        {"RenameAccount user1 into user2", "512 Unknown account\r\n", CLI_CALL(rename_account("user1", "user2")),
         "error 512 Unknown account"},
        {"ListAccounts", "201 {u1=macnt;}\r\n", CLI_CALL(list_accounts("")), "data {u1 = macnt;}"},
        {"ListAccounts d.com", "201 {}\r\n", CLI_CALL(list_accounts("d.com")), "data {}"},
        // A 200 answer carries its data on the line after it (here in the same chunk).
        {"GetAccountSettings u1", "200 OK\r\n{Password=x;}\r\n", CLI_CALL(get_account_settings("u1")),
         "data {Password = x;}"},
        {"getAccountEffectiveSettings u1", "201 {a=b;}\r\n", CLI_CALL(get_account_effective_settings("u1")),
         "data {a = b;}"},
        {"SetAccountSettings u1 {a = b;}", "200 OK\r\n", CLI_CALL(set_account_settings("u1", value("{a=b;}"))),
         "done"},
        {nothing, "", CLI_CALL(set_account_settings("u1", value("(a)"))), "refused invalid or missing argument"},
        {"UpdateAccountSettings u1 {a = b;}", "200 OK\r\n",
         CLI_CALL(update_account_settings("u1", value("{a=b;}"))), "done"},
        {"SetAccountPassword u1 TO abc_1.2", "200 OK\r\n", CLI_CALL(set_account_password("u1", "abc_1.2")), "done"},
        {R"(SetAccountPassword u1 TO "p w\"x@")", "200 OK\r\n", CLI_CALL(set_account_password("u1", "p w\"x@")),
         "done"},
        {"VerifyAccountPassword u1 PASSWORD pw", "200 OK\r\n", CLI_CALL(verify_account_password("u1", "pw")),
         "true"},
        {"VerifyAccountPassword u1 PASSWORD pw", "513 Wrong password\r\n",
         CLI_CALL(verify_account_password("u1", "pw")), "false"},
        {"VerifyAccountPassword u1 PASSWORD pw", "515 Unknown user\r\n",
         CLI_CALL(verify_account_password("u1", "pw")), "false"},
        {"VerifyAccountPassword u1 PASSWORD pw", "512 Busy\r\n", CLI_CALL(verify_account_password("u1", "pw")),
         "error 512 Busy"},
        {"GetAccountInfo u1 Key Created", "201 \"2020-01-01\"\r\n", CLI_CALL(get_account_info("u1", "Created")),
         "data \"2020-01-01\""},
        {"GetAccountLocation u1", "201 \"Accounts/u1.macnt\"\r\n", CLI_CALL(get_account_location("u1")),
         "text Accounts/u1.macnt"},
        {"GetAccountLocation u1", "201 (a,b)\r\n", CLI_CALL(get_account_location("u1")), "text "},
        {"GetAccountStat u1", "201 {}\r\n", CLI_CALL(get_account_stat("u1")), "data {}"},
        {"ResetAccountStat u1", "200 OK\r\n", CLI_CALL(reset_account_stat("u1")), "done"},
        {"SetAccountAliases u1 (a,b)", "200 OK\r\n", CLI_CALL(set_account_aliases("u1", value("(a,b)"))), "done"},
        {"SetAccountRules u1 ()", "200 OK\r\n", CLI_CALL(set_account_rules("u1", value("()"))), "done"},
        {nothing, "", CLI_CALL(set_account_rules("u1", value("{a=b;}"))), "refused invalid or missing argument"},
        {nothing, "", CLI_CALL(set_account_rights("u1", value("()"))), "refused invalid or missing argument"},
        {"GetAccountRPOP u1", "201 ()\r\n", CLI_CALL(get_account_rpop("u1")), "data ()"},
        {"RemoveAccountSubset u1 SUBSET \"Sent Items\"", "200 OK\r\n",
         CLI_CALL(remove_account_subset("u1", "Sent Items")), "done"},
        {"GetAccountDefaults", "201 {}\r\n", CLI_CALL(get_account_defaults("")), "data {}"},
        {"SetAccountDefaults {a = b;}", "200 OK\r\n", CLI_CALL(set_account_defaults("", value("{a=b;}"))), "done"},
        {"UpdateAccountTemplate d.com {a = b;}", "200 OK\r\n",
         CLI_CALL(update_account_template("d.com", value("{a=b;}"))), "done"},
        {"GetAllAccountsDefaults", "201 {a=b;}\r\n", CLI_CALL(get_all_accounts_defaults()), "data {a = b;}"},
        {"UpdateClusterAccountDefaults {a = b;}", "200 OK\r\n",
         CLI_CALL(update_cluster_account_defaults(value("{a=b;}"))), "done"},
    });
}

// Mailbox names are always quoted, with quotes and backslashes escaped. AUTH, FILTER and MAILBOXES
// appear only when given or asked for, and get_mailbox_rights refuses an empty AUTH user.
// DeleteDomain gets "force" only on request, and an empty domain is left out of getDomainSettings
// and SetDomainSettings.
TEST(CliCommands, MailboxesAndDomains) {
    // replace_mailbox_acl reads the current list first, then sends SetMailboxACL with every
    // identifier left out set to an empty string. Here "{a=lr;}" with an empty new list gives "{a
    // = "";}" on the next row, which has no call of its own. try_get_cluster_domain_defaults
    // answers false on code 500 and true on 201, or on 200 followed by a data line.
    // get_cluster_domain_defaults passes 501 on as an error.
    run_table({
        {R"(DeleteMailbox u1 MAILBOX "INBOX")", "200 OK\r\n", CLI_CALL(delete_mailbox("u1", "INBOX", "")), "done"},
        {R"(DeleteMailbox u1 MAILBOX "INBOX" AUTH user2)", "200 OK\r\n",
         CLI_CALL(delete_mailbox("u1", "INBOX", "user2")), "done"},
        {R"(DeleteMailbox u1 MAILBOXES "Old")", "200 OK\r\n", CLI_CALL(delete_mailboxes("u1", "Old", "")), "done"},
        {R"(RenameMailbox u1 MAILBOXES "a" INTO "b")", "200 OK\r\n", CLI_CALL(rename_mailboxes("u1", "a", "b", "")),
         "done"},
        {R"(CreateMailbox u1 MAILBOX "a\"b\\c")", "200 OK\r\n", CLI_CALL(create_mailbox("u1", "a\"b\\c", "")),
         "done"},
        {"ListMailboxes u1", "201 {INBOX={};}\r\n", CLI_CALL(list_mailboxes("u1", "", "")), "data {INBOX = {};}"},
        {R"(ListMailboxes u1 FILTER "*")", "201 {}\r\n", CLI_CALL(list_mailboxes("u1", "*", "")), "data {}"},
        {R"(ListMailboxes u1 FILTER "*" AUTH u2)", "201 {}\r\n", CLI_CALL(list_mailboxes("u1", "*", "u2")),
         "data {}"},
        {R"(UpdateMailboxInfo u1 MAILBOX "INBOX" {a = b;})", "200 OK\r\n",
         CLI_CALL(update_mailbox_info("u1", "INBOX", value("{a=b;}"))), "done"},
        {R"(SetMailboxClass u1 MAILBOX "Calendar" AUTH u2 CLASS IPF.Appointment)", "200 OK\r\n",
         CLI_CALL(set_mailbox_class("u1", "Calendar", "IPF.Appointment", "u2")), "done"},
        {R"(SetMailboxACL u1 MAILBOX "INBOX" AUTH u2 {u3 = lr;})", "200 OK\r\n",
         CLI_CALL(set_mailbox_acl("u1", "INBOX", value("{u3=lr;}"), "u2")), "done"},
        {R"(GetMailboxRights u1 MAILBOX "INBOX" AUTH u2)", "201 lrswi\r\n",
         CLI_CALL(get_mailbox_rights("u1", "INBOX", "u2")), "text lrswi"},
        {nothing, "", CLI_CALL(get_mailbox_rights("u1", "INBOX", "")), "refused invalid or missing argument"},
        // A value that is no dictionary (a failed parse gives one) would take every right away.
        {nothing, "", CLI_CALL(replace_mailbox_acl("u1", "INBOX", value("{a=lr;"), "")),
         "refused invalid or missing argument"},
        {nothing, "", CLI_CALL(replace_mailbox_acl("u1", "INBOX", value("(a)"), "")),
         "refused invalid or missing argument"},
        // An empty dictionary is a list without identifiers: every right is taken away.
        {R"(GetMailboxACL u1 MAILBOX "INBOX")", "201 {a=lr;}\r\n",
         CLI_CALL(replace_mailbox_acl("u1", "INBOX", value("{}"), "")), "done"},
        {R"(SetMailboxACL u1 MAILBOX "INBOX" {a = "";})", "200 OK\r\n", {}, ""},
        {"setMailboxAliases u1 {a = INBOX;}", "200 OK\r\n",
         CLI_CALL(set_mailbox_aliases("u1", value("{a=INBOX;}"))), "done"},
        {"CreateDomain d.com", "200 OK\r\n", CLI_CALL(create_domain("d.com", value("{}"))), "done"},
        {"CreateSharedDomain d.com {a = b;}", "200 OK\r\n",
         CLI_CALL(create_shared_domain("d.com", value("{a=b;}"))), "done"},
        {"DeleteDomain d.com", "200 OK\r\n", CLI_CALL(delete_domain("d.com", false)), "done"},
        {"DeleteDomain d.com force", "200 OK\r\n", CLI_CALL(delete_domain("d.com", true)), "done"},
        {"ListDomains", "201 (a.com,b.com)\r\n", CLI_CALL(list_domains()), "data (a.com,b.com)"},
        {"getDomainSettings", "201 {}\r\n", CLI_CALL(get_domain_settings("")), "data {}"},
        {"SetDomainSettings {a = b;}", "200 OK\r\n", CLI_CALL(set_domain_settings("", value("{a=b;}"))), "done"},
        {"UpdateDomainSettings d.com {a = b;}", "200 OK\r\n",
         CLI_CALL(update_domain_settings("d.com", value("{a=b;}"))), "done"},
        {"GetDomainAliases", "201 ()\r\n", CLI_CALL(get_domain_aliases("")), "data ()"},
        {nothing, "", CLI_CALL(set_domain_aliases("d.com", value("()"))), "refused invalid or missing argument"},
        {nothing, "", CLI_CALL(set_domain_defaults(value("(a)"))), "refused invalid or missing argument"},
        {"GetDomainLocation d.com", "201 {a=b;}\r\n", CLI_CALL(get_domain_location("d.com")), "text "},
        {"GetClusterDomainDefaults", "500 Unknown command\r\n", CLI_CALL(try_get_cluster_domain_defaults()),
         "false"},
        {"GetClusterDomainDefaults", "201 {}\r\n", CLI_CALL(try_get_cluster_domain_defaults()), "true"},
        // Without inline data the data line follows; it is read, not left for the next command.
        {"GetClusterDomainDefaults", "200 OK\r\n{a=b;}\r\n", CLI_CALL(try_get_cluster_domain_defaults()), "true"},
        {"GetClusterDomainDefaults", "501 No cluster\r\n", CLI_CALL(get_cluster_domain_defaults()),
         "error 501 No cluster"},
    });
}

// list puts "silently" and "confirm" before the address only when their flags are set.
// list_subscribers writes FILTER whenever the filter is non-empty or a limit is given, and writes
// the limit only when it is above zero. process_bounce adds FATAL on request, and create_group
// refuses an empty dictionary.
TEST(CliCommands, ListsGroupsForwarders) {
    // add_account_subscription reads the current list before writing. One name is appended in the
    // server's order, so "(c,a)" plus "b" gives "(c,a,b)", and a name already there ends the call
    // without a write. Several names give the sorted union, so "(c,a)" and "(b,a)" give "(a,b,c)".
    // An empty array still rewrites a list with duplicates, turning "(c,c)" into "(c)", but when
    // both lists are empty the call is refused after the read. The nullptr rows stand for those
    // second lines.
    run_table({
        {"CreateList l1 for u1", "200 OK\r\n", CLI_CALL(create_list("l1", "u1")), "done"},
        {"deleteList l1", "200 OK\r\n", CLI_CALL(delete_list("l1")), "done"},
        {"List l1 subscribe silently confirm a@b.c", "200 OK\r\n",
         CLI_CALL(list("l1", "subscribe", "a@b.c", true, true)), "done"},
        {"List l1 subscribe a@b.c", "200 OK\r\n", CLI_CALL(list("l1", "subscribe", "a@b.c", false, false)), "done"},
        {"ListSubscribers l1", "201 ()\r\n", CLI_CALL(list_subscribers("l1", "", 0)), "data ()"},
        {R"(ListSubscribers l1 FILTER "a")", "201 ()\r\n", CLI_CALL(list_subscribers("l1", "a", 0)), "data ()"},
        {R"(ListSubscribers l1 FILTER "" 50)", "201 ()\r\n", CLI_CALL(list_subscribers("l1", "", 50)), "data ()"},
        {R"(ListSubscribers l1 FILTER "a" 50)", "201 ()\r\n", CLI_CALL(list_subscribers("l1", "a", 50)), "data ()"},
        {"GetSubscriberInfo l1 NAME a@b.c", "201 {mode=digest;}\r\n", CLI_CALL(get_subscriber_info("l1", "a@b.c")),
         "data {mode = digest;}"},
        {"SetPostingMode l1 FOR a@b.c moderated", "200 OK\r\n",
         CLI_CALL(set_posting_mode("l1", "a@b.c", "moderated")), "done"},
        {"ProcessBounce l1 FOR a@b.c", "200 OK\r\n", CLI_CALL(process_bounce("l1", "a@b.c", false)), "done"},
        {"ProcessBounce l1 FATAL FOR a@b.c", "200 OK\r\n", CLI_CALL(process_bounce("l1", "a@b.c", true)), "done"},
        {nothing, "", CLI_CALL(create_group("g1", value("{}"))), "refused invalid or missing argument"},
        {"CreateGroup g1 {a = b;}", "200 OK\r\n", CLI_CALL(create_group("g1", value("{a=b;}"))), "done"},
        {"RenameGroup g1 into g2", "200 OK\r\n", CLI_CALL(rename_group("g1", "g2")), "done"},
        {"ListGroups", "201 ()\r\n", CLI_CALL(list_groups("")), "data ()"},
        {"CreateForwarder f1 to u1@d.com", "200 OK\r\n", CLI_CALL(create_forwarder("f1", "u1@d.com")), "done"},
        {"GetForwarder f1", "201 \"u1@d.com\"\r\n", CLI_CALL(get_forwarder("f1")), "text u1@d.com"},
        {"GetForwarder f1", "201 (a)\r\n", CLI_CALL(get_forwarder("f1")), "text "},
        {"ListForwarders d.com", "520 Unknown domain\r\n", CLI_CALL(list_forwarders("d.com")),
         "error 520 Unknown domain"},
        // One name is appended, the server's order kept; a name already there sends nothing.
        {"GetAccountSubscription u1", "201 (c,a)\r\n", CLI_CALL(add_account_subscription("u1", value("b"))),
         "done"},
        {"SetAccountSubscription u1 (c,a,b)", "200 OK\r\n", nullptr, ""},
        {"GetAccountSubscription u1", "201 (c,a)\r\n", CLI_CALL(add_account_subscription("u1", value("a"))),
         "done"},
        // Several names: the union, sorted, each once.
        {"GetAccountSubscription u1", "201 (c,a)\r\n", CLI_CALL(add_account_subscription("u1", value("(b,a)"))),
         "done"},
        {"SetAccountSubscription u1 (a,b,c)", "200 OK\r\n", nullptr, ""},
        {"GetAccountSubscription u1", "201 (c,c)\r\n", CLI_CALL(add_account_subscription("u1", value("()"))),
         "done"},
        {"SetAccountSubscription u1 (c)", "200 OK\r\n", nullptr, ""},
        {"GetAccountSubscription u1", "201 ()\r\n", CLI_CALL(add_account_subscription("u1", value("()"))),
         "refused invalid or missing argument"},
    });
}

// Multi-line texts such as address lists and the router table travel as one quoted string, with
// each line feed written as "\e". Reading them back turns "\e" into a line feed again, and an
// answer that is not a string gives empty text.
TEST(CliCommands, ServerSettings) {
    // set_lan_ips refuses an empty text, set_server_rules refuses a dictionary, set_cluster_rules
    // refuses an empty array and set_router_settings refuses an empty dictionary. A server error
    // code comes back as "error" with its status.
    run_table({
        {R"(SetLANIPs "10.0.0.0/8")", "200 OK\r\n", CLI_CALL(set_lan_ips("10.0.0.0/8")), "done"},
        // Address lists are one address per line: the line break travels as an escape.
        {R"(SetClusterClientIPs "1.2.3.4\e5.6.7.8")", "200 OK\r\n",
         CLI_CALL(set_cluster_client_ips("1.2.3.4\n5.6.7.8")), "done"},
        {nothing, "", CLI_CALL(set_lan_ips("")), "refused invalid or missing argument"},
        {"GetLANIPs", "201 \"1.2.3.4\\e5.6.7.8\"\r\n", CLI_CALL(get_lan_ips()), "text 1.2.3.4\n5.6.7.8"},
        {"GetTempClientIPs", "201 ()\r\n", CLI_CALL(get_temp_client_ips()), "text "},
        {"GetBlacklistedIPs", "500 Not allowed\r\n", CLI_CALL(get_blacklisted_ips()), "error 500 Not allowed"},
        {"SetServerRules ((5,r1))", "200 OK\r\n", CLI_CALL(set_server_rules(value("((5,r1))"))), "done"},
        {nothing, "", CLI_CALL(set_server_rules(value("{a=b;}"))), "refused invalid or missing argument"},
        {nothing, "", CLI_CALL(set_cluster_rules(value("()"))), "refused invalid or missing argument"},
        {"SetRouterTable \"<a@b> = c@d\\e\"", "200 OK\r\n", CLI_CALL(set_router_table("<a@b> = c@d\n")), "done"},
        {"GetClusterRouterTable", "201 \"x = y\"\r\n", CLI_CALL(get_cluster_router_table()), "text x = y"},
        {nothing, "", CLI_CALL(set_router_settings(value("{}"))), "refused invalid or missing argument"},
        {"SetRouterSettings {a = b;}", "512 Failed\r\n", CLI_CALL(set_router_settings(value("{a=b;}"))),
         "error 512 Failed"},
        {"GetClusterBanned", "201 {}\r\n", CLI_CALL(get_cluster_banned()), "data {}"},
        {"UpdateModule SMTP {a = b;}", "200 OK\r\n", CLI_CALL(update_module("SMTP", value("{a=b;}"))), "done"},
        {"GetModule SMTP", "201 {Log=Low;}\r\n", CLI_CALL(get_module("SMTP")), "data {Log = Low;}"},
    });
}

// store_domain_skin_file names the skin without the SKIN keyword when the domain is empty, and
// writes DELETE instead of DATA when no data is given; an empty skin name is refused. Skin file
// data is quoted, with quotes, backslashes and line feeds escaped.
TEST(CliCommands, SkinsAndWeb) {
    // get_web_file adds OFFSET and SIZE only when they are given, zero included, and writes even
    // UINT64_MAX as its full decimal. put_web_file passes its data on unquoted, as given, and adds
    // OFFSET when one is passed. get_web_user_interface turns a data-block answer into its decoded
    // bytes and a dictionary into empty text. The session SKIN is quoted, and left out when empty.
    run_table({
        {R"(StoreDomainSkinFile "sk" FILE "f.wssp" DATA "data")", "200 OK\r\n",
         CLI_CALL(store_domain_skin_file("", "sk", "f.wssp", "data")), "done"},
        {R"(StoreDomainSkinFile d.com SKIN "sk" FILE "f.wssp" DELETE)", "200 OK\r\n",
         CLI_CALL(store_domain_skin_file("d.com", "sk", "f.wssp")), "done"},
        {nothing, "", CLI_CALL(store_domain_skin_file("d.com", "", "f", "x")),
         "refused invalid or missing argument"},
        // File data with quotes, backslashes and line breaks cannot break out of its quotes.
        {R"(StoreServerSkinFile "sk" FILE "f" DATA "<a href=\"x\">\e\\n")", "200 OK\r\n",
         CLI_CALL(store_server_skin_file("sk", "f", "<a href=\"x\">\n\\n")), "done"},
        {"ListDomainSkins", "201 ()\r\n", CLI_CALL(list_domain_skins("")), "data ()"},
        {R"(RenameClusterSkin "a" INTO "b")", "200 OK\r\n", CLI_CALL(rename_cluster_skin("a", "b")), "done"},
        {R"(ReadServerSkinFile "sk" FILE "f")", "201 {data=[SGVsbG8=];}\r\n",
         CLI_CALL(read_server_skin_file("sk", "f")), "data {data = [SGVsbG8=];}"},
        {R"(GetWebFile u1 FILE "f")", "201 ()\r\n", CLI_CALL(get_web_file("u1", "f")), "data ()"},
        {R"(GetWebFile u1 FILE "f" OFFSET 0 SIZE 0)", "201 ()\r\n", CLI_CALL(get_web_file("u1", "f", 0, 0)),
         "data ()"},
        {R"(GetWebFile u1 FILE "f" OFFSET 18446744073709551615 SIZE 1)", "201 ()\r\n",
         CLI_CALL(get_web_file("u1", "f", UINT64_MAX, 1)), "data ()"},
        {R"(PutWebFile u1 FILE "f" DATA [SGVsbG8=])", "200 OK\r\n", CLI_CALL(put_web_file("u1", "f", "[SGVsbG8=]")),
         "done"},
        {R"(PutWebFile u1 FILE "f" OFFSET 5 DATA [SGVsbG8=])", "200 OK\r\n",
         CLI_CALL(put_web_file("u1", "f", "[SGVsbG8=]", 5)), "done"},
        {"ListWebFiles u1", "201 {}\r\n", CLI_CALL(list_web_files("u1", "")), "data {}"},
        {R"(ListWebUserInterface d.com FILE "sub")", "201 {}\r\n",
         CLI_CALL(list_web_user_interface("d.com", "sub")), "data {}"},
        {R"(GetWebUserInterface d.com FILE "f")", "201 [SGVsbG8=]\r\n",
         CLI_CALL(get_web_user_interface("d.com", "f")), "text Hello"},
        {R"(GetWebUserInterface d.com FILE "f")", "201 {}\r\n", CLI_CALL(get_web_user_interface("d.com", "f")),
         "text "},
        {"GetWebUserDefaults", "201 {}\r\n", CLI_CALL(get_web_user_defaults("")), "data {}"},
        {nothing, "", CLI_CALL(set_web_user_defaults("d.com", value("{}"))), "refused invalid or missing argument"},
        {"CreateWebUserSession u1 ADDRESS 10.0.0.1", "201 abc123\r\n",
         CLI_CALL(create_web_user_session("u1", "10.0.0.1", "")), "text abc123"},
        {R"(CreateWebUserSession u1 ADDRESS 10.0.0.1 SKIN "Blue")", "201 abc123\r\n",
         CLI_CALL(create_web_user_session("u1", "10.0.0.1", "Blue")), "text abc123"},
        {"KillWebUserSession abc123", "200 OK\r\n", CLI_CALL(kill_web_user_session("abc123")), "done"},
    });
}

// send_command sends its line as it is, even an empty one, and reports "done" whether or not the
// answer carries data. write_log writes the level as a number and leaves the text bare when it
// needs no quotes. Otherwise the escaped text is quoted again, so on the line a quote becomes a
// backslash pair before an escaped quote and a line feed becomes an escaped "\e".
TEST(CliCommands, AlertsAndOthers) {
    // write_log drops carriage returns, so "\r\r" is sent as an empty string, yet an empty text is
    // refused. Route adds "mail" on request, and its answer is printed back with the address
    // quoted. reject_queue_message quotes a reason only when one is given. create_directory_domain
    // leaves out settings that are not a dictionary but refuses an empty domain.
    run_table({
        {"PostDomainAlert d.com ALERT \"Disk full\"", "200 OK\r\n",
         CLI_CALL(post_domain_alert("d.com", "Disk full")), "done"},
        {nothing, "", CLI_CALL(post_domain_alert("", "x")), "refused invalid or missing argument"},
        {"GetDomainAlerts", "201 {}\r\n", CLI_CALL(get_domain_alerts("")), "data {}"},
        {nothing, "", CLI_CALL(set_server_alerts(value("{}"))), "refused invalid or missing argument"},
        {"RemoveAccountAlert u1 ALERT 20200101", "200 OK\r\n", CLI_CALL(remove_account_alert("u1", "20200101")),
         "done"},
        {"", "200 OK\r\n", CLI_CALL(send_command("")), "done"},
        {"GetCurrentController", "201 \"10.0.0.1\"\r\n", CLI_CALL(send_command("GetCurrentController")), "done"},
        {"WriteLog -1 abc", "200 OK\r\n", CLI_CALL(write_log(-1, "abc")), "done"},
        // The text is escaped, and the escaped text is then written as a string.
        {R"(WriteLog 2 "a\\\"b")", "200 OK\r\n", CLI_CALL(write_log(2, "a\"b")), "done"},
        {R"(WriteLog 2 "a\\eb")", "200 OK\r\n", CLI_CALL(write_log(2, "a\nb")), "done"},
        {R"(WriteLog 1 "")", "200 OK\r\n", CLI_CALL(write_log(1, "\r\r")), "done"},
        {nothing, "", CLI_CALL(write_log(1, "")), "refused invalid or missing argument"},
        {"Route u@d.com", "201 (SMTP,u@d.com,\"\")\r\n", CLI_CALL(route("u@d.com", false)),
         "data (SMTP,\"u@d.com\",\"\")"},
        {"Route u@d.com mail", "201 (LOCAL,u,\"\")\r\n", CLI_CALL(route("u@d.com", true)), "data (LOCAL,u,\"\")"},
        {"MainDomainName", "201 mail.example.com\r\n", CLI_CALL(main_domain_name()), "text mail.example.com"},
        {"GetCurrentController", "500 No cluster\r\n", CLI_CALL(get_current_controller()), "error 500 No cluster"},
        {"GetSNMPElement 1.3.6", "201 \"42\"\r\n", CLI_CALL(get_snmp_element("1.3.6")), "text 42"},
        {"RejectQueueMessage 123", "200 OK\r\n", CLI_CALL(reject_queue_message("123", "")), "done"},
        {"RejectQueueMessage 123 \"Not wanted\"", "200 OK\r\n", CLI_CALL(reject_queue_message("123", "Not wanted")),
         "done"},
        {"CreateDirectoryDomain d.com", "200 OK\r\n", CLI_CALL(create_directory_domain("d.com", value("(a)"))),
         "done"},
        {nothing, "", CLI_CALL(create_directory_domain("", value("{}"))), "refused invalid or missing argument"},
        {"insertDirectoryRecords", "200 OK\r\n", CLI_CALL(insert_directory_records("")), "done"},
        {"deleteDirectoryRecords d.com", "200 OK\r\n", CLI_CALL(delete_directory_records("d.com")), "done"},
        {"ReleaseSMTPQueue q1", "200 OK\r\n", CLI_CALL(release_smtp_queue("q1")), "done"},
        {"Shutdown", "200 OK\r\n", CLI_CALL(shutdown()), "done"},
    });
}

// The dictionary sent by replace_mailbox_acl, whatever the order of its entries.
TEST(CliCommands, ReplaceMailboxAclTakesRightsAwayFromIdentifiersLeftOut) {
    Watchdog watchdog(30s);
    ShortLimits limits;
    Script script = Script::logged_in();
    // The current list grants rights to a and b, while the new one names b and c.
    script.expect(R"(GetMailboxACL u1 MAILBOX "INBOX")", "201 {a=lr;b=lr;}\r\n");
    // The SetMailboxACL line is read by a plain ReadLine step with no expected text, since the
    // entry order of the dictionary is not fixed; it is parsed and checked below instead.
    script.steps.push_back(ScriptedPeer::ReadLine());
    script.send("200 OK\r\n").quit();
    Server server(script);
    // The session returned by open_apop is a temporary, so it is destroyed, and closes, before
    // sent() is read.
    server.open_apop()->replace_mailbox_acl("u1", "INBOX", value("{b=lrsw;c=l;}"), "");
    const std::vector<std::string> sent = server.sent();
    // The APOP and inline lines of the login, GetMailboxACL, SetMailboxACL and the closing line,
    // so index 3 is the SetMailboxACL line.
    ASSERT_EQ(sent.size(), 5u);
    const std::string prefix = R"(SetMailboxACL u1 MAILBOX "INBOX" )";
    ASSERT_EQ(sent[3].substr(0, prefix.size()), prefix);
    const cgp::DataSet acl = value(sent[3].substr(prefix.size()));
    ASSERT_EQ(acl->type_id, cgp::type_dictionary);
    // a, left out of the new list, stays with an empty right string; b takes its new rights and c
    // is added; no other identifier appears.
    EXPECT_EQ(acl->entries.size(), 3u);
    EXPECT_EQ(acl->entries.at("a")->text, "");
    EXPECT_EQ(acl->entries.at("b")->text, "lrsw");
    EXPECT_EQ(acl->entries.at("c")->text, "l");
}

}  // namespace
