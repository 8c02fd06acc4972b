// Primaries named by host name while the resolver says nothing, or answers late, through the
// built program's pipes under steady traffic. The program runs in a mount namespace of its own
// whose resolv.conf names a scripted name server on loopback (test_support::DnsStub), with
// glibc's own time limits (5 s a try, 2 tries) unless a test says otherwise: the point is that
// no request waits them out. A request waits for the lookups of its domain's names, all of them
// together, at most the connect limit: a name never resolved fails within it, an answer that
// comes within it is used, a name known keeps its last address past its lifetime, the domains
// whose rows are addresses keep their service, and once the resolver answers again its answers
// are used. The program under test has every limit of the real one a tenth as long
// (short_limits_main.cpp, OUTAGE_LIMITS), a host name's address lifetime among them; glibc's
// are not: a lookup the resolver does not answer outlasts ten of a request's waits. Names
// coming due under load are tested with the real limits but a name's lifetime
// (LIFETIME_LIMITS). Binding port 53 and mounting need root: without it the tests skip.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "dns_stub.h"
#include "piped_process.h"
#include "smtp_peer.h"
#include "steady_traffic.h"

namespace apptest {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// The outage program's wait for a connection, and so for a lookup.
constexpr auto connect_limit = 1s;
// Room for a machine busy with sanitizer builds, on top of a wait the program may make; far
// below the resolver's own 10 s.
constexpr auto margin = 2s;
// From the moment the resolver's silence matters, other domains may lose their service for
// about the first 1.5 s: with room for a busy machine.
constexpr auto first_seconds = 2500ms;
// How long a resolved address is used before it is looked up again (the outage program's).
constexpr auto address_lifetime = 6s;
// glibc's time for a lookup that its one name server does not answer: two tries of 5 s.
constexpr auto resolver_try = 5s;
constexpr auto resolver_time = 2 * resolver_try;
// From the resolver's return until a name's new answer is used: what is left of glibc's time
// for a lookup begun while it was silent (its second try of 5 s), then the wait before the
// next lookup (3 s in the outage program), with room.
constexpr auto back_within = 20s;
// A resolver that gives a lookup up within a second, and so tells the program of its silence
// about as soon as a request stops waiting for it.
const std::string quick_resolver = "options timeout:1 attempts:1";

// Three host names, each the primary of ten domains, on the scripted primary.
constexpr unsigned named_domains = 30;
constexpr unsigned host_names = 3;
constexpr unsigned address_domains = 5;

std::string named_domain(unsigned i) { return "n" + std::to_string(i) + ".test"; }
std::string host_of(unsigned i) { return "mx" + std::to_string(i % host_names) + ".n.test"; }
std::string address_domain(unsigned i) { return "h" + std::to_string(i) + ".test"; }

bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

bool logs_starting(const std::vector<std::string>& lines, const std::string& start) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return starts_with(line, start); });
}

std::string failure_to_resolve(unsigned seq, const std::string& host) {
    return std::to_string(seq) + " FAILURE \"Unable to resolve the address of server " + host + "\"";
}

bool refused_for_room(const std::string& reply) {
    return reply.find(" FAILURE \"Too many requests in queue") != std::string::npos;
}

// The refusal to ask again of a request for a domain whose current server is host, while the
// requests waiting for lookups of host names hold up too many of the program's places.
std::string lookups_crowding(unsigned seq, const std::string& host) {
    return std::to_string(seq) + " FAILURE \"The lookup of server " + host +
           " is holding up too many requests, try again in a few seconds.\"";
}

std::string no_answer_line(const std::string& host, const std::string& address) {
    return "No answer from the resolver for " + host + ", using its last address " + address;
}

// A socket of the test's own, closed with the object.
struct Socket {
    explicit Socket(int type) : fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    const int fd;
};

sockaddr_in address_of(const std::string& ipv4, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, ipv4.c_str(), &address.sin_addr);
    return address;
}

