// The name HELO gives: the server's DomainName from Settings/Main.settings in the working
// directory, or, when it cannot be had, this machine's host name, with one start-up line
// that names the file and what is wrong with it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <filesystem>

#include "app_fixture.h"
#include "smtp_peer.h"

namespace apptest {
namespace {

std::string this_host() {
    char name[HOST_NAME_MAX + 1] = {};
    gethostname(name, sizeof name - 1);
    std::string text = name;
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

class HeloName : public AppFixture {};

TEST_F(HeloName, MissingDomainNameIsSaidOnceAndTheHostNameStandsIn) {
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
    const std::string host = this_host();
    ASSERT_FALSE(host.empty());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SmtpPeer peer;
        db().exec("DELETE FROM domain_ips");
        db().add_server("example.test", "127.0.0.1", peer.port(), 1);
        close_db();
        const std::filesystem::path settings = dir / "Settings/Main.settings";
        std::filesystem::remove_all(settings);
        if (c.settings != nullptr && *c.settings == '\0')
            std::filesystem::create_directories(settings);
        else if (c.settings != nullptr)
            dir.write("Settings/Main.settings", c.settings);

        start();
        EXPECT_EQ(ask(1, "alice@example.test"), "1 ROUTED " + route("alice", "example.test", peer.port()));
        const std::string expected_helo = c.problem.empty() ? "HELO backup.test" : "HELO " + host;
        ASSERT_FALSE(peer.commands().empty());
        EXPECT_EQ(peer.commands().front(), expected_helo);
        const std::string said = "* No DomainName in Settings/Main.settings: " + c.problem +
                                 "; HELO gives this machine's name, " + host;
        const auto& lines = app().lines();
        const auto mentions = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.rfind("* No DomainName in ", 0) == 0;
        });
        if (c.problem.empty()) {
            EXPECT_EQ(mentions, 0);
        } else {
            EXPECT_EQ(mentions, 1);
            // Said at start-up, before the helper takes requests.
            EXPECT_GE(app().position(said), 0) << ::testing::PrintToString(lines);
            EXPECT_LT(app().position(said), app().position("* Ready to receive INTF command."));
        }
        EXPECT_EQ(finish(), 0);
    }
}

}  // namespace
}  // namespace apptest
