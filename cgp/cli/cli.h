#pragma once

// cgp::CLI: one logged-in session with the mail server's command-line interface over TCP.
//
// Constructing a session connects, logs in and switches the server to inline mode;
// destroying it sends "Quit" and closes the connection. Every CLI command is a member
// function that checks its arguments, sends one line and reads one response line; a
// response code other than 200 and 201 throws cgp::CLIException (status text, code).
//
// Ownership: a session owns its descriptor; it is not copied and not shared between
// threads (it takes no lock). Different sessions may be used by different threads at once.
// The static defaults are read without a lock at construction: assign them, if at all,
// before sessions are created.
//
// Waits: every wait on the server is bounded (connect_time_limit for the connection,
// reply_time_limit for each send and each line read). A limit that runs out, a failed send
// or receive, or a closed connection throws lar::ConnectionResetException after the socket
// layer has closed the descriptor; the session is then closed for good (socket is 0).
//
// Response lines: at most sock_max_line_length bytes; a longer line, a line without a
// numeric code (1 to 999) or one that starts with a blank is a protocol failure
// (lar::ProtocolException or lar::InvalidServerResponseException) and the session is
// closed, since what follows on the connection can no longer be trusted.

#include <cstdint>
#include <string>

#include "cgp/cli/cli_exception.h"
#include "cgp/data/data_set.h"
#include "lar/noncopyable.h"
#include "lar/socket.h"

namespace cgp {

class CommandLine;

class CLI : lar::noncopyable {
public:
    // Login methods.
    static constexpr int login_user_pass = 0;  // "user " and "pass " lines
    static constexpr int login_apop = 1;       // the APOP line built from the greeting
    static constexpr int login_webuser = 2;    // "AUTH WEBUSER " user, blank, password

    // Defaults of the constructor without arguments and of verify_credentials.
    static std::string default_host;  // dotted IPv4 text; no name is looked up
    static std::uint16_t default_port;
    static std::string default_user;
    static std::string default_password;
    static int default_login_mode;
    // Time limits taken by every session at construction.
    static sock_time_limit connect_time_limit;
    static sock_time_limit reply_time_limit;

    // Connects and logs in. Throws lar::ProtocolException before connecting when the mode is
    // not one of the three or the user or password holds a CR, LF or NUL; the socket
    // layer's exceptions when the connection fails; lar::InvalidServerPromptException when
    // the APOP greeting has no "<...>" stamp; lar::InvalidLoginException when the server
    // refuses the login. No descriptor stays open when construction fails.
    CLI(const std::string& host, std::uint16_t port, const std::string& user, const std::string& password,
        int login_mode);
    CLI();
    ~CLI();

    // Ends the session ("Quit", at most 10 s of waiting for its answer), closes the connection and
    // sets socket to 0. Does nothing when the session is already closed. Never throws.
    void quit() noexcept;

    // The line and response layer under every command.
    // Sends line and CR LF.
    void send_line(const std::string& line);
    // One line as received, without its line end (CR LF or LF).
    std::string read_line();
    // Reads one response line into last_code, last_status and last_body; with
    // throw_on_error a code other than 200 and 201 throws cgp::CLIException.
    void read_response(bool throw_on_error);
    void send_and_check(const std::string& line);
    // The data of the last response: last_body after a 201, otherwise the next line.
    std::string read_body();
    DataSet read_data();

    // Argument and data helpers.
    static DataSet parse_data(const std::string& text);
    static std::string format_data(const DataSet& value);
    static std::string format_string(const std::string& text);
    static bool needs_quoting(const std::string& text);
    // Throw lar::ProtocolException "invalid or missing argument" (code 0) for an empty text,
    // or unless value has the type (1 string, 2 array, 3 dictionary) and content.
    static void check_argument(const std::string& text);
    static void check_argument(const DataSet& value, int type);

    // The user-facing text of the exception being handled; call only inside a handler.
    // Exceptions outside lar::SocketException's family propagate.
    static std::string current_error_message();
    // Whether the server at the default host and port accepts the credentials. Every
    // lar::Exception becomes the result: no_error false, error its message (left empty, and
    // true answered, when the account is only disabled).
    static bool verify_credentials(const std::string& user, const std::string& password, int login_mode,
                                   std::string& error, bool& no_error);
    static bool verify_credentials(const std::string& user, const std::string& password, int login_mode,
                                   std::string& error);

