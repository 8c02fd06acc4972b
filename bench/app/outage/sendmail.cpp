#include "sendmail.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "daemon_group.h"

extern char** environ;

namespace outage {

namespace {

// Where scripts/setup unpacks Debian's sendmail-bin and sendmail-cf; the one place the bench
// names it.
constexpr const char* sendmail_root = "/opt/mervale-test/sendmail";
constexpr const char* m4_program = "/usr/bin/m4";

// The name Sendmail finds for itself: it sleeps a minute and tries again when its host name
// is not fully qualified, and this one is in the hosts file it sees.
constexpr const char* host_name = "primary.test";

// How long Sendmail may take from its start until it listens: a fraction of a second as a
// rule.
constexpr auto start_limit = std::chrono::seconds(15);

// The devices Sendmail and its libraries open, laid into the /dev it sees beside the log
// socket.
constexpr const char* devices[] = {"null", "zero", "random", "urandom"};

// The system files that say how host names are looked up, replaced by the fixture's so that
// no lookup leaves the machine.
constexpr const char* lookup_files[] = {"hosts", "nsswitch.conf", "resolv.conf"};

std::string path_of(const std::string& root, const char* inside) { return root + inside; }

// Sendmail's configuration, in the m4 of sendmail-cf: every path the package compiled in
// replaced by one of the directory's, every lookup that would leave the machine switched
// off. The daemon's address and port come on the command line.
std::string master_configuration(const std::string& base, const std::string& features) {
    const std::string root = sendmail_root;
    return "divert(-1)\n"
           "divert(0)dnl\n"
           "include(`" +
           root +
           "/usr/share/sendmail/cf/m4/cf.m4')dnl\n"
           "VERSIONID(`outage_bench')dnl\n"
           // Before OSTYPE, which sets only what is not set yet.
           "define(`STATUS_FILE', `" +
           base +
           "/sendmail.st')dnl\n"
           "define(`LOCAL_MAILER_PATH', `" +
           root +
           "/usr/libexec/sendmail/mail.local')dnl\n"
           // The plainest system type: Linux's brings procmail in as the local mailer.
           "OSTYPE(`gnu')dnl\n"
           "define(`confDOMAIN_NAME', `" +
           host_name +
           "')dnl\n"
           "define(`confDONT_PROBE_INTERFACES', `true')dnl\n"
           // Host names from the hosts file alone, and no search of the resolver's domains.
           "define(`confSERVICE_SWITCH_FILE', `" +
           base +
           "/service.switch')dnl\n"
           "define(`confHOSTS_FILE', `" +
           base +
           "/etc/hosts')dnl\n"
           "define(`confBIND_OPTS', `-DNSRCH -DEFNAMES')dnl\n"
           "define(`confTO_IDENT', `0')dnl\n"
           "define(`confCW_FILE', `" +
           base +
           "/local-host-names')dnl\n"
           "define(`ALIAS_FILE', `" +
           base +
           "/aliases')dnl\n"
           "define(`QUEUE_DIR', `" +
           base +
           "/mqueue')dnl\n"
           "define(`confPID_FILE', `" +
           base +
           "/sendmail.pid')dnl\n"
           "define(`confHELP_FILE', `" +
           root +
           "/etc/mail/helpfile')dnl\n"
           // 14 logs every connection it accepts ("connect from"), which the figures count.
           "define(`confLOG_LEVEL', `14')dnl\n"
           // Nothing reaches DATA; were a message accepted all the same, it stays queued.
           "define(`confDELIVERY_MODE', `queue')dnl\n"
           // The directory is under /tmp, which anyone may write to: its sticky bit keeps
           // the files of root's that Sendmail reads root's.
           "define(`confDONT_BLAME_SENDMAIL', `TrustStickyBit')dnl\n"
           "FEATURE(`no_default_msa')dnl\n"
           "FEATURE(`nocanonify')dnl\n"
           "FEATURE(`use_cw_file')dnl\n"
           "FEATURE(`access_db', `hash -T<TMPF> " +
           base + "/access')dnl\n" + features +
           "MAILER(`local')dnl\n"
           "MAILER(`smtp')dnl\n";
}

// Runs program to its end, its standard input and output the files named ("": /dev/null, and
// the fixture's stderr file), its standard error that file; the exit status, -1 when it did
// not start or was killed.
int run_to_end(const std::string& program, std::vector<std::string> arguments, const std::string& input,
               const std::string& output, const std::string& errors) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY,
                                     0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.empty() ? errors.c_str() : output.c_str(),
                                     O_WRONLY | O_CREAT | (output.empty() ? O_APPEND : O_TRUNC), 0644);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = -1;
    const int failed = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// In the forked child, where a process with threads may call only async-signal-safe
// functions: says on its stderr which step failed, with errno's number.
[[noreturn]] void fail_in_child(const char* step) {
    char number[16];
    char* digits = number + sizeof number;
    *--digits = '\n';
    for (int error = errno; digits > number + 1;) {
        *--digits = static_cast<char>('0' + error % 10);
        error /= 10;
        if (error == 0) break;
    }
    (void)!::write(STDERR_FILENO, "sendmail fixture: ", 18);
    (void)!::write(STDERR_FILENO, step, std::strlen(step));
    (void)!::write(STDERR_FILENO, " failed, errno ", 15);
    (void)!::write(STDERR_FILENO, digits, static_cast<std::size_t>(number + sizeof number - digits));
    ::_exit(127);
}

// The inode of the socket listening on 127.0.0.1 and port, as /proc/net/tcp lists it; 0 when
// none does.
unsigned long listening_inode(std::uint16_t port) {
    char local[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", port);
    std::istringstream table(test_support::read_file("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout;
        unsigned long inode = 0;
        fields >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        if (address == local && state == "0A") return inode;
    }
    return 0;
}

// Whether process holds the socket of that inode.
bool holds_socket(pid_t process, unsigned long inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    std::error_code error;
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(process) + "/fd", error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable).string() == wanted) return true;
    }
    return false;
}

