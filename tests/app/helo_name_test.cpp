// The name HELO gives: the server's DomainName from Settings/Main.settings in the working
// directory, or, when it cannot be had, this machine's host name when it is fully
// qualified, else the connection's own address in brackets; one start-up line names the
// file and what is wrong with it. The program runs in a namespace of its own whose host
// name the test sets, so both kinds of host name are tried on any machine.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app_fixture.h"
#include "smtp_peer.h"

namespace apptest {
namespace {

constexpr const char* unshare_program = "/usr/bin/unshare";

class HeloName : public AppFixture {
protected:
    // Serves example.test from peer.
    void serve(const SmtpPeer& peer) {
        db().exec("DELETE FROM domain_ips");
        db().add_server("example.test", "127.0.0.1", peer.port(), 1);
        close_db();
    }
    // Writes Settings/Main.settings: nullptr for no file, "" for a directory in its place.
    void settings(const char* text) {
        const std::filesystem::path file = dir / "Settings/Main.settings";
        std::filesystem::remove_all(file);
        if (text != nullptr && *text == '\0')
            std::filesystem::create_directories(file);
        else if (text != nullptr)
            dir.write("Settings/Main.settings", text);
    }
    void SetUp() override {
        AppFixture::SetUp();
        if (std::system((std::string(unshare_program) + " --uts /bin/true").c_str()) != 0)
            GTEST_SKIP() << "no UTS namespace for the program here";
    }
    // Starts the program in a UTS namespace of its own whose host name is host.
    void start_on_host(const std::string& host) {
        process = std::make_unique<HelperProcess>(
            unshare_program, "unshare",
            std::vector<std::string>{"--uts", "/bin/sh", "-c", "hostname " + host + " && exec ./mervale"},
            dir.path());
        ASSERT_TRUE(process->wait_line("* Ready to receive INTF command.", 15000));
    }
    // Runs the program on host with the given Main.settings and asks for one address; the
    // first command the primary received (the HELO line). The program has ended.
    std::string first_command(const std::string& host, const char* main_settings) {
        TearDown();
        SmtpPeer peer;
        serve(peer);
        settings(main_settings);
        start_on_host(host);
        EXPECT_EQ(ask(1, "alice@example.test"), "1 ROUTED " + route("alice", "example.test", peer.port()));
        EXPECT_EQ(finish(), 0);
        const std::vector<std::string> commands = peer.commands();
        return commands.empty() ? "" : commands.front();
    }
    // The lines that begin with start, in the output read so far.
    long lines_beginning(const std::string& start) {
        const auto& lines = app().lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&start](const std::string& line) { return line.rfind(start, 0) == 0; });
    }
    // Said at start-up, before the helper takes requests.
    void expect_said_at_startup(const std::string& line) {
        EXPECT_GE(app().position(line), 0) << ::testing::PrintToString(app().lines());
        EXPECT_LT(app().position(line), app().position("* Ready to receive INTF command."));
    }
};

TEST_F(HeloName, MissingDomainNameIsSaidOnceAndAFullyQualifiedHostNameStandsIn) {
    struct Case {
        const char* name;
        const char* settings;  // nullptr: no file
        std::string problem;   // "" when the settings give the name
    };
    const std::vector<Case> cases = {
        {"no settings file", nullptr, "the file does not exist"},
        {"no DomainName", "{\n  ServerName = x;\n}\n", "it has no DomainName"},
        {"syntax error", "{\n  DomainName = backup.test\n",
         "it is not a dictionary in the mail server's data format"},
        {"empty DomainName", "{ DomainName = \"\"; }\n", "its DomainName is empty"},
        {"DomainName not a string", "{ DomainName = (a, b); }\n", "its DomainName is not a string"},
        {"a directory", "", "it is not a regular file"},
        {"DomainName given", "{ DomainName = Backup.Test; }\n", ""},
    };
    const std::string host = "mx2.backup.example";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(first_command("MX2.Backup.Example", c.settings),
                  c.problem.empty() ? "HELO backup.test" : "HELO " + host);
        if (c.problem.empty()) {
            EXPECT_EQ(lines_beginning("* No DomainName in "), 0);
        } else {
            EXPECT_EQ(lines_beginning("* No DomainName in "), 1);
            expect_said_at_startup("* No DomainName in Settings/Main.settings: " + c.problem +
                                   "; HELO gives this machine's name, " + host);
        }
        EXPECT_EQ(lines_beginning("* DomainName "), 0);
    }
}

// A name without a dot is refused by primaries that require a fully-qualified HELO name
// (Postfix's reject_non_fqdn_helo_hostname): the host name does not stand in, the address
// literal of the connection's own end does. A DomainName without a dot is still what HELO
// says, since the administrator chose it, with a warning.
TEST_F(HeloName, NamesWithoutADotAreNotGivenUnlessTheAdministratorChoseThem) {
    struct Case {
        const char* name;
        const char* host;
        const char* settings;
        std::string helo;
        std::string said;  // at start-up
    };
    const std::vector<Case> cases = {
        {"no settings file, host name without a dot", "vm", nullptr, "HELO [127.0.0.1]",
         "* No DomainName in Settings/Main.settings: the file does not exist; HELO gives each connection's own "
         "address in brackets, since this machine's name, vm, is not fully qualified"},
        {"DomainName without a dot", "vm", "{ DomainName = Backup; }\n", "HELO backup",
         "* DomainName backup in Settings/Main.settings is not fully qualified: primaries that require a "
         "fully-qualified HELO name will refuse the checks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(first_command(c.host, c.settings), c.helo);
        EXPECT_EQ(lines_beginning("* No DomainName in ") + lines_beginning("* DomainName "), 1);
        expect_said_at_startup(c.said);
    }
}

}  // namespace
}  // namespace apptest