// A TCP port of 127.0.0.2 held by a socket that never listens: connections to it are refused.
struct RefusingPort {
    explicit RefusingPort(std::uint16_t port) {
        const sockaddr_in address = address_of("127.0.0.2", port);
        held = socket.fd >= 0 &&
               ::bind(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    Socket socket{SOCK_STREAM};
    bool held = false;
};

using request = SteadyTraffic::request;

// The program's log lines of each request ("* [seq] ..."), read once the traffic is over.
class ProgramLog {
public:
    explicit ProgramLog(const std::vector<std::string>& lines) {
        for (const std::string& line : lines) {
            if (!starts_with(line, "* [")) continue;
            const std::size_t end = line.find("] ");
            if (end == std::string::npos) continue;
            by_seq[static_cast<unsigned>(std::stoul(line.substr(3, end - 3)))].push_back(line.substr(end + 2));
        }
    }
    const std::vector<std::string>& of(unsigned seq) const {
        static const std::vector<std::string> none;
        const auto found = by_seq.find(seq);
        return found == by_seq.end() ? none : found->second;
    }

private:
    std::map<unsigned, std::vector<std::string>> by_seq;
};

// What a check of many requests found wrong, reported as one failure: how many, and the
// first few with the program's log of each.
class Findings {
public:
    Findings(const ProgramLog& log, std::string title) : log(log), title(std::move(title)) {}

    // Notes r as wrong, with what was expected, unless right.
    void check(bool right, const request& r, const std::string& expected) {
        if (!right) found.emplace_back(r, expected);
    }
    void report() const {
        if (found.empty()) return;
        std::ostringstream out;
        out << found.size() << " requests wrong: " << title;
        for (std::size_t i = 0; i < std::min<std::size_t>(found.size(), 3); ++i) {
            const request& r = found[i].first;
            out << "\n- " << r.user << "@" << r.domain << ", sent at " << r.sent / 1ms << " ms: ";
            if (r.reply.empty())
                out << "no reply";
            else
                out << "answered at " << r.answered / 1ms << " ms: " << r.reply;
            out << "\n  expected: " << found[i].second;
            for (const std::string& line : log.of(r.seq)) out << "\n  * " << line;
        }
        ADD_FAILURE() << out.str();
    }

private:
    const ProgramLog& log;
    const std::string title;
    std::vector<std::pair<request, std::string>> found;
};

// The program with a scripted name server as its resolver, one scripted primary listening on
// two ports: the first for the domains named by host name, the second for those whose rows
// are its address.
class SilentResolver : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        if (const std::string& why = test_support::private_mounts_unavailable(); !why.empty())
            GTEST_SKIP() << "the program cannot be given a resolv.conf of its own: " << why;
        std::string why_not;
        stub = test_support::DnsStub::open(why_not);
        if (!stub) GTEST_SKIP() << "no scripted name server: " << why_not;
        // The first port is the moved host's too, refused on 127.0.0.2 before it moves.
        for (int attempt = 0; attempt < 20 && !(refusing && refusing->held); ++attempt) {
            primary = std::make_unique<SmtpPeer>(std::set<std::string>{}, 0, 2);
            refusing = std::make_unique<RefusingPort>(primary->port(0));
        }
        ASSERT_TRUE(refusing->held) << "no port of 127.0.0.1 free on 127.0.0.2 too";
        primary->set_recording(false);
        primary->set_responder([this](const std::string& command, unsigned) {
            const std::size_t open = command.find('<');
            if (starts_with(command, "RCPT") && open != std::string::npos && command.compare(open + 1, 1, "k") == 0)
                return say("250 2.1.5 Ok");
            return primary->standard_answer(command);
        });
        for (unsigned i = 0; i < host_names; ++i) stub->set(host_of(i), "127.0.0.1");
        for (unsigned i = 0; i < named_domains; ++i) db().add_server(named_domain(i), host_of(i), named_port(), 1);
        for (unsigned i = 0; i < address_domains; ++i)
            db().add_server(address_domain(i), "127.0.0.1", address_port(), 1);
    }

    std::uint16_t named_port() const { return primary->port(0); }
    std::uint16_t address_port() const { return primary->port(1); }

    // Starts the program (the outage program unless another is named) with the stub as its
    // resolver, glibc's time limits untouched unless resolver_options (a resolv.conf "options"
    // line) says otherwise.
    void start_program(const std::string& resolver_options = "",
                       const std::string& program = MERVALE_OUTAGE_LIMITS_PROGRAM) {
        close_db();
        system_files = stub->name_service_files(dir.path(), resolver_options);
        start({}, program);
    }

    // The primary's verdict of r, routed to address and port.
    static std::string verdict(const request& r, std::uint16_t port, const std::string& address = "127.0.0.1") {
        const std::string seq = std::to_string(r.seq);
        return r.user[0] == 'k' ? seq + " ROUTED " + route(r.user, r.domain, port, address)
                                : seq + " ERROR Username not found";
    }

    // Users fresh each time, so that no verdict comes from the cache and every request needs
    // its route's address: "k..." exists, "u..." does not.
    static std::string fresh_user(unsigned, unsigned seq) {
        return (seq % 2 == 0 ? "k" : "u") + std::to_string(seq);
    }

