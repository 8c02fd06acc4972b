// The session: connecting, logging in, the line and response layer, quitting.

#include <algorithm>
#include <string_view>

#include "cgp/cli/cli.h"
#include "cgp/cli/command_line.h"
#include "lar/pop3_client.h"
#include "lar/socket_address.h"

namespace cgp {

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t code_ok = 200;
constexpr std::uint16_t code_inline_data = 201;
constexpr std::uint16_t code_password_wanted = 300;
constexpr unsigned highest_code = 999;
constexpr char ok_status[] = "OK";
constexpr char login_refused_message[] = "Invalid username or password";
constexpr char line_too_long_message[] = "response line too long";
constexpr std::string_view white_space = " \t\r\n";
// How long "Quit" waits for its answer at most: a session that is ending does not wait a
// whole reply limit on a server that no longer answers.
constexpr sock_time_limit quit_time_limit = 10s;
// Server text kept in a status or an exception message, at most.
constexpr std::size_t max_server_text = 1024;

// Server text made fit for a log line: control bytes shown as "?", and cut to a sane length.
std::string harmless(std::string_view text) {
    std::string result(text.substr(0, max_server_text));
    for (char& c : result)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return result;
}

bool is_success(unsigned code) { return code == code_ok || code == code_inline_data; }

std::string trim(std::string_view text) {
    const std::size_t first = text.find_first_not_of(white_space);
    if (first == std::string_view::npos) return {};
    const std::size_t last = text.find_last_not_of(white_space);
    return std::string(text.substr(first, last - first + 1));
}

// The decimal number at the start of text (white space before it skipped); 0 when there is
// none, and highest_code + 1 for anything larger than a response code can be.
unsigned leading_code(std::string_view text) {
    std::size_t at = 0;
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
    unsigned code = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        code = code * 10 + static_cast<unsigned>(text[at] - '0');
        if (code > highest_code) return highest_code + 1;
    }
    return code;
}

}  // namespace

std::string CLI::default_host = "127.0.0.1";
std::uint16_t CLI::default_port = 106;
std::string CLI::default_user;
std::string CLI::default_password;
int CLI::default_login_mode = CLI::login_apop;
sock_time_limit CLI::connect_time_limit = 10s;
sock_time_limit CLI::reply_time_limit = 60s;

CLI::CLI(const std::string& host, std::uint16_t port, const std::string& user, const std::string& password,
         int login_mode)
    : connect_limit(connect_time_limit), reply_limit(reply_time_limit) {
    if (login_mode < login_user_pass || login_mode > login_webuser)
        throw lar::ProtocolException(invalid_argument_message, 0);
    require_raw_safe(user);
    require_raw_safe(password);
    try {
        connect(host, port);
        login(user, password, login_mode);
    } catch (...) {
        sock_close(socket);  // no "Quit": the session never came up
        throw;
    }
}

CLI::CLI() : CLI(default_host, default_port, default_user, default_password, default_login_mode) {}

CLI::~CLI() { quit(); }

void CLI::connect(const std::string& host, std::uint16_t port) {
    sock_startup();
    socket = sock_create(false, true);
    const sockaddr_in address = sock_make_address(host, port, true);
    sock_connect(socket, address, true, connect_limit);
}

void CLI::login(const std::string& user, const std::string& password, int login_mode) {
    const std::string greeting = read_line();
    switch (login_mode) {
        case login_apop:
            send_line(lar::Pop3Client::apop_command(greeting, user, password));
            break;
        case login_webuser:
            send_line("AUTH WEBUSER " + user + " " + password);
            break;
        default:
            send_line("user " + user);
            read_response(false);
            if (last_code != code_password_wanted) refuse_login(false);
            send_line("pass " + password);
            break;
    }
    read_response(false);
    if (last_code != code_ok) refuse_login(true);
    send_line("inline");
    read_response(false);
}

void CLI::refuse_login(bool with_status) {
    const std::string status = last_status;
    const std::uint16_t code = last_code;
    quit();
    last_status = status;
    last_code = code;
    std::string message = login_refused_message;
    if (with_status && !status.empty()) message += " (" + status + ")";
    throw lar::InvalidLoginException(message, code);
}

void CLI::quit() noexcept {
    if (socket != 0) {
        reply_limit = std::min(reply_limit, quit_time_limit);
        try {
            send_line("Quit");
            read_response(true);
        } catch (...) {
            // The session ends either way.
        }
    }
    sock_close(socket);
    pending.clear();
}

void CLI::drop_connection() noexcept {
    socket = 0;  // already closed by the socket layer
    pending.clear();
}

void CLI::fail_protocol(const std::string& message) {
    sock_close(socket);
    pending.clear();
    throw lar::ProtocolException(message, 0);
}

void CLI::require_open() const {
    // Descriptor 0 is standard input: a closed session must never pass it on.
    if (socket <= 0) throw lar::ConnectionResetException();
}

void CLI::send_line(const std::string& line) {
    require_open();
    try {
        sock_send(socket, line, true, true, reply_limit);
    } catch (const lar::SocketException&) {
        drop_connection();
        throw;
    }
}

std::string CLI::read_line() {
    require_open();
    std::string line;
    try {
        sock_read_line(socket, line, pending, true, reply_limit);
    } catch (const lar::SocketException&) {
        drop_connection();
        if (line.size() > sock_max_line_length) throw lar::ProtocolException(line_too_long_message, 0);
        throw;
    }
    return line;
}

void CLI::read_response(bool throw_on_error) {
    const std::string line = read_line();
    if (!line.empty() && line.front() == ' ') {
        sock_close(socket);
        pending.clear();
        throw lar::InvalidServerResponseException(harmless(trim(line)), 0);
    }
    const std::size_t blank = line.find(' ');
    const unsigned code = leading_code(std::string_view(line).substr(0, blank));
    if (code == 0 || code > highest_code) fail_protocol(harmless(line));
    last_code = static_cast<std::uint16_t>(code);
    const std::string_view after_code = blank == std::string::npos ? std::string_view(line)
                                                                   : std::string_view(line).substr(blank + 1);
    if (is_success(code)) {
        last_body = after_code;
        last_status = ok_status;
        return;
    }
    last_status = harmless(trim(after_code));
    if (throw_on_error) throw CLIException(last_status, last_code);
}

void CLI::send_and_check(const std::string& line) {
    send_line(line);
    read_response(true);
}

std::string CLI::read_body() { return last_code == code_inline_data ? last_body : read_line(); }

DataSet CLI::read_data() { return parse_data(read_body()); }

void CLI::run(const CommandLine& line) { send_and_check(line.text()); }

DataSet CLI::fetch(const CommandLine& line) {
    run(line);
    return read_data();
}

std::string CLI::fetch_text(const CommandLine& line) {
    const DataSet value = fetch(line);
    const int type = value->type_id;
    return type == type_string || type == type_data_block ? value->text : std::string();
}

bool CLI::try_get_cluster_domain_defaults() {
    send_line("GetClusterDomainDefaults");
    read_response(false);
    // A 200 is followed by its data line: read it, or the next command would take it for
    // its own response.
    if (last_code == code_ok) read_line();
    return is_success(last_code);
}

}  // namespace cgp