    // Accounts.
    void create_account(const std::string& account, const DataSet& settings, const std::string& account_type,
                        bool external);
    void delete_account(const std::string& account);
    void rename_account(const std::string& account, const std::string& new_name);
    DataSet list_accounts(const std::string& domain);
    DataSet get_account_settings(const std::string& account);
    DataSet get_account_effective_settings(const std::string& account);
    void set_account_settings(const std::string& account, const DataSet& settings);
    void update_account_settings(const std::string& account, const DataSet& settings);
    void set_account_password(const std::string& account, const std::string& password);
    // True when the server accepts the password; false when it answers 513 or 515.
    bool verify_account_password(const std::string& account, const std::string& password);
    DataSet get_account_info(const std::string& account, const std::string& key);
    std::string get_account_location(const std::string& account);
    DataSet get_account_stat(const std::string& account);
    void reset_account_stat(const std::string& account);
    DataSet get_account_aliases(const std::string& account);
    void set_account_aliases(const std::string& account, const DataSet& aliases);
    DataSet get_account_rules(const std::string& account);
    // An empty array is accepted and sent.
    void set_account_rules(const std::string& account, const DataSet& rules);
    DataSet get_account_rights(const std::string& account);
    void set_account_rights(const std::string& account, const DataSet& rights);
    DataSet get_account_rpop(const std::string& account);
    void set_account_rpop(const std::string& account, const DataSet& records);
    void remove_account_subset(const std::string& account, const std::string& subset);
    DataSet get_account_defaults(const std::string& domain);
    void set_account_defaults(const std::string& domain, const DataSet& settings);
    void update_account_defaults(const std::string& domain, const DataSet& settings);
    DataSet get_account_template(const std::string& domain);
    void set_account_template(const std::string& domain, const DataSet& settings);
    void update_account_template(const std::string& domain, const DataSet& settings);
    DataSet get_all_accounts_defaults();
    void set_all_accounts_defaults(const DataSet& settings);
    void update_all_accounts_defaults(const DataSet& settings);
    DataSet get_cluster_account_defaults();
    void set_cluster_account_defaults(const DataSet& settings);
    void update_cluster_account_defaults(const DataSet& settings);

    // Mailboxes.
    void create_mailbox(const std::string& account, const std::string& mailbox, const std::string& auth);
    void delete_mailbox(const std::string& account, const std::string& mailbox, const std::string& auth);
    void delete_mailboxes(const std::string& account, const std::string& mailbox, const std::string& auth);
    void rename_mailbox(const std::string& account, const std::string& mailbox, const std::string& new_mailbox,
                        const std::string& auth);
    void rename_mailboxes(const std::string& account, const std::string& mailbox, const std::string& new_mailbox,
                          const std::string& auth);
    DataSet list_mailboxes(const std::string& account, const std::string& filter, const std::string& auth);
    DataSet get_mailbox_info(const std::string& account, const std::string& mailbox, const std::string& auth);
    void update_mailbox_info(const std::string& account, const std::string& mailbox, const DataSet& info);
    void set_mailbox_class(const std::string& account, const std::string& mailbox, const std::string& mailbox_class,
                           const std::string& auth);
    DataSet get_mailbox_acl(const std::string& account, const std::string& mailbox, const std::string& auth);
    void set_mailbox_acl(const std::string& account, const std::string& mailbox, const DataSet& acl,
                         const std::string& auth);
    // Every identifier of the current list that acl does not name is sent with empty rights.
    // An acl that is not a dictionary is refused before anything is sent.
    void replace_mailbox_acl(const std::string& account, const std::string& mailbox, const DataSet& acl,
                             const std::string& auth);
    std::string get_mailbox_rights(const std::string& account, const std::string& mailbox, const std::string& auth);
    DataSet get_mailbox_aliases(const std::string& account);
    void set_mailbox_aliases(const std::string& account, const DataSet& aliases);