    // The traffic's streams: the domains named by host name (the fixture's, unless given), and
    // the domains whose rows are addresses.
    static std::vector<SteadyTraffic::stream> streams(
        std::vector<std::string> named = numbered_domains("n", named_domains)) {
        // As the silent-primary tests: enough for the named domains to fill the helper's queue
        // in about 2 s were each to wait out the resolver, and the others' steady 10 a second.
        return {{std::move(named), 1000ms / 35, fresh_user},
                {numbered_domains("h", address_domains), 100ms, fresh_user}};
    }

    // Checks the address domains' requests: their verdicts always, no failure but for want of
    // room, and that only in the first seconds from one of the moments given.
    void check_address_domains(const std::vector<request>& traffic, const ProgramLog& log,
                               const std::vector<clock_type::duration>& silence_begins) {
        Findings wrong(log, "domains whose rows are addresses");
        for (const request& r : traffic) {
            if (!starts_with(r.domain, "h")) continue;
            const bool in_first_seconds = std::any_of(
                silence_begins.begin(), silence_begins.end(),
                [&r](clock_type::duration at) { return r.sent >= at && r.sent < at + first_seconds; });
            if (refused_for_room(r.reply) && in_first_seconds) continue;
            wrong.check(r.reply == verdict(r, address_port()), r, verdict(r, address_port()));
        }
        wrong.report();
    }

    // Whether r was answered within about the connect limit, as no request waits out the
    // resolver; else noted as wrong.
    static bool in_time(Findings& wrong, const request& r) {
        const bool answered = !r.reply.empty() && r.answered - r.sent < connect_limit + margin;
        wrong.check(answered, r, "a reply within " + std::to_string((connect_limit + margin) / 1ms) + " ms");
        return answered;
    }

    // The longest a request of a named domain waited, in the test's XML report: how much of
    // the margin a run takes.
    void record_slowest_reply(const std::vector<request>& traffic) {
        clock_type::duration slowest{};
        for (const request& r : traffic)
            if (!starts_with(r.domain, "h") && !r.reply.empty()) slowest = std::max(slowest, r.answered - r.sent);
        RecordProperty("slowest_named_reply_ms", static_cast<int>(slowest / 1ms));
    }

    // Checks the log of r, whose primaries' names hosts (the first listed first) did not
    // resolve: it says so of each, and that no server could be asked; or it did not wait for
    // another request checking the domain. Whether it says the names did not resolve.
    static bool check_unresolved_log(Findings& wrong, const ProgramLog& log, const request& r,
                                     const std::vector<std::string>& hosts) {
        const std::vector<std::string>& lines = log.of(r.seq);
        if (logs_starting(lines, "Unable to resolve server name " + hosts.front())) {
            for (const std::string& host : hosts)
                wrong.check(logs_starting(lines, "Unable to resolve server name " + host), r,
                            "the line saying " + host + " does not resolve");
            const std::string none_found = "Unable to find a valid connection for domain " + r.domain;
            wrong.check(contains(lines, none_found), r, "the line " + none_found);
            return true;
        }
        const std::string another = "Another request is still checking domain " + r.domain +
                                    ", address not verified";
        wrong.check(contains(lines, another), r, "the line saying the name does not resolve, or " + another);
        return false;
    }

    // Checks r, a request of a domain whose names hosts (the first listed first) the resolver
    // never answered for, the resolver silent from the start: answered in time, that the first
    // does not resolve; or, in the first seconds only, refused for the program to be asked
    // again: for want of room in the queue, or because the requests waiting for the first
    // lookups crowd the domains' further requests out. Once a lookup has been waited for the
    // connect limit in vain nobody waits for it, though glibc's lookup still runs. Whether its
    // log says the names did not resolve.
    static bool check_never_resolved(Findings& wrong, const ProgramLog& log, const request& r,
                                     const std::vector<std::string>& hosts) {
        if (refused_for_room(r.reply) && r.sent < first_seconds) return false;
        if (!in_time(wrong, r)) return false;
        if (r.reply == lookups_crowding(r.seq, hosts.front()) && r.sent < first_seconds) return false;
        wrong.check(r.reply == failure_to_resolve(r.seq, hosts.front()), r,
                    failure_to_resolve(r.seq, hosts.front()));
        return check_unresolved_log(wrong, log, r, hosts);
    }

    std::unique_ptr<test_support::DnsStub> stub;
    std::unique_ptr<SmtpPeer> primary;
    std::unique_ptr<RefusingPort> refusing;
};

