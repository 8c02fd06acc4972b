#pragma once

// A real Exim, Debian's exim4-daemon-light unpacked by scripts/setup (not installed: it
// conflicts with Postfix), started by the test with a configuration of its own in a
// temporary directory: one daemon on 127.0.0.1 at a port held for it (started again on
// another one when Exim finds its port taken), final destination for one domain or more
// with a few mailboxes (the same local parts in every domain), no DNS, no ident, no TLS.
// A known mailbox is accepted at once; an unknown one is refused with 550 after the delay
// of an ACL "delay =" modifier, as primaries tarpit address harvesters. Exim's own limits
// (smtp_accept_max 20, smtp_accept_max_nonmail 10, ...) stay at their defaults. Nothing is
// ever delivered. Killed with every process it started when destroyed. Needs root.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "loopback.h"
#include "temp_dir.h"

namespace apptest {

class EximServer {
public:
    // The common MX tarpit: 20 s for the first refusal of a message, 10 s more for each
    // refusal before it since MAIL (or RSET). A scaled test passes "2s" or
    // "${eval:$rcpt_fail_count*1 + 2}s".
    static constexpr const char* tarpit_delay = "${eval:$rcpt_fail_count*10 + 20}s";
    // Starts on fresh ports when Exim finds its port taken: held ports cannot be taken by
    // this suite's own sockets, but any program on the machine may bind a port explicitly.
    static constexpr int start_attempts = 5;

    // unknown_delay: the expanded value of the delay before an unknown mailbox is refused.
    // extra_main: lines added to the main section; Exim refuses an option set twice, so only
    // options the fixture leaves alone (smtp_accept_max, say). extra_rcpt: ACL statements
    // run at RCPT before the fixture's own. first_port: the port of the first start (0: a
    // held one), for a test of the restart on another port.
    EximServer(const std::vector<std::string>& domains, const std::set<std::string>& mailboxes,
               const std::string& unknown_delay = tarpit_delay, const std::string& extra_main = "",
               const std::string& extra_rcpt = "", std::uint16_t first_port = 0);
    ~EximServer();
    EximServer(const EximServer&) = delete;
    EximServer& operator=(const EximServer&) = delete;

    bool running() const { return started; }
    const std::string& failure() const { return why; }  // when not running
    std::uint16_t port() const { return listen_port; }
    std::string log() const;  // Exim's main and panic logs and what it wrote to stderr

private:
    void run(const std::string& program);
    bool wait_until_listening();
    void stop();

    test_support::TempDir dir;
    std::optional<test_support::HeldPort> held;  // kept while Exim runs, and after
    std::uint16_t listen_port = 0;
    pid_t daemon = -1;  // leads a process group with every process it starts
    bool started = false;
    std::string why;
};

}  // namespace apptest
