// The remaining commands: a raw line, routing, names, logging, queues and directories.

#include "cgp/cli/command_shapes.h"
#include "cgp/data/escape.h"

namespace cgp {

void CLI::send_command(const std::string& line) {
    require_raw_safe(line);
    send_and_check(line);
}

DataSet CLI::route(const std::string& address, bool mail) {
    return fetch(CommandLine("Route").name(address).word_if(mail, "mail"));
}

CLI_GET_TEXT(main_domain_name, "MainDomainName")
CLI_GET_TEXT(get_current_controller, "GetCurrentController")
CLI_GET_TEXT_BY_NAME(get_snmp_element, "GetSNMPElement")

void CLI::write_log(int level, const std::string& text) {
    require_text(text);
    // The server logs the escaped text: a line break shows as an escape, never as a break.
    run(CommandLine("WriteLog").number(std::int64_t{level}).string_or_empty(escape_string(text)));
}

CLI_DO_BY_NAME(release_smtp_queue, "ReleaseSMTPQueue")

void CLI::reject_queue_message(const std::string& message, const std::string& text) {
    run(CommandLine("RejectQueueMessage").name(message).optional_string(text));
}

CLI_DO(refresh_os_data, "RefreshOSData")
CLI_DO(reload_directory_domains, "ReloadDirectoryDomains")

void CLI::create_directory_domain(const std::string& domain, const DataSet& settings) {
    run(CommandLine("CreateDirectoryDomain").name(domain).data_if_entries(settings));
}

void CLI::insert_directory_records(const std::string& target) {
    run(CommandLine("insertDirectoryRecords").optional_name(target));
}

void CLI::delete_directory_records(const std::string& target) {
    run(CommandLine("deleteDirectoryRecords").optional_name(target));
}

CLI_DO(shutdown, "Shutdown")

}  // namespace cgp