// The scripted name server as a program in the namespace sees it, through glibc's own
// lookups (getent), with a short resolver limit so that its silence is seen in seconds;
// malformed queries get an error or nothing, and leave it answering; and an answer it gives
// late holds up no other.
TEST_F(SilentResolver, TheProgramsResolverIsTheScriptedServer) {
    constexpr auto resolver_limit = 3s;
    stub->set("mx.n1.test", "127.0.0.9");
    const std::vector<test_support::BindMount> files = stub->name_service_files(
        dir.path(), "options timeout:" + std::to_string(resolver_limit / 1s) + " attempts:1");
    struct lookup_case {
        const char* what;
        std::string database;  // ahostsv4 asks for A only, ahosts for AAAA too
        std::string name;
        bool silent;
        int status;          // getent's: 0 found, 2 not found
        std::string output;  // its first line, blanks squeezed
        unsigned queries;    // the server receives at least
    };
    const std::vector<lookup_case> cases = {
        {"an A query", "ahostsv4", "mx.n1.test", false, 0, "127.0.0.9 STREAM mx.n1.test", 1},
        {"A and AAAA, the latter empty", "ahosts", "mx.n1.test", false, 0, "127.0.0.9 STREAM mx.n1.test", 2},
        {"a name in capitals", "ahostsv4", "MX.N1.TEST", false, 0, "127.0.0.9 STREAM MX.N1.TEST", 1},
        {"no such name", "ahostsv4", "mx.none.test", false, 2, "", 1},
        {"the server silent", "ahostsv4", "mx.n1.test", true, 2, "", 1},
    };
    for (const lookup_case& c : cases) {
        SCOPED_TRACE(c.what);
        stub->set_silent(c.silent);
        const unsigned before = stub->queries();
        test_support::ProcessOptions options;
        options.bind_mounts = files;
        const auto started = clock_type::now();
        test_support::PipedProcess getent("/usr/bin/getent", {c.database, c.name}, options);
        std::string first = getent.read_line(started + 20s).value_or("");
        first.erase(std::unique(first.begin(), first.end(), [](char a, char b) { return a == ' ' && b == ' '; }),
                    first.end());
        EXPECT_EQ(getent.wait_exit(started + 20s), c.status);
        const auto took = clock_type::now() - started;
        EXPECT_EQ(first, c.output);
        EXPECT_GE(stub->queries() - before, c.queries);
        // An answer comes before the resolver's time limit; silence costs all of it.
        if (c.silent)
            EXPECT_GE(took, resolver_limit);
        else
            EXPECT_LT(took, resolver_limit);
    }
    EXPECT_GE(stub->queries_for("mx.n1.test"), 5u);
    stub->set_silent(false);

    // Malformed datagrams, each followed by a good query: the first reply is a format error or
    // the good query's answer, never anything else, and the server goes on answering.
    const Socket query_socket(SOCK_DGRAM);
    const int fd = query_socket.fd;
    ASSERT_GE(fd, 0);
    const sockaddr_in server = address_of(stub->address(), 53);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
    auto header = [](char id, char flags, char questions) {
        return std::string{0, id, flags, 0, 0, questions, 0, 0, 0, 0, 0, 0};
    };
    const std::string name = std::string("\2mx\2n1\4test\0", 12);
    const std::string a_in = std::string("\0\1\0\1", 4);
    const std::string good = header('g', 1, 1) + name + a_in;
    struct malformed_case {
        const char* what;
        std::string datagram;
        bool format_error;  // else no reply
    };
    const std::vector<malformed_case> malformed = {
        {"shorter than a header", std::string("\0x\1\0\0", 5), false},
        {"a response", header('r', char(0x81), 1) + name + a_in, false},
        {"two questions", header('2', 1, 2) + name + a_in + name + a_in, true},
        {"a compression pointer", header('p', 1, 1) + std::string("\xC0\x0C", 2) + a_in, true},
        {"a label of 64 bytes", header('l', 1, 1) + "\x40" + std::string(64, 'a') + std::string(1, '\0') + a_in,
         true},
        {"a name past the end", header('e', 1, 1) + "\x05mx", true},
        {"no type or class", header('t', 1, 1) + name, true},
    };
    for (const malformed_case& c : malformed) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(::send(fd, c.datagram.data(), c.datagram.size(), 0), static_cast<ssize_t>(c.datagram.size()));
        ASSERT_EQ(::send(fd, good.data(), good.size(), 0), static_cast<ssize_t>(good.size()));
        std::vector<std::string> replies;
        for (int i = 0; i < (c.format_error ? 2 : 1); ++i) {
            pollfd ready{fd, POLLIN, 0};
            ASSERT_EQ(::poll(&ready, 1, 5000), 1);
            std::string reply(512, '\0');
            const ssize_t got = ::recv(fd, reply.data(), reply.size(), 0);
            ASSERT_GE(got, 12);
            reply.resize(static_cast<std::size_t>(got));
            replies.push_back(reply);
        }
        if (c.format_error) {
            EXPECT_EQ(replies.front()[1], c.datagram[1]);
            EXPECT_EQ(replies.front()[3] & 0xF, 1);  // FORMERR
        }
        const std::string& answer = replies.back();
        EXPECT_EQ(answer[1], 'g');
        EXPECT_EQ(answer[3] & 0xF, 0);
        EXPECT_EQ(answer.substr(answer.size() - 4), std::string("\x7F\0\0\x09", 4));
    }

    // A late answer holds up neither the reading of the next query nor its answer: a query
    // asked at once after one answered late is answered first, and the late one when due.
    constexpr auto late = 800ms;
    const std::string late_query = header('a', 1, 1) + name + a_in;
    const std::string prompt_query = header('b', 1, 1) + name + a_in;
    stub->set_delay(late);
    const unsigned before = stub->queries();
    const auto asked = clock_type::now();
    ASSERT_EQ(::send(fd, late_query.data(), late_query.size(), 0), static_cast<ssize_t>(late_query.size()));
    // Read before the delay changes: a query is answered with the delay set when it is read.
    while (stub->queries() == before && clock_type::now() < asked + late / 2) std::this_thread::sleep_for(1ms);
    ASSERT_GT(stub->queries(), before);
    stub->set_delay(0ms);
    ASSERT_EQ(::send(fd, prompt_query.data(), prompt_query.size(), 0), static_cast<ssize_t>(prompt_query.size()));
    std::vector<std::pair<char, clock_type::duration>> answered;
    for (int i = 0; i < 2; ++i) {
        pollfd ready{fd, POLLIN, 0};
        ASSERT_EQ(::poll(&ready, 1, 5000), 1);
        std::string reply(512, '\0');
        ASSERT_GE(::recv(fd, reply.data(), reply.size(), 0), 12);
        answered.emplace_back(reply[1], clock_type::now() - asked);
    }
    EXPECT_EQ(answered[0].first, 'b');
    EXPECT_LT(answered[0].second, late);
    EXPECT_EQ(answered[1].first, 'a');
    EXPECT_GE(answered[1].second, late);
}