    // Domains.
    void create_domain(const std::string& domain, const DataSet& settings);
    void create_shared_domain(const std::string& domain, const DataSet& settings);
    void rename_domain(const std::string& domain, const std::string& new_domain);
    void delete_domain(const std::string& domain, bool force);
    DataSet list_domains();
    DataSet list_admin_domains(const std::string& domain);
    DataSet get_domain_settings(const std::string& domain);
    DataSet get_domain_effective_settings(const std::string& domain);
    void set_domain_settings(const std::string& domain, const DataSet& settings);
    void update_domain_settings(const std::string& domain, const DataSet& settings);
    DataSet get_domain_aliases(const std::string& domain);
    void set_domain_aliases(const std::string& domain, const DataSet& aliases);
    std::string get_domain_location(const std::string& domain);
    DataSet get_domain_stat(const std::string& domain);
    void reset_domain_stat(const std::string& domain);
    DataSet get_domain_rules(const std::string& domain);
    void set_domain_rules(const std::string& domain, const DataSet& rules);
    DataSet get_domain_defaults();
    void set_domain_defaults(const DataSet& settings);
    void update_domain_defaults(const DataSet& settings);
    DataSet get_cluster_domain_defaults();
    void set_cluster_domain_defaults(const DataSet& settings);
    void update_cluster_domain_defaults(const DataSet& settings);
    // Whether the server answers "GetClusterDomainDefaults" with success; an error response
    // does not throw (its code stays in last_code). The data of a success is read and
    // dropped.
    bool try_get_cluster_domain_defaults();

    // Mailing lists and subscribers.
    void create_list(const std::string& list, const std::string& owner);
    void delete_list(const std::string& list);
    void rename_list(const std::string& list, const std::string& new_list);
    DataSet list_lists(const std::string& domain);
    DataSet get_domain_lists(const std::string& domain);
    DataSet get_account_lists(const std::string& account);
    DataSet get_list(const std::string& list);
    void update_list(const std::string& list, const DataSet& settings);
    void list(const std::string& list, const std::string& operation, const std::string& subscriber, bool silently,
              bool confirm);
    // "FILTER" is sent when the filter is not empty or limit is above 0; the limit only
    // when above 0.
    DataSet list_subscribers(const std::string& list, const std::string& filter, int limit);
    DataSet get_subscriber_info(const std::string& list, const std::string& subscriber);
    void set_posting_mode(const std::string& list, const std::string& subscriber, const std::string& mode);
    void process_bounce(const std::string& list, const std::string& subscriber, bool fatal);

    // Groups.
    void create_group(const std::string& group, const DataSet& settings);
    void delete_group(const std::string& group);
    void rename_group(const std::string& group, const std::string& new_group);
    DataSet list_groups(const std::string& domain);
    DataSet get_group(const std::string& group);
    void set_group(const std::string& group, const DataSet& settings);

    // Forwarders.
    void create_forwarder(const std::string& forwarder, const std::string& address);
    void delete_forwarder(const std::string& forwarder);
    DataSet list_forwarders(const std::string& domain);
    std::string get_forwarder(const std::string& forwarder);

    // Subscriptions of an account.
    DataSet get_account_subscription(const std::string& account);
    void set_account_subscription(const std::string& account, const DataSet& subscription);
    // names: one name (a string) appended when missing, or an array of names merged with
    // the current list into one sorted list without repeats.
    void add_account_subscription(const std::string& account, const DataSet& names);

    // Server and cluster address lists.
    void set_white_hole_ips(const std::string& ips);
    void set_cluster_white_hole_ips(const std::string& ips);
    void set_client_ips(const std::string& ips);
    void set_cluster_client_ips(const std::string& ips);
    void set_lan_ips(const std::string& ips);
    void set_cluster_lan_ips(const std::string& ips);
    void set_blacklisted_ips(const std::string& ips);
    void set_cluster_blacklisted_ips(const std::string& ips);
    std::string get_white_hole_ips();
    std::string get_cluster_white_hole_ips();
    std::string get_client_ips();
    std::string get_cluster_client_ips();
    std::string get_lan_ips();
    std::string get_cluster_lan_ips();
    std::string get_blacklisted_ips();
    std::string get_cluster_blacklisted_ips();
    std::string get_temp_client_ips();

