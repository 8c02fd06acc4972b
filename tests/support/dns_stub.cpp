#include "dns_stub.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "temp_dir.h"

namespace test_support {

namespace {

constexpr std::uint16_t dns_port = 53;
constexpr std::chrono::milliseconds poll_step{50};  // how soon the thread sees that it is to stop
// Answers waiting to be sent late, at most: beyond, a query gets none, as from a server
// overwhelmed. Far more than a test's resolver asks within any delay it sets.
constexpr std::size_t most_late_answers = 4096;
// Addresses of 127.53.0.0/16 tried before giving up: parallel runs of the suite each hold one.
constexpr unsigned addresses_tried = 512;

// RFC 1035, 4.1.1.
constexpr std::size_t header_length = 12;
constexpr std::uint16_t flag_response = 0x8000;
constexpr std::uint16_t flag_authoritative = 0x0400;
constexpr std::uint16_t flag_recursion_desired = 0x0100;
constexpr std::uint16_t flag_recursion_available = 0x0080;
constexpr unsigned opcode_query = 0;
constexpr std::uint16_t rcode_format_error = 1;
constexpr std::uint16_t rcode_no_such_name = 3;
constexpr std::uint16_t rcode_not_implemented = 4;
constexpr std::uint16_t rcode_refused = 5;
constexpr std::uint16_t type_a = 1;
constexpr std::uint16_t class_in = 1;
constexpr std::size_t max_label = 63;
constexpr std::size_t max_name = 255;  // on the wire, the final zero byte included
constexpr std::uint16_t pointer_to_question = 0xC000 | header_length;
constexpr std::uint32_t answer_ttl = 60;

constexpr const char* nscd_directory = "/var/run/nscd";

std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::uint16_t read16(const std::string& message, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(message[at]) << 8) |
                                      static_cast<unsigned char>(message[at + 1]));
}

void put16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value >> 8));
    out.push_back(static_cast<char>(value & 0xFF));
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value >> 16));
    put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
}

// The one question of a query: its name dotted and in lower case, and where it ends.
struct question {
    std::string name;
    std::uint16_t type = 0;
    std::uint16_t qclass = 0;
    std::size_t end = 0;
};

// Reads the question that follows the header; nothing when it runs past the message, a label
// is too long or the name is. Queries need no compression: a pointer is not followed.
std::optional<question> read_question(const std::string& message) {
    question q;
    std::size_t at = header_length;
    std::size_t wire_length = 1;
    for (;;) {
        if (at >= message.size()) return std::nullopt;
        const std::size_t length = static_cast<unsigned char>(message[at++]);
        if (length == 0) break;
        if (length > max_label || message.size() - at < length) return std::nullopt;
        wire_length += length + 1;
        if (wire_length > max_name) return std::nullopt;
        if (!q.name.empty()) q.name += '.';
        q.name += lower(message.substr(at, length));
        at += length;
    }
    if (message.size() - at < 4) return std::nullopt;
    q.type = read16(message, at);
    q.qclass = read16(message, at + 2);
    q.end = at + 4;
    return q;
}

// The header of a reply to a query with flags: the query's id, opcode and wish for recursion.
std::string reply_header(const std::string& query, std::uint16_t rcode, std::uint16_t questions,
                         std::uint16_t answers) {
    const std::uint16_t flags = read16(query, 2);
    std::string out = query.substr(0, 2);
    put16(out, static_cast<std::uint16_t>(flag_response | (flags & 0x7800) | flag_authoritative |
                                          (flags & flag_recursion_desired) | flag_recursion_available | rcode));
    put16(out, questions);
    put16(out, answers);
    put16(out, 0);
    put16(out, 0);
    return out;
}

}  // namespace

std::unique_ptr<DnsStub> DnsStub::open(std::string& why_not) {
    const unsigned first = static_cast<unsigned>(::getpid());
    for (unsigned i = 0; i < addresses_tried; ++i) {
        const unsigned n = (first + i) % (256 * 254);
        const std::string address = "127.53." + std::to_string(n / 254) + "." + std::to_string(n % 254 + 1);
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            why_not = std::string("no UDP socket: ") + std::strerror(errno);
            return nullptr;
        }
        sockaddr_in where{};
        where.sin_family = AF_INET;
        where.sin_port = htons(dns_port);
        ::inet_pton(AF_INET, address.c_str(), &where.sin_addr);
        // No SO_REUSEADDR: a bind that succeeds holds the address and port for this server alone.
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0)
            return std::unique_ptr<DnsStub>(new DnsStub(fd, address));
        const int error = errno;
        ::close(fd);
        if (error == EACCES || error == EPERM) {
            why_not = "binding UDP port 53 needs root (CAP_NET_BIND_SERVICE)";
            return nullptr;
        }
        if (error != EADDRINUSE) {
            why_not = "cannot bind " + address + ":53: " + std::strerror(error);
            return nullptr;
        }
    }
    why_not = "port 53 of every address of 127.53.0.0/16 tried is taken";
    return nullptr;
}

