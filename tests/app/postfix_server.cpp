#include "postfix_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "loopback.h"

namespace apptest {

namespace {

// The daemons this instance needs: the smtpd listener and the services it talks to.
std::string master_cf(std::uint16_t port, const std::string& smtpd_maxproc) {
    std::ostringstream text;
    text << "127.0.0.1:" << port << " inet n - n - " << smtpd_maxproc << " smtpd\n"
         << "pickup unix n - n 60 1 pickup\n"
            "cleanup unix n - n - 0 cleanup\n"
            "qmgr unix n - n 300 1 qmgr\n"
            "rewrite unix - - n - - trivial-rewrite\n"
            "bounce unix - - n - 0 bounce\n"
            "defer unix - - n - 0 bounce\n"
            "trace unix - - n - 0 bounce\n"
            "verify unix - - n - 1 verify\n"
            "flush unix n - n 1000 0 flush\n"
            "proxymap unix - - n - - proxymap\n"
            "smtp unix - - n - - smtp\n"
            "relay unix - - n - - smtp\n"
            "error unix - - n - - error\n"
            "retry unix - - n - - error\n"
            "discard unix - - n - - discard\n"
            "local unix - n n - - local\n"
            "virtual unix - n n - - virtual\n"
            "lmtp unix - - n - - lmtp\n"
            "anvil unix - - n - 1 anvil\n"
            "scache unix - - n - 1 scache\n"
            "postlog unix-dgram n - n - 1 postlogd\n";
    return text.str();
}

// Waits for up to ms for fd to become readable and appends what it holds to text; false
// when nothing came (time limit, end of stream, error).
bool read_more(int fd, std::string& text, int ms) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, std::max(ms, 0)) <= 0) return false;
    char buffer[512];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return false;
    text.append(buffer, static_cast<std::size_t>(got));
    return true;
}

// Whether Postfix's master could not start because something else listens on port, in its
// own words: "postfix/master[29074]: fatal: bind 127.0.0.1 port 46423: Address already in use".
bool port_taken(const std::string& log, std::uint16_t port) {
    return log.find("bind 127.0.0.1 port " + std::to_string(port) + ": Address already in use") !=
           std::string::npos;
}

}  // namespace

PostfixServer::PostfixServer(const std::string& domain, const std::set<std::string>& mailboxes,
                             const std::string& extra_config)
    : PostfixServer(std::vector<std::string>{domain}, mailboxes, extra_config) {}

