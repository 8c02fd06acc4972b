#pragma once

// A real Postfix, started by the test with a configuration of its own in a temporary
// directory: one smtpd on 127.0.0.1 at a port held for it (started again on another one
// when Postfix finds its port taken), final destination for one domain or more with a few
// mailboxes (the same local parts in every domain), unknown users rejected with 550, no
// DNS. Postfix's own limits per session (errors, junk commands) stay at their defaults.
// Stopped (by its own command, with the same configuration directory) when destroyed.
// Needs root.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "loopback.h"
#include "temp_dir.h"

namespace apptest {

class PostfixServer {
public:
    // extra_config: lines added to main.cf after the test's own (later lines win).
    PostfixServer(const std::string& domain, const std::set<std::string>& mailboxes,
                  const std::string& extra_config = "");
    // smtpd_maxproc: the maxproc column of the smtpd line in master.cf, how many smtpd
    // processes serve all clients together ("-": default_process_limit, 100). A client
    // beyond them is accepted by the kernel into the listen queue and not greeted until a
    // process is free.
    // first_port: the port of the first start (0: a held one), for a test of the restart on
    // another port.
    PostfixServer(const std::vector<std::string>& domains, const std::set<std::string>& mailboxes,
                  const std::string& extra_config = "", const std::string& smtpd_maxproc = "-",
                  std::uint16_t first_port = 0);
    ~PostfixServer();
    PostfixServer(const PostfixServer&) = delete;
    PostfixServer& operator=(const PostfixServer&) = delete;

    bool running() const { return started; }
    const std::string& failure() const { return why; }  // when not running
    std::uint16_t port() const { return listen_port; }
    std::string log() const;  // Postfix's own log of this instance

    // Another client's view: connects from source (a loopback address other than the
    // program's, bound before connecting) and returns the first line the smtpd sends within
    // limit_ms, "" when none came. Says QUIT and closes after.
    std::string greeting_from(const std::string& source, int limit_ms) const;

    // Starts on fresh ports when Postfix finds its port taken: held ports cannot be taken by
    // this suite's own sockets, but any program on the machine may bind a port explicitly.
    static constexpr int start_attempts = 5;

private:
    bool command(const std::string& action);

    test_support::TempDir dir;
    std::optional<test_support::HeldPort> held;  // kept while Postfix runs, and after
    std::uint16_t listen_port = 0;
    bool started = false;
    std::string why;
};

// The extra configuration of a Postfix that asks the policy service on 127.0.0.1 at
// policy_port before anything else, so that every RCPT waits for it; unknown users are refused
// with 550 once it has had its say.
std::string policy_first(std::uint16_t policy_port);

}  // namespace apptest