DnsStub::DnsStub(int fd, std::string address) : fd_(fd), address_(std::move(address)) {
    thread_ = std::thread([this] { serve(); });
}

DnsStub::~DnsStub() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
}

void DnsStub::set(const std::string& name, const std::string& ipv4) {
    in_addr parsed{};
    if (::inet_pton(AF_INET, ipv4.c_str(), &parsed) != 1)
        throw std::invalid_argument("not an IPv4 address: " + ipv4);
    std::lock_guard<std::mutex> guard(mutex_);
    table_[lower(name)] = std::string(reinterpret_cast<const char*>(&parsed.s_addr), 4);
}

void DnsStub::remove(const std::string& name) {
    std::lock_guard<std::mutex> guard(mutex_);
    table_.erase(lower(name));
}

unsigned DnsStub::queries_for(const std::string& name) const {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = asked_.find(lower(name));
    return found == asked_.end() ? 0 : found->second;
}

std::vector<BindMount> DnsStub::name_service_files(const std::string& dir, const std::string& options_line) const {
    std::string resolv = "nameserver " + address_ + "\n";
    if (!options_line.empty()) resolv += options_line + "\n";
    write_file(dir + "/resolv.conf", resolv);
    write_file(dir + "/nsswitch.conf",
               "passwd: files\ngroup: files\nshadow: files\nhosts: files dns\nnetworks: files\n"
               "protocols: files\nservices: files\n");
    std::vector<BindMount> files = {{dir + "/resolv.conf", "/etc/resolv.conf"},
                                    {dir + "/nsswitch.conf", "/etc/nsswitch.conf"}};
    // A name service cache daemon would look names up for the program with the machine's own
    // resolver: its socket is hidden under an empty directory.
    std::error_code ignored;
    if (std::filesystem::is_directory(nscd_directory, ignored)) {
        std::filesystem::create_directories(dir + "/no-nscd");
        files.push_back({dir + "/no-nscd", nscd_directory});
    }
    return files;
}

void DnsStub::serve() {
    std::string datagram(65536, '\0');
    while (!stopping_) {
        const std::chrono::milliseconds next_due = send_due();
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(next_due.count())) > 0) read_query(datagram);
    }
}

void DnsStub::read_query(std::string& datagram) {
    sockaddr_in from{};
    socklen_t from_length = sizeof from;
    const ssize_t got = ::recvfrom(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_length);
    if (got < 0) return;
    ++queries_;
    std::string reply = reply_to(datagram.substr(0, static_cast<std::size_t>(got)));
    if (reply.empty() || silent_) return;
    const std::chrono::milliseconds delay(delay_ms_.load());
    if (delay <= std::chrono::milliseconds::zero()) {
        send(reply, from, from_length);
    } else if (late_.size() < most_late_answers) {
        late_.emplace(clock::now() + delay, late_answer{std::move(reply), from, from_length});
    }
}

std::chrono::milliseconds DnsStub::send_due() {
    const clock::time_point now = clock::now();
    while (!late_.empty() && late_.begin()->first <= now) {
        const late_answer& due = late_.begin()->second;
        if (!silent_) send(due.reply, due.to, due.to_length);  // down meanwhile: it never goes out
        late_.erase(late_.begin());
    }
    if (late_.empty()) return poll_step;
    return std::min(poll_step, std::chrono::ceil<std::chrono::milliseconds>(late_.begin()->first - now));
}

void DnsStub::send(const std::string& reply, const sockaddr_in& to, socklen_t to_length) {
    ::sendto(fd_, reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), to_length);
}

std::string DnsStub::reply_to(const std::string& query) {
    // Too short for a header, or a response itself: never answered, so that no two servers
    // can answer each other for ever.
    if (query.size() < header_length || (read16(query, 2) & flag_response) != 0) return "";
    if (((read16(query, 2) >> 11) & 0xF) != opcode_query) return reply_header(query, rcode_not_implemented, 0, 0);
    const std::optional<question> q = read16(query, 4) == 1 ? read_question(query) : std::nullopt;
    if (!q) return reply_header(query, rcode_format_error, 0, 0);

    std::lock_guard<std::mutex> guard(mutex_);
    ++asked_[q->name];
    const std::string asked = query.substr(header_length, q->end - header_length);
    if (q->qclass != class_in) return reply_header(query, rcode_refused, 1, 0) + asked;
    const auto found = table_.find(q->name);
    if (found == table_.end()) return reply_header(query, rcode_no_such_name, 1, 0) + asked;
    if (q->type != type_a) return reply_header(query, 0, 1, 0) + asked;
    std::string reply = reply_header(query, 0, 1, 1) + asked;
    put16(reply, pointer_to_question);
    put16(reply, type_a);
    put16(reply, class_in);
    put32(reply, answer_ttl);
    put16(reply, 4);
    return reply + found->second;
}

}  // namespace test_support
