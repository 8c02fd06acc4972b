#pragma once

// A real Sendmail primary: Debian's sendmail-bin, with sendmail-cf's kit for its
// configuration, unpacked by scripts/setup under /opt/mervale-test/sendmail (installed, it
// would conflict with Postfix), started with a configuration of its own built by m4 in a
// temporary directory: one daemon on 127.0.0.1 at a port held for it (started again on
// another one when Sendmail finds its port taken), final destination for the domains, the
// mailboxes (the same local parts in every domain) accepted at RCPT and every other local
// part refused there at once with 550. No delivery, no DNS, no ident, no TLS certificate.
//
// Sendmail looks up its own host name before it reads any configuration, with the machine's
// resolver, and logs through syslog alone. So it runs in namespaces of its own: its host
// name primary.test, its /etc/hosts, nsswitch.conf and resolv.conf the fixture's (host names
// from that hosts file, any stray query to 127.0.0.1), and its /dev the fixture's, whose log
// socket is a stand-in for syslog that keeps every line. Killed with its process group when
// destroyed. Needs root.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "temp_dir.h"

namespace outage {

class SendmailServer {
public:
    // Starts on fresh ports when Sendmail finds its port taken: held ports cannot be taken by
    // this program's own sockets, but any program on the machine may bind a port explicitly.
    static constexpr int start_attempts = 5;

    // features: lines of m4 added to the configuration after the access map is declared
    // (FEATURE(`conncontrol', ...), say). access_map: its lines ("ClientConn:127.0.0.1 2").
    SendmailServer(const std::vector<std::string>& domains, const std::set<std::string>& mailboxes,
                   const std::string& features = "", const std::vector<std::string>& access_map = {});
    ~SendmailServer();
    SendmailServer(const SendmailServer&) = delete;
    SendmailServer& operator=(const SendmailServer&) = delete;

    bool running() const { return started; }
    const std::string& failure() const { return why; }  // when not running
    std::uint16_t port() const { return listen_port; }
    // What Sendmail logged, one line each without syslog's priority, and what it wrote to
    // stderr.
    std::string log() const;

private:
    std::string prepare(const std::vector<std::string>& domains, const std::set<std::string>& mailboxes,
                        const std::string& features, const std::vector<std::string>& access_map);
    bool listen_for_log();
    void read_log();
    pid_t start(const std::vector<std::string>& arguments);
    bool wait_until_listening();
    std::string syslogged() const;  // what the stand-in for syslog received
    void stop();

    test_support::TempDir dir;
    std::optional<test_support::HeldPort> held;  // kept while Sendmail runs, and after
    std::uint16_t listen_port = 0;
    pid_t daemon = -1;  // leads a process group with every process it starts
    bool started = false;
    std::string why;

    // The stand-in for syslog: a datagram socket at the /dev/log Sendmail sees, read by a
    // thread of its own: a writer blocks once a few hundred lines wait.
    int log_socket = -1;
    std::thread log_reader;
    std::atomic<bool> log_done{false};
    mutable std::mutex log_lock;
    std::string logged;
    std::size_t start_logged = 0;  // how much was logged when the daemon last started
};

}  // namespace outage
