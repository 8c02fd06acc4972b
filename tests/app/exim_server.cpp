#include "exim_server.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "daemon_group.h"

namespace apptest {

namespace {

// Where scripts/setup unpacks Debian's exim4-daemon-light; the one place the tests name it.
constexpr const char* exim_root = "/opt/mervale-test/exim4";

// The binary looks this user up before it reads any configuration, and runs the daemon as
// that user once it listens; scripts/setup makes it.
constexpr const char* exim_user = "Debian-exim";

// How long Exim may take from its start until it listens: milliseconds as a rule.
constexpr auto start_limit = std::chrono::seconds(15);

std::string joined(const std::vector<std::string>& items, const std::string& separator) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : separator) + item;
    return text;
}

// Exim's configuration: every path Debian compiled in replaced by one of the directory's,
// every lookup that would leave the machine switched off.
std::string configuration(const std::string& base, const std::vector<std::string>& domains,
                          const std::string& unknown_delay, const std::string& extra_main,
                          const std::string& extra_rcpt) {
    return "primary_hostname = primary.test\n"
           "domainlist local_domains = " +
           joined(domains, " : ") +
           "\n"
           "spool_directory = " +
           base +
           "/spool\n"
           "log_file_path = " +
           base +
           "/log/%slog\n"
           // Exim purges its environment anyway, and warns about it on every start unless told.
           "keep_environment =\n"
           // The port comes with -oX on the command line, to this address.
           "local_interfaces = 127.0.0.1\n"
           // Exim tries a taken port again 9 times, 30 s apart; the fixture takes another one.
           "daemon_startup_retries = 0\n"
           "host_lookup =\n"
           "helo_lookup_domains =\n"
           "rfc1413_hosts =\n"
           "tls_advertise_hosts =\n"
           // Each daemon would otherwise bind a socket named after its spool in the abstract
           // namespace, which the tests have no use for.
           "notifier_socket =\n"
           // Nothing reaches DATA; were a message accepted all the same, it stays queued.
           "queue_only = true\n"
           "acl_smtp_rcpt = check_rcpt\n" +
           extra_main +
           "\n"
           "begin acl\n"
           "\n"
           "check_rcpt:\n" +
           extra_rcpt +
           "\n"
           // A mailbox is its local part in any of the domains, matched without regard to
           // case, as Exim lower-cases local parts for lookups.
           "  accept domains = +local_domains\n"
           "         local_parts = lsearch;" +
           base +
           "/mailboxes\n"
           "  deny   domains = +local_domains\n"
           "         message = Unknown user\n"
           "         delay = " +
           unknown_delay +
           "\n"
           "  deny   message = Relaying denied\n";
}

// Whether the daemon could not start because something else listens on port, in its own
// words: "socket bind() to port 40125 for address 127.0.0.1 failed: Address already in use:
// daemon abandoned".
bool port_taken(const std::string& log, std::uint16_t port) {
    return log.find("socket bind() to port " + std::to_string(port) +
                    " for address 127.0.0.1 failed: Address already in use") != std::string::npos;
}

}  // namespace

EximServer::EximServer(const std::vector<std::string>& domains, const std::set<std::string>& mailboxes,
                       const std::string& unknown_delay, const std::string& extra_main,
                       const std::string& extra_rcpt, std::uint16_t first_port) {
    const std::string program = std::string(exim_root) + "/usr/sbin/exim4";
    if (access(program.c_str(), X_OK) != 0) {
        why = "no Exim at " + program + " (scripts/setup unpacks it)";
        return;
    }
    const passwd* owner = getpwnam(exim_user);
    if (owner == nullptr) {
        why = std::string("no ") + exim_user + " user (scripts/setup makes it)";
        return;
    }
    const std::string base = dir.path();
    // The daemon reads the mailboxes and writes its spool and logs as that user.
    chmod(base.c_str(), 0755);
    for (const char* writable : {"spool", "log"}) {
        std::filesystem::create_directories(dir / writable);
        if (chown((dir / writable).c_str(), owner->pw_uid, owner->pw_gid) != 0) {
            why = std::string("cannot give the ") + writable + " directory to " + exim_user + " (not root?)";
            return;
        }
    }
    std::string listed;
    for (const std::string& mailbox : mailboxes) listed += mailbox + "\n";
    dir.write("mailboxes", listed);
    const std::string conf = dir.write("exim.conf",
                                       configuration(base, domains, unknown_delay, extra_main, extra_rcpt));
    // Exim refuses a configuration that anyone but its owner may write, whatever the umask.
    chmod(conf.c_str(), 0644);
    for (int attempt = 1;; ++attempt) {
        listen_port = test_support::port_of_start(attempt, first_port, held);
        run(program);
        if (wait_until_listening()) break;
        stop();
        const std::string said = log();
        if (attempt == start_attempts || !port_taken(said, listen_port)) {
            why = "exim did not start on 127.0.0.1:" + std::to_string(listen_port) + ": " + said;
            return;
        }
    }
    started = true;
}

EximServer::~EximServer() { stop(); }

void EximServer::run(const std::string& program) {
    // Made before fork: the child of a process with threads may not allocate.
    const std::string conf = dir / "exim.conf";
    const std::string port = std::to_string(listen_port);
    const std::string pid_file = dir / "exim.pid";
    const std::string output = dir / "stderr";
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    daemon = fork();
    if (daemon == 0) {
        test_support::become_daemon(null, out);
        // -bdf: the daemon stays in the foreground, this process, for the test to reap.
        execl(program.c_str(), "exim4", "-C", conf.c_str(), "-bdf", "-oX", port.c_str(), "-oP", pid_file.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    if (daemon > 0) setpgid(daemon, daemon);  // before any kill of the group, whoever runs first
    if (out >= 0) ::close(out);
    if (null >= 0) ::close(null);
}

// Exim logs that the daemon started once its socket listens, so a port that accepts before
// it said so would be another program's; no probe connection is needed.
bool EximServer::wait_until_listening() {
    if (daemon <= 0) return false;
    const std::string said = "daemon started: pid=" + std::to_string(daemon) + ",";
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (test_support::read_file(dir / "log/mainlog").find(said) != std::string::npos) return true;
        if (test_support::daemon_ended(daemon)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void EximServer::stop() { test_support::end_daemon_group(daemon); }

std::string EximServer::log() const {
    return test_support::read_file(dir / "log/mainlog") + test_support::read_file(dir / "log/paniclog") +
           test_support::read_file(dir / "stderr");
}

}  // namespace apptest