// The resolver silent from the start: requests for domains whose primary's name was never
// resolved are answered within about the connect limit, that the name does not resolve, and
// the domains whose rows are addresses keep every verdict. A name is looked up by one lookup at
// a time, once in a while, not by every request: with glibc's own time (a lookup outlasts ten
// of a request's waits; once one request has waited for it in vain nobody waits for the name,
// and the domains' requests are no longer refused to ask again, also past the lookup's end),
// and with lookups that give up within a second (a request could otherwise start the next one
// as soon as one ends, and wait for it).
TEST_F(SilentResolver, NamesNeverResolvedFailWithinTheConnectLimitAndOtherDomainsKeepTheirService) {
    struct resolver_case {
        const char* what;
        std::string options;
        clock_type::duration traffic;  // past the first lookups' end, by a few seconds
        unsigned most_queries;         // per name over the traffic
    };
    // glibc's 2 tries of 5 s a lookup; or 1 try of 1 s, then no lookup for 3 s.
    const resolver_case cases[] = {{"glibc's own time", "", resolver_time + 4s, 6},
                                   {"lookups giving up in 1 s", quick_resolver, 6s, 3}};
    for (const resolver_case& c : cases) {
        SCOPED_TRACE(c.what);
        stub->set_silent(true);
        std::vector<unsigned> queries_before;
        for (unsigned i = 0; i < host_names; ++i) queries_before.push_back(stub->queries_for(host_of(i)));
        start_program(c.options);

        SteadyTraffic traffic(app(), streams());
        traffic.run_for(c.traffic);
        traffic.stop_writing();
        const std::vector<request> requests = traffic.finish(clock_type::now() + connect_limit + margin + 5s);

        const ProgramLog log(app().lines());
        check_address_domains(requests, log, {0s});
        Findings wrong(log, "domains named by a host name never resolved");
        std::set<std::string> hosts_logged;
        for (const request& r : requests) {
            if (!starts_with(r.domain, "n")) continue;
            const std::string host = host_of(static_cast<unsigned>(std::stoul(r.domain.substr(1))));
            if (check_never_resolved(wrong, log, r, {host})) hosts_logged.insert(host);
        }
        wrong.report();
        EXPECT_EQ(hosts_logged.size(), host_names);
        record_slowest_reply(requests);
        for (unsigned i = 0; i < host_names; ++i) {
            const unsigned queries = stub->queries_for(host_of(i)) - queries_before[i];
            EXPECT_GE(queries, 1u) << host_of(i);
            EXPECT_LE(queries, c.most_queries) << host_of(i);
        }
        // Lookups still waiting on the silent resolver do not hold up the program's end.
        EXPECT_EQ(finish(), 0) << app().error_text();
    }
}