    // Server rules, router, protection, intercept, directory integration, banned, modules.
    DataSet get_server_rules();
    void set_server_rules(const DataSet& rules);
    DataSet get_cluster_rules();
    void set_cluster_rules(const DataSet& rules);
    std::string get_router_table();
    void set_router_table(const std::string& table);
    std::string get_cluster_router_table();
    void set_cluster_router_table(const std::string& table);
    DataSet get_router_settings();
    void set_router_settings(const DataSet& settings);
    DataSet get_protection();
    void set_protection(const DataSet& settings);
    DataSet get_cluster_protection();
    void set_cluster_protection(const DataSet& settings);
    DataSet get_server_intercept();
    void set_server_intercept(const DataSet& settings);
    DataSet get_cluster_intercept();
    void set_cluster_intercept(const DataSet& settings);
    DataSet get_directory_integration();
    void set_directory_integration(const DataSet& settings);
    DataSet get_cluster_directory_integration();
    void set_cluster_directory_integration(const DataSet& settings);
    DataSet get_banned();
    void set_banned(const DataSet& settings);
    DataSet get_cluster_banned();
    DataSet get_module(const std::string& module);
    void set_module(const std::string& module, const DataSet& settings);
    void update_module(const std::string& module, const DataSet& settings);

    // Server and cluster skins.
    DataSet list_server_skins();
    void create_server_skin(const std::string& skin);
    void rename_server_skin(const std::string& skin, const std::string& new_skin);
    void delete_server_skin(const std::string& skin);
    DataSet list_server_skin_files(const std::string& skin);
    DataSet read_server_skin_file(const std::string& skin, const std::string& file);
    void store_server_skin_file(const std::string& skin, const std::string& file, const std::string& data);
    void store_server_skin_file(const std::string& skin, const std::string& file);
    DataSet list_cluster_skins();
    void create_cluster_skin(const std::string& skin);
    void rename_cluster_skin(const std::string& skin, const std::string& new_skin);
    void delete_cluster_skin(const std::string& skin);
    DataSet list_cluster_skin_files(const std::string& skin);
    DataSet read_cluster_skin_file(const std::string& skin, const std::string& file);
    void store_cluster_skin_file(const std::string& skin, const std::string& file, const std::string& data);
    void store_cluster_skin_file(const std::string& skin, const std::string& file);

    // Domain skins; an empty domain names no domain (and drops the word "SKIN").
    DataSet list_domain_skins(const std::string& domain);
    void create_domain_skin(const std::string& domain, const std::string& skin);
    void rename_domain_skin(const std::string& domain, const std::string& skin, const std::string& new_skin);
    void delete_domain_skin(const std::string& domain, const std::string& skin);
    DataSet list_domain_skin_files(const std::string& domain, const std::string& skin);
    DataSet read_domain_skin_file(const std::string& domain, const std::string& skin, const std::string& file);
    void store_domain_skin_file(const std::string& domain, const std::string& skin, const std::string& file,
                                const std::string& data);
    void store_domain_skin_file(const std::string& domain, const std::string& skin, const std::string& file);

    // Web files of an account.
    DataSet get_web_files_info(const std::string& account);
    DataSet list_web_files(const std::string& account, const std::string& path);
    DataSet get_web_file(const std::string& account, const std::string& file);
    DataSet get_web_file(const std::string& account, const std::string& file, std::uint64_t offset,
                         std::uint64_t size);
    void put_web_file(const std::string& account, const std::string& file, const std::string& data);
    void put_web_file(const std::string& account, const std::string& file, const std::string& data,
                      std::uint64_t offset);
    void rename_web_file(const std::string& account, const std::string& file, const std::string& new_file);
    void delete_web_file(const std::string& account, const std::string& file);