// Whether the daemon found its port taken by another program, in its own words, in what it
// logged from the offset on: "opendaemonsocket: daemon MTA: cannot bind: Address already in
// use". It tries again every 5 s, for the best part of a minute.
bool port_taken(const std::string& log, std::size_t from) {
    return log.find("opendaemonsocket: daemon MTA: cannot bind: Address already in use", from) != std::string::npos;
}

}  // namespace

SendmailServer::SendmailServer(const std::vector<std::string>& domains, const std::set<std::string>& mailboxes,
                               const std::string& features, const std::vector<std::string>& access_map) {
    why = prepare(domains, mailboxes, features, access_map);
    if (!why.empty()) return;
    for (int attempt = 1;; ++attempt) {
        listen_port = test_support::port_of_start(attempt, 0, held);
        start_logged = syslogged().size();
        daemon = start(
            {"-bD", "-ODaemonPortOptions=Port=" + std::to_string(listen_port) + ",Addr=127.0.0.1,Name=MTA"});
        if (wait_until_listening()) break;
        stop();
        if (attempt == start_attempts || !port_taken(syslogged(), start_logged)) {
            why = "sendmail did not start on 127.0.0.1:" + std::to_string(listen_port) + ": " + log();
            return;
        }
    }
    started = true;
}

SendmailServer::~SendmailServer() {
    stop();
    log_done = true;
    if (log_reader.joinable()) log_reader.join();
    if (log_socket >= 0) ::close(log_socket);
}