// Domains that each list host names of their own, none ever resolved, the resolver silent from
// the start with glibc's own time, so that every lookup outlasts the requests' waits: a request
// waits for the lookups of all its domain's names, started together, no longer than the
// connect limit in all, however many names its domain lists, and the domains whose rows are
// addresses keep every verdict.
TEST_F(SilentResolver, ADomainsNamesAreWaitedForTogetherWithinTheConnectLimit) {
    constexpr unsigned most_names = 3;
    constexpr auto traffic_length = 4s;
    auto domains_listing = [](unsigned names) {
        return numbered_domains("m" + std::to_string(names) + "-", named_domains);
    };
    auto hosts_of = [](const std::string& domain, unsigned names) {
        std::vector<std::string> hosts;
        for (unsigned j = 0; j < names; ++j) hosts.push_back("mx" + std::to_string(j) + "." + domain);
        return hosts;
    };
    for (unsigned names = 1; names <= most_names; ++names)
        for (const std::string& domain : domains_listing(names)) {
            const std::vector<std::string> hosts = hosts_of(domain, names);
            for (unsigned j = 0; j < names; ++j)
                db().add_server(domain, hosts[j], named_port(), static_cast<int>(j + 1));
        }
    stub->set_silent(true);

    for (unsigned names = 1; names <= most_names; ++names) {
        SCOPED_TRACE(std::to_string(names) + " names a domain");
        start_program();
        SteadyTraffic traffic(app(), streams(domains_listing(names)));
        traffic.run_for(traffic_length);
        traffic.stop_writing();
        const std::vector<request> requests = traffic.finish(clock_type::now() + connect_limit + margin + 5s);

        const ProgramLog log(app().lines());
        check_address_domains(requests, log, {0s});
        Findings wrong(log, "domains listing names never resolved");
        unsigned unresolved_logged = 0;
        for (const request& r : requests) {
            if (starts_with(r.domain, "h")) continue;
            if (check_never_resolved(wrong, log, r, hosts_of(r.domain, names))) ++unresolved_logged;
        }
        wrong.report();
        EXPECT_GT(unresolved_logged, 0u);
        record_slowest_reply(requests);
        EXPECT_EQ(finish(), 0) << app().error_text();
    }
}

// A name server that answers late, though within the connect limit, and later than the first
// requests of ten domains naming one host arrive: each waits for the one lookup, none fails for
// want of the address, and every request gets its primary's verdict.
TEST_F(SilentResolver, ALateAnswerWithinTheConnectLimitIsWaitedForByEveryRequestNeedingIt) {
    constexpr auto answer_delay = 600ms;
    constexpr auto arrivals = 300ms;  // the spread of the first requests, below the delay
    constexpr unsigned domains = 10;
    std::vector<std::string> naming_one_host;
    for (unsigned i = 0; naming_one_host.size() < domains; i += host_names)
        naming_one_host.push_back(named_domain(i));
    stub->set_delay(answer_delay);
    const unsigned queries_before = stub->queries_for(host_of(0));
    start_program();

    SteadyTraffic traffic(app(), {{naming_one_host, arrivals / domains, fresh_user}}, arrivals);
    const std::vector<request> requests = traffic.finish(clock_type::now() + arrivals + connect_limit + margin);
    ASSERT_EQ(requests.size(), domains);

    const ProgramLog log(app().lines());
    Findings wrong(log, "domains whose primary's name is answered late");
    for (const request& r : requests) {
        wrong.check(r.reply == verdict(r, named_port()), r, verdict(r, named_port()));
        wrong.check(!logs_starting(log.of(r.seq), "Unable to resolve server name"), r,
                    "no line saying the name does not resolve");
    }
    wrong.report();
    EXPECT_GE(stub->queries_for(host_of(0)) - queries_before, 1u);
    EXPECT_EQ(finish(), 0) << app().error_text();
}