    // Web user interface files of a domain.
    DataSet list_web_user_interface(const std::string& domain, const std::string& path);
    std::string get_web_user_interface(const std::string& domain, const std::string& file);
    void put_web_user_interface(const std::string& domain, const std::string& file, const std::string& data);
    void delete_web_user_interface(const std::string& domain, const std::string& file);
    void clear_web_user_cache(const std::string& domain);

    // Web user settings and sessions.
    DataSet get_server_web_user_defaults();
    void set_server_web_user_defaults(const DataSet& settings);
    DataSet get_cluster_web_user_defaults();
    void set_cluster_web_user_defaults(const DataSet& settings);
    DataSet get_web_user_defaults(const std::string& domain);
    void set_web_user_defaults(const std::string& domain, const DataSet& settings);
    DataSet get_web_user(const std::string& account);
    void set_web_user(const std::string& account, const DataSet& settings);
    DataSet get_effective_web_user(const std::string& account);
    std::string create_web_user_session(const std::string& account, const std::string& address,
                                        const std::string& skin);
    DataSet get_web_user_session(const std::string& session);
    void kill_web_user_session(const std::string& session);

    // Alerts.
    DataSet get_server_alerts();
    void set_server_alerts(const DataSet& alerts);
    void post_server_alert(const std::string& text);
    void remove_server_alert(const std::string& alert);
    DataSet get_cluster_alerts();
    void set_cluster_alerts(const DataSet& alerts);
    void post_cluster_alert(const std::string& text);
    void remove_cluster_alert(const std::string& alert);
    DataSet get_domain_alerts(const std::string& domain);
    void set_domain_alerts(const std::string& domain, const DataSet& alerts);
    void post_domain_alert(const std::string& domain, const std::string& text);
    void remove_domain_alert(const std::string& domain, const std::string& alert);
    DataSet get_account_alerts(const std::string& account);
    void set_account_alerts(const std::string& account, const DataSet& alerts);
    void post_account_alert(const std::string& account, const std::string& text);
    void remove_account_alert(const std::string& account, const std::string& alert);

    // Other commands.
    // Sends line as it stands (no command word); only a CR, LF or NUL in it is refused.
    void send_command(const std::string& line);
    DataSet route(const std::string& address, bool mail);
    std::string main_domain_name();
    std::string get_current_controller();
    std::string get_snmp_element(const std::string& element);
    // The text is escaped (line breaks as escapes, CR dropped) and then written as a
    // data-format string, so the server logs the escaped text.
    void write_log(int level, const std::string& text);
    void release_smtp_queue(const std::string& queue);
    void reject_queue_message(const std::string& message, const std::string& text);
    void refresh_os_data();
    void reload_directory_domains();
    void create_directory_domain(const std::string& domain, const DataSet& settings);
    void insert_directory_records(const std::string& target);
    void delete_directory_records(const std::string& target);
    void shutdown();

    // The session's state, for reading by the caller. socket: the connection's descriptor,
    // 0 when the session is closed. last_code, last_status: of the last response read
    // ("OK" after 200 and 201, otherwise the trimmed text after the code, control bytes shown
    // as "?" and cut to 1024 bytes, as every server text in an exception). last_body: the
    // text after the code of the last 200 or 201 response, without its line end.
    int socket = 0;
    std::uint16_t last_code = 0;
    std::string last_status;
    std::string last_body;

private:
    void connect(const std::string& host, std::uint16_t port);
    void login(const std::string& user, const std::string& password, int login_mode);
    // Ends the session and throws lar::InvalidLoginException with the refused response.
    [[noreturn]] void refuse_login(bool with_status);
    // Throws lar::ConnectionResetException when the session holds no connection.
    void require_open() const;
    // Forgets a descriptor the socket layer has closed, then passes the exception on.
    void drop_connection() noexcept;
    // Closes the connection after a protocol failure and throws lar::ProtocolException.
    [[noreturn]] void fail_protocol(const std::string& message);

    // The shapes of the commands: send and check; and then read data or its text.
    void run(const CommandLine& line);
    DataSet fetch(const CommandLine& line);
    std::string fetch_text(const CommandLine& line);

    std::string pending;  // bytes received past the last line read
    sock_time_limit connect_limit;
    sock_time_limit reply_limit;
};

}  // namespace cgp