// Writes the directory's files and builds the configuration and the maps; why not, or "".
std::string SendmailServer::prepare(const std::vector<std::string>& domains, const std::set<std::string>& mailboxes,
                                    const std::string& features, const std::vector<std::string>& access_map) {
    const std::string root = sendmail_root;
    const std::string program = path_of(root, "/usr/libexec/sendmail/sendmail");
    if (::access(program.c_str(), X_OK) != 0) return "no Sendmail at " + program + " (scripts/setup unpacks it)";
    if (::access(m4_program, X_OK) != 0) return std::string("no ") + m4_program + " (Debian's m4)";
    if (geteuid() != 0) return "not root";
    const std::string base = dir.path();

    std::string hosts = std::string("127.0.0.1 ") + host_name + " localhost\n::1 " + host_name + " localhost\n";
    dir.write("etc/hosts", hosts);
    dir.write("etc/nsswitch.conf", "passwd: files\ngroup: files\nshadow: files\nhosts: files\n");
    // Only for what would reach the resolver all the same: nothing listens there.
    dir.write("etc/resolv.conf", "nameserver 127.0.0.1\n");
    dir.write("service.switch", "hosts files\naliases files\n");
    std::string listed;
    for (const std::string& domain : domains) listed += domain + "\n";
    dir.write("local-host-names", listed);
    // A mailbox is its local part in any of the domains; the other local parts are unknown
    // (the machine's own users aside), which Sendmail's local mailer tells at RCPT.
    std::string aliases;
    for (const std::string& mailbox : mailboxes) aliases += mailbox + ": /dev/null\n";
    dir.write("aliases", aliases);
    std::string entries;
    for (const std::string& entry : access_map) entries += entry + "\n";
    dir.write("access", entries);
    dir.write("sendmail.st", "");  // its statistics, kept only where the file is
    dir.write("stderr", "");
    std::filesystem::create_directories(dir / "mqueue");
    chmod((dir / "mqueue").c_str(), 0700);
    for (const char* device : devices) dir.write(std::string("dev/") + device, "");

    const std::string errors = dir / "stderr";
    const std::string master = dir.write("sendmail.mc", master_configuration(base, features));
    if (run_to_end(m4_program, {master}, "", dir / "sendmail.cf", errors) != 0)
        return "m4 did not build the configuration: " + test_support::read_file(errors);
    if (run_to_end(path_of(root, "/usr/libexec/sendmail/makemap"),
                   {"-C", dir / "sendmail.cf", "hash", dir / "access"}, dir / "access", "", errors) != 0)
        return "makemap did not build the access map: " + test_support::read_file(errors);
    if (!listen_for_log()) return std::string("no log socket: ") + std::strerror(errno);
    // newaliases: Sendmail itself, which looks its host name up as the daemon does.
    const pid_t aliases_run = start({"-bi"});
    int status = -1;
    if (aliases_run <= 0 || waitpid(aliases_run, &status, 0) != aliases_run || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return "newaliases failed: " + log();
    return "";
}

bool SendmailServer::listen_for_log() {
    const std::string path = dir / "dev/log";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    log_socket = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (log_socket < 0 || ::bind(log_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return false;
    log_reader = std::thread([this] { read_log(); });
    return true;
}

// Keeps each datagram as a line, without the priority syslog puts first ("<22>").
void SendmailServer::read_log() {
    std::vector<char> buffer(16384);
    while (!log_done) {
        pollfd entry{log_socket, POLLIN, 0};
        if (::poll(&entry, 1, 50) <= 0) continue;
        const ssize_t got = ::recv(log_socket, buffer.data(), buffer.size(), 0);
        if (got <= 0) continue;
        std::string line(buffer.data(), static_cast<std::size_t>(got));
        if (!line.empty() && line[0] == '<') {
            const auto end = line.find('>');
            if (end != std::string::npos) line.erase(0, end + 1);
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\0')) line.pop_back();
        const std::lock_guard<std::mutex> hold(log_lock);
        logged += line + "\n";
    }
}

// Starts Sendmail with the configuration and the arguments, as the leader of a process group
// of its own, in the namespaces the top of sendmail.h describes: fork, then only system calls
// until execve, everything the child needs made before the fork.
pid_t SendmailServer::start(const std::vector<std::string>& arguments) {
    const std::string program = path_of(sendmail_root, "/usr/libexec/sendmail/sendmail");
    // Named by its full path, as Sendmail wants to be for its restart by SIGHUP (which the
    // bench never sends), so that it does not warn.
    std::vector<std::string> texts{program, "-C", dir / "sendmail.cf"};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::vector<std::pair<std::string, std::string>> devices_over, files_over;
    for (const char* device : devices)
        devices_over.emplace_back(std::string("/dev/") + device, dir / (std::string("dev/") + device));
    // A system without one of the files uses its defaults, which ask no server elsewhere.
    for (const char* file : lookup_files)
        if (::access((std::string("/etc/") + file).c_str(), F_OK) == 0)
            files_over.emplace_back(dir / (std::string("etc/") + file), std::string("/etc/") + file);
    const std::string own_dev = dir / "dev";
    const std::string output = dir / "stderr";
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t child = fork();
    if (child == 0) {
        test_support::become_daemon(null, out);
        if (::unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) fail_in_child("unshare");
        // Else the mounts would reach the machine's own mount namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail_in_child("private mounts");
        if (::sethostname(host_name, std::strlen(host_name)) != 0) fail_in_child("sethostname");
        for (const auto& [from, over] : devices_over)
            if (::mount(from.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0) fail_in_child("device");
        if (::mount(own_dev.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) != 0) fail_in_child("/dev");
        for (const auto& [from, over] : files_over)
            if (::mount(from.c_str(), over.c_str(), nullptr, MS_BIND, nullptr) != 0) fail_in_child("/etc");
        execv(program.c_str(), argv.data());
        fail_in_child("execv");
    }
    if (child > 0) setpgid(child, child);  // before any kill of the group, whoever runs first
    if (out >= 0) ::close(out);
    if (null >= 0) ::close(null);
    return child;
}

// Listening, by the daemon's own socket: a probe connection would be one more client for
// Sendmail to count, its process still there when the traffic starts.
bool SendmailServer::wait_until_listening() {
    if (daemon <= 0) return false;
    const auto deadline = std::chrono::steady_clock::now() + start_limit;
    while (std::chrono::steady_clock::now() < deadline) {
        const unsigned long inode = listening_inode(listen_port);
        if (inode != 0 && holds_socket(daemon, inode)) return true;
        if (test_support::daemon_ended(daemon)) return false;
        if (port_taken(syslogged(), start_logged)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

void SendmailServer::stop() { test_support::end_daemon_group(daemon); }

std::string SendmailServer::syslogged() const {
    const std::lock_guard<std::mutex> hold(log_lock);
    return logged;
}

std::string SendmailServer::log() const { return syslogged() + test_support::read_file(dir / "stderr"); }

}  // namespace outage
