#pragma once

// A real Postfix, started by the test with a configuration of its own in a temporary
// directory: one smtpd on 127.0.0.1 at a free port, final destination for one domain
// with a few mailboxes, unknown users rejected with 550, no DNS. Postfix's own limits per
// session (errors, junk commands) stay at their defaults. Stopped (by its own
// command, with the same configuration directory) when destroyed. Needs root.

#include <cstdint>
#include <set>
#include <string>

#include "temp_dir.h"

namespace apptest {

class PostfixServer {
public:
    // extra_config: lines added to main.cf after the test's own (later lines win).
    PostfixServer(const std::string& domain, const std::set<std::string>& mailboxes,
                  const std::string& extra_config = "");
    ~PostfixServer();
    PostfixServer(const PostfixServer&) = delete;
    PostfixServer& operator=(const PostfixServer&) = delete;

    bool running() const { return started; }
    const std::string& failure() const { return why; }  // when not running
    std::uint16_t port() const { return listen_port; }
    std::string log() const;  // Postfix's own log of this instance

private:
    bool command(const std::string& action);

    test_support::TempDir dir;
    std::uint16_t listen_port = 0;
    bool started = false;
    std::string why;
};

}  // namespace apptest