// The resolver answers, then says nothing for longer than an address's lifetime and a lookup's
// whole time in glibc, then answers again. Known names keep their verdicts throughout, on their
// last address once their lifetime is over: while the first lookups that get no answer run,
// and once they have ended without one. Meanwhile one host moves from 127.0.0.2 (refusing) to
// the primary and another is removed. Once the resolver is back, the moved host is asked and
// routed at its new address and the removed one stops being used.
TEST_F(SilentResolver, KnownNamesKeepTheirAddressesWhileSilentAndNewAnswersAreUsedOnceBack) {
    const std::string moved_host = "mx.moved.test", gone_host = "mx.gone.test";
    stub->set(moved_host, "127.0.0.2");
    stub->set(gone_host, "127.0.0.1");
    db().add_server("moved.test", moved_host, named_port(), 1);
    db().add_server("gone.test", gone_host, named_port(), 1);
    start_program();

    const std::vector<std::string> hosts = {host_of(0), host_of(1), host_of(2), moved_host, gone_host};
    std::vector<std::string> named = numbered_domains("n", named_domains);
    named.insert(named.end(), {"moved.test", "gone.test"});
    SteadyTraffic traffic(app(), streams(named));
    traffic.run_for(3s);
    stub->set_silent(true);
    const clock_type::duration silent_at = traffic.elapsed();
    std::map<std::string, unsigned> queries_while_silent;
    for (const std::string& host : hosts) queries_while_silent[host] = stub->queries_for(host);
    stub->set(moved_host, "127.0.0.1");
    stub->remove(gone_host);
    // Past every name's lifetime, counted from the first requests (the last names answered
    // about a second in), and past the end of the lookups begun then, which get no answer, by
    // a few seconds of requests that no longer wait for any.
    traffic.run_for(address_lifetime + 1s + resolver_time + 3s - traffic.elapsed());
    stub->set_silent(false);
    const clock_type::duration back_at = traffic.elapsed();
    const unsigned queries_before_back = stub->queries();
    for (const std::string& host : hosts) {
        queries_while_silent[host] = stub->queries_for(host) - queries_while_silent[host];
        EXPECT_GE(queries_while_silent[host], 1u) << host << " not looked up while the resolver was silent";
    }

    // The first replies from the new answers, then some more traffic.
    auto moved_on = [&](const request& r) {
        return r.domain == "moved.test" && !r.reply.empty() && r.reply == verdict(r, named_port());
    };
    auto gone_away = [&](const request& r) {
        return r.domain == "gone.test" && r.reply == failure_to_resolve(r.seq, gone_host);
    };
    EXPECT_TRUE(traffic.run_until(
        [&](const std::deque<request>& all) {
            return std::any_of(all.begin(), all.end(), moved_on) && std::any_of(all.begin(), all.end(), gone_away);
        },
        back_within));
    traffic.run_for(3s);
    traffic.stop_writing();
    const std::vector<request> requests = traffic.finish(clock_type::now() + connect_limit + margin + 5s);
    EXPECT_GT(stub->queries(), queries_before_back);

    // The moments the new answers were first used.
    auto first_answered = [&requests](const std::function<bool(const request&)>& is) {
        std::optional<clock_type::duration> first;
        for (const request& r : requests)
            if (is(r) && (!first || r.answered < *first)) first = r.answered;
        return first;
    };
    const std::optional<clock_type::duration> moved_at = first_answered(moved_on);
    const std::optional<clock_type::duration> gone_at = first_answered(gone_away);
    ASSERT_TRUE(moved_at && gone_at) << "the resolver's new answers were never used"
                                     << (moved_at ? "" : ": moved.test not at its new address")
                                     << (gone_at ? "" : ": gone.test still resolved");
    EXPECT_LT(*moved_at - back_at, back_within);
    EXPECT_LT(*gone_at - back_at, back_within);
    // In the test's XML report, to see how much of the margins a run takes.
    RecordProperty("new_address_used_after_ms", static_cast<int>((*moved_at - back_at) / 1ms));
    RecordProperty("removed_name_seen_after_ms", static_cast<int>((*gone_at - back_at) / 1ms));
    record_slowest_reply(requests);

    // Lookups that get no answer begin once the first addresses are out of their lifetime.
    const ProgramLog log(app().lines());
    check_address_domains(requests, log, {silent_at, address_lifetime});
    Findings wrong(log, "domains named by a host name");
    std::map<std::string, bool> no_answer_logged;  // host: the line seen while silent
    for (const request& r : requests) {
        if (starts_with(r.domain, "h")) continue;
        if (!in_time(wrong, r)) continue;
        const bool moved = r.domain == "moved.test", gone = r.domain == "gone.test";
        const std::string host = moved  ? moved_host
                                 : gone ? gone_host
                                        : host_of(static_cast<unsigned>(std::stoul(r.domain.substr(1))));
        const std::string last_address = moved ? "127.0.0.2" : "127.0.0.1";
        if (r.sent >= silent_at && r.sent < back_at && contains(log.of(r.seq), no_answer_line(host, last_address)))
            no_answer_logged[host] = true;
        if (moved && r.sent < *moved_at) {
            // Before the new answer: the last address, routed without a check at the refusing one.
            // The answer may come while the request checks on the last address: its route then
            // names the new one, still unchecked.
            const std::string unchecked = std::to_string(r.seq) + " ROUTED " +
                                          route(r.user, r.domain, named_port(), "127.0.0.2");
            const std::string unchecked_new = std::to_string(r.seq) + " ROUTED " +
                                              route(r.user, r.domain, named_port(), "127.0.0.1");
            const bool answer_came_meanwhile = r.reply == unchecked_new &&
                                               contains(log.of(r.seq), no_answer_line(moved_host, "127.0.0.2"));
            wrong.check(r.reply == unchecked || r.reply == verdict(r, named_port()) || answer_came_meanwhile, r,
                        unchecked);
        } else if (gone && r.sent >= *gone_at) {
            wrong.check(r.reply == failure_to_resolve(r.seq, gone_host), r, failure_to_resolve(r.seq, gone_host));
            check_unresolved_log(wrong, log, r, {gone_host});
        } else if (gone && r.reply == failure_to_resolve(r.seq, gone_host)) {
            // Only once the resolver has said the name is gone. Its answer may come while the
            // request checks on the last address: the route then finds the name gone.
            wrong.check(r.answered >= back_at, r, "the verdict while the resolver was silent");
            if (!contains(log.of(r.seq), no_answer_line(gone_host, "127.0.0.1")))
                check_unresolved_log(wrong, log, r, {gone_host});
        } else {
            wrong.check(r.reply == verdict(r, named_port()), r, verdict(r, named_port()));
        }
    }
    wrong.report();
    for (const std::string& host : hosts)
        EXPECT_TRUE(no_answer_logged[host]) << "no line saying " << host << "'s last address is used";
    EXPECT_EQ(finish(), 0) << app().error_text();
}