PostfixServer::PostfixServer(const std::vector<std::string>& domains, const std::set<std::string>& mailboxes,
                             const std::string& extra_config, const std::string& smtpd_maxproc,
                             std::uint16_t first_port) {
    const std::string base = dir.path();
    chmod(base.c_str(), 0755);
    const passwd* owner = getpwnam("postfix");
    if (owner == nullptr) {
        why = "no postfix user";
        return;
    }
    std::filesystem::create_directories(dir / "queue");
    std::filesystem::create_directories(dir / "data");
    if (chown((base + "/data").c_str(), owner->pw_uid, static_cast<gid_t>(-1)) != 0) {
        why = "cannot give the data directory to postfix (not root?)";
        return;
    }
    std::string recipients;
    for (const std::string& mailbox : mailboxes) recipients += mailbox + " OK\n";
    dir.write("conf/recipients", recipients);
    std::string destinations;
    for (const std::string& domain : domains) destinations += (destinations.empty() ? "" : ", ") + domain;
    dir.write("conf/main.cf",
              "compatibility_level = 3.6\n"
              "queue_directory = " +
                  base +
                  "/queue\n"
                  "data_directory = " +
                  base +
                  "/data\n"
                  "command_directory = /usr/sbin\n"
                  "daemon_directory = /usr/lib/postfix/sbin\n"
                  "shlib_directory = /usr/lib/postfix\n"
                  "meta_directory = /etc/postfix\n"
                  "mail_owner = postfix\n"
                  "setgid_group = postdrop\n"
                  "myhostname = primary.test\n"
                  "mydomain = test\n"
                  "myorigin = primary.test\n"
                  "mydestination = " +
                  destinations +
                  "\n"
                  "inet_interfaces = loopback-only\n"
                  "inet_protocols = ipv4\n"
                  "mynetworks = 127.0.0.0/8\n"
                  // Looked up by the local part too (user, after user@domain): one entry
                  // stands for the mailbox in every domain of mydestination.
                  "local_recipient_maps = texthash:" +
                  base +
                  "/conf/recipients\n"
                  "alias_maps =\n"
                  "alias_database =\n"
                  "unknown_local_recipient_reject_code = 550\n"
                  "smtpd_recipient_restrictions = reject_unlisted_recipient, permit_mynetworks, "
                  "reject_unauth_destination\n"
                  "smtp_dns_support_level = disabled\n"
                  "disable_dns_lookups = yes\n"
                  "smtpd_peername_lookup = no\n"
                  "biff = no\n"
                  // Every accepted RCPT opens a queue file, which RSET discards. Postfix hands
                  // out one inflow token per queue file and gets it back when mail is delivered;
                  // this instance delivers none, so after about 100 accepted checks every new
                  // one would wait in_flow_delay (1 s) for a token that never comes.
                  "in_flow_delay = 0s\n"
                  "maillog_file_prefixes = " +
                  base +
                  "\n"
                  "maillog_file = " +
                  base + "/maillog\n" + extra_config);
    for (int attempt = 1;; ++attempt) {
        listen_port = test_support::port_of_start(attempt, first_port, held);
        dir.write("conf/master.cf", master_cf(listen_port, smtpd_maxproc));
        if (command("start")) break;
        const std::string said = log();
        if (attempt == start_attempts || !port_taken(said, listen_port)) {
            why = "postfix start failed: " + said;
            return;
        }
    }
    for (int i = 0; i < 200 && !test_support::loopback_accepts(listen_port); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    started = test_support::loopback_accepts(listen_port);
    if (!started) why = "postfix does not listen: " + log();
}

PostfixServer::~PostfixServer() {
    if (listen_port == 0) return;
    // The master leads a process group of its own with every daemon of this instance.
    const pid_t master = std::atoi(test_support::read_file(dir / "queue/pid/master.pid").c_str());
    command("stop");
    // A daemon left behind (an smtpd whose client has not gone yet when the master does)
    // would block for good once it logs to a log service that nobody reads any more.
    if (master > 1) kill(-master, SIGKILL);
}

bool PostfixServer::command(const std::string& action) {
    // Made before fork: the child of a process with threads may not allocate.
    const std::string conf = dir.path() + "/conf";
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        setpgid(0, 0);  // with what it starts, ended as one when it takes too long
        execl("/usr/sbin/postfix", "postfix", "-c", conf.c_str(), action.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    // postfix start and stop end within seconds; bound the wait all the same.
    for (int i = 0; i < 600; ++i) {
        if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Nothing of the test's may outlive it: ctest waits for every holder of its output.
    kill(-child, SIGKILL);
    waitpid(child, &status, 0);
    return false;
}

std::string PostfixServer::log() const {
    std::ifstream in(dir / "maillog");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string PostfixServer::greeting_from(const std::string& source, int limit_ms) const {
    using clock = std::chrono::steady_clock;
    const clock::time_point deadline = clock::now() + std::chrono::milliseconds(limit_ms);
    const auto left_ms = [](clock::time_point until) {
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(until - clock::now()).count());
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return "";
    sockaddr_in local{};
    local.sin_family = AF_INET;
    sockaddr_in remote = test_support::loopback_address(listen_port);
    std::string text;
    // Connecting does not wait: a server whose processes are all busy still has the kernel
    // complete the handshake, and only the greeting tells whether anyone serves the client.
    if (::inet_pton(AF_INET, source.c_str(), &local.sin_addr) == 1 &&
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
        (::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 || errno == EINPROGRESS)) {
        while (text.find("\r\n") == std::string::npos && read_more(fd, text, left_ms(deadline))) {
        }
    }
    const std::size_t end = text.find("\r\n");
    if (end != std::string::npos) {
        // Leaves politely, so that the smtpd is free for the next client at once.
        ::send(fd, "QUIT\r\n", 6, MSG_NOSIGNAL);
        const clock::time_point quit_deadline = clock::now() + std::chrono::seconds(1);
        std::string ignored;
        while (read_more(fd, ignored, left_ms(quit_deadline))) {
        }
    }
    ::close(fd);
    return end == std::string::npos ? "" : text.substr(0, end);
}

std::string policy_first(std::uint16_t policy_port) {
    return "smtpd_recipient_restrictions = check_policy_service inet:127.0.0.1:" + std::to_string(policy_port) +
           ", reject_unlisted_recipient, permit_mynetworks, reject_unauth_destination\n";
}

}  // namespace apptest
