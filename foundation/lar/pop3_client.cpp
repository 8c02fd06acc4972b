#include "lar/pop3_client.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <string_view>

#include "lar/conversions.h"
#include "lar/exception.h"
#include "lar/md5.h"
#include "lar/socket_address.h"
#include "lar/trim.h"

namespace lar {

namespace {

constexpr char blanks[] = " \t\r\n";

bool has_line_break(const std::string& text) { return text.find_first_of("\r\n") != std::string::npos; }

bool is_positive(const std::string& reply) {
    return reply.size() >= 3 && strncasecmp(reply.c_str(), "+OK", 3) == 0;
}

}  // namespace

Pop3Client::Pop3Client(sock_time_limit time_limit) : time_limit(time_limit) {}

Pop3Client::~Pop3Client() {
    try {
        close();
    } catch (...) {
    }
}

void Pop3Client::drop_connection() {
    fd = 0;
    state = 0;
    pending.clear();
}

void Pop3Client::require_state(int wanted) const {
    if (state != wanted) throw ProtocolException();
}

// A failed send or receive has already closed the socket: the client forgets it before
// the exception goes on.
void Pop3Client::send_command(const std::string& command) {
    try {
        sock_send(fd, command, true, true, time_limit);
    } catch (const ConnectionResetException&) {
        drop_connection();
        throw;
    }
}

void Pop3Client::read_line(std::string& line) {
    try {
        sock_read_line(fd, line, pending, true, time_limit);
    } catch (const ConnectionResetException&) {
        drop_connection();
        throw;
    }
}

bool Pop3Client::read_reply(std::string& reply, bool trim) {
    read_line(reply);
    if (trim) rtrim(reply, blanks);
    if (is_positive(reply)) return true;
    close();
    return false;
}

void Pop3Client::connect(const std::string& address, std::uint16_t port) {
    require_state(0);
    const sockaddr_in peer = sock_make_address(address, port, true);
    sock_close(fd);  // whatever an earlier failed attempt left
    pending.clear();
    fd = sock_create(false, false);
    if (fd < 0) {
        fd = 0;
        throw UnableToConnectException();
    }
    try {
        sock_connect(fd, peer, true, time_limit);
    } catch (...) {
        sock_close(fd);
        throw;
    }
    if (!read_reply(last_reply, true)) throw InvalidServerPromptException();
    greeting = last_reply;
    state = 1;
}

void Pop3Client::login(const std::string& user, const std::string& password, bool use_apop) {
    require_state(1);
    // A line break would let the caller's text smuggle in commands of its own.
    if (has_line_break(user) || has_line_break(password)) throw InvalidLoginException();
    if (use_apop) {
        send_command(apop_command(greeting, user, password));
        if (!read_reply(last_reply, true)) throw InvalidLoginException();
    } else {
        send_command("USER " + user);
        if (!read_reply(last_reply, true)) throw InvalidLoginException();
        send_command("PASS " + password);
        if (!read_reply(last_reply, true)) throw InvalidLoginException();
    }
    state = 2;
}

unsigned Pop3Client::stat() {
    require_state(2);
    send_command("STAT");
    if (!read_reply(last_reply, true)) throw InvalidServerResponseException();
    // "+OK count size": the count must be there, after one separator, and fit.
    std::uint64_t count = 0;
    std::size_t at = 4;
    const bool separated = last_reply.size() > at && std::isspace(static_cast<unsigned char>(last_reply[3]));
    while (separated && at < last_reply.size() && std::isdigit(static_cast<unsigned char>(last_reply[at])) &&
           count <= UINT_MAX)
        count = count * 10 + static_cast<unsigned>(last_reply[at++] - '0');
    if (at == 4 || count > UINT_MAX) {
        close();
        throw InvalidServerResponseException();
    }
    return static_cast<unsigned>(count);
}

namespace {

// Writes the lines of one received line to out. The reader has already ended it at LF
// (dropping a CR right before it); a lone CR inside ends a line too. True at the end
// mark, a line of "." (a leading ".." is an escaped data line).
bool copy_lines(std::string_view received, std::ostream& out) {
    for (;;) {
        const std::size_t end = std::min(received.find('\r'), received.size());
        std::string_view line = received.substr(0, end);
        if (!line.empty() && line[0] == '.') {
            if (line.size() < 2 || line[1] != '.') return true;
            line.remove_prefix(1);
        }
        out << line << '\n';
        if (end == received.size()) return false;
        received.remove_prefix(end + 1);
    }
}

}  // namespace

void Pop3Client::retrieve(std::uint64_t number, std::ostream& out) {
    require_state(2);
    send_command("RETR " + to_string(static_cast<unsigned long>(number)));
    std::string line;
    if (!read_reply(line, false)) {
        last_reply = line;
        rtrim(last_reply, blanks);
        throw InvalidServerResponseException();
    }
    // The status line may itself end at a lone CR, with message text after it.
    const std::size_t status_end = line.find('\r');
    last_reply = line.substr(0, status_end);
    bool ended = status_end != std::string::npos && copy_lines(std::string_view(line).substr(status_end + 1), out);
    while (!ended) {
        read_line(line);
        ended = copy_lines(line, out);
    }
    // Whatever came after the end mark is not part of any reply we asked for.
    pending.clear();
}

void Pop3Client::remove(std::uint64_t number) {
    require_state(2);
    send_command("DELE " + to_string(static_cast<unsigned long>(number)));
    if (!read_reply(last_reply, false)) throw InvalidServerResponseException();
}

void Pop3Client::close() {
    if (fd != 0) {
        const sock_time_limit wait = std::min(time_limit, quit_time_limit);
        if (sock_send(fd, "QUIT", true, false, wait)) {
            std::string answer;
            if (sock_read_line(fd, answer, pending, false, wait)) sock_close(fd);
        }
    }
    drop_connection();
}

std::string Pop3Client::apop_command(const std::string& greeting, const std::string& user,
                                     const std::string& password) {
    if (has_line_break(user)) throw InvalidLoginException();
    const std::size_t open = greeting.find('<');
    if (open == std::string::npos) throw InvalidServerPromptException();
    const std::size_t close_at = greeting.find('>', open);
    if (close_at == std::string::npos) throw InvalidServerPromptException();
    MD5 md5;
    md5.update(greeting.substr(open, close_at - open + 1));
    md5.update(password);
    return "APOP " + user + " " + MD5::hex_digest(md5.finalize());
}

}  // namespace lar