// Many domains each naming a host of its own, all resolved, then the resolver silent for good,
// with glibc's own time for a lookup, under steady traffic; the program with the real limits
// but a name's address lifetime (6 s). As the names come due, each one's first request waits
// a moment (a second) for its new lookup and then goes on with the last address, while the
// lookup goes on apart and nobody else waits for it: every named domain keeps its verdicts,
// each within about that moment, and the domains whose rows are addresses lose nothing.
TEST_F(SilentResolver, KnownNamesComingDueWaitAMomentAndKeepTheirVerdicts) {
    constexpr unsigned domains = 100;
    constexpr auto moment = 1s;  // the real program's wait for a known name's new lookup
    auto due_domain = [](unsigned i) { return "e" + std::to_string(i) + ".test"; };
    auto due_host = [&due_domain](unsigned i) { return "mx." + due_domain(i); };
    std::vector<std::string> named;
    for (unsigned i = 0; i < domains; ++i) {
        stub->set(due_host(i), "127.0.0.1");
        db().add_server(due_domain(i), due_host(i), named_port(), 1);
        named.push_back(due_domain(i));
    }
    start_program("", MERVALE_LIFETIME_LIMITS_PROGRAM);
    // As many requests a second as a backup with 300 such domains sees come due each second.
    const std::vector<SteadyTraffic::stream> paced{{named, 1000ms / 20, fresh_user},
                                                   {numbered_domains("h", address_domains), 100ms, fresh_user}};
    SteadyTraffic traffic(app(), paced);
    // Every name answered once, then silence: the names come due within a lifetime of it.
    ASSERT_TRUE(traffic.run_until(
        [&](const std::deque<request>& all) {
            std::set<std::string> answered;
            for (const request& r : all)
                if (r.stream == 0 && !r.reply.empty()) answered.insert(r.domain);
            return answered.size() == domains;
        },
        20s));
    stub->set_silent(true);
    const clock_type::duration silent_at = traffic.elapsed();
    traffic.run_for(address_lifetime + 3s);
    traffic.stop_writing();
    const std::vector<request> requests = traffic.finish(clock_type::now() + moment + margin + 5s);

    const ProgramLog log(app().lines());
    check_address_domains(requests, log, {});
    Findings wrong(log, "domains named by a host name known before the resolver fell silent");
    unsigned last_address_used = 0;
    for (const request& r : requests) {
        if (r.stream != 0) continue;
        const std::string& expected = verdict(r, named_port());
        wrong.check(r.reply == expected && r.answered - r.sent < moment + margin, r,
                    expected + " within " + std::to_string((moment + margin) / 1ms) + " ms");
        const unsigned i = static_cast<unsigned>(std::stoul(r.domain.substr(1)));
        if (r.sent >= silent_at && contains(log.of(r.seq), no_answer_line(due_host(i), "127.0.0.1")))
            ++last_address_used;
    }
    wrong.report();
    // Most names came due while the resolver was silent, each said so once by the request that
    // waited for its lookup.
    EXPECT_GE(last_address_used, domains / 2);
    record_slowest_reply(requests);
    EXPECT_EQ(finish(), 0) << app().error_text();
}

}  // namespace
}  // namespace apptest
