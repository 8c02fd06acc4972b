// End to end against a primary that refuses mail for a full mailbox: the suite's real
// Postfix asks a real Dovecot's quota-status service, set up as Dovecot's documentation
// shows, whether each recipient has room. A lack of room says nothing against the address:
// the program routes it unverified and caches nothing, so that a later check, once the
// mailbox has room again, gets the real verdict.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "dovecot_process.h"
#include "postfix_server.h"
#include "temp_dir.h"

namespace apptest {
namespace {

namespace fs = std::filesystem;

// Dovecot's quota-status policy service for Postfix, run in the foreground as a child of
// the test with a configuration of its own in a temporary directory: its own base_dir, no
// mail protocols, users from a passwd-file with maildirs in the directory, a quota of 1 KiB
// each, one listener on 127.0.0.1 at a port held for it. Stopped by its process id when
// destroyed.
class QuotaStatusServer {
public:
    static constexpr uid_t mail_uid = 65534;  // nobody: mail is never accessed as root

    // users: each user's name and the size of the one message its mailbox holds (0: none).
    explicit QuotaStatusServer(const std::map<std::string, std::size_t>& users) {
        // Dovecot's master process starts as root and takes on each user's uid for the look-up.
        if (::geteuid() != 0) {
            why = "Dovecot's master process needs root";
            return;
        }
        for (const char* program : {test_support::DovecotProcess::program, quota_status})
            if (::access(program, X_OK) != 0) {
                why = std::string("no ") + program + " (package dovecot-core)";
                return;
            }
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        std::string passwd;
        for (const auto& [user, message_size] : users) {
            const std::string maildir = home(user) + "/Maildir";
            for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir + "/" + sub);
            if (message_size > 0) {
                std::string text = "From: sender@example.org\r\nSubject: large\r\n\r\n";
                while (text.size() < message_size) text += std::string(76, 'x') + "\r\n";
                test_support::write_file(maildir + "/new/1700000001.M1P1.test", text);
            }
            // The password is never asked for: quota-status only looks users up.
            passwd += user + ":{PLAIN}unused:" + std::to_string(mail_uid) + ":" + std::to_string(mail_uid) +
                      "::" + home(user) + "::\n";
        }
        for (const auto& entry : fs::recursive_directory_iterator(dir / "mail"))
            (void)::chown(entry.path().c_str(), mail_uid, mail_uid);
        (void)::chown((dir / "mail").c_str(), mail_uid, mail_uid);
        dir.write("passwd", passwd);

        // Postfix names the recipient in full; the passwd-file holds local parts.
        const std::string lookup = "  driver = passwd-file\n  args = username_format=%n " + dir / "passwd" + "\n";
        const auto write_conf = [this, &lookup](std::uint16_t port) {
            std::ostringstream conf_text;
            conf_text << "base_dir = " << dir / "run"
                      << "\n"
                      << "state_dir = " << dir / "state"
                      << "\n"
                      << "log_path = " << dir / "dovecot.log"
                      << "\n"
                      << "protocols =\n"
                      << "listen = 127.0.0.1\n"
                      << "ssl = no\n"
                      << "first_valid_uid = 1\n"
                      << "mail_location = maildir:~/Maildir\n"
                      << "mail_plugins = $mail_plugins quota\n"
                      << "passdb {\n"
                      << lookup << "}\n"
                      << "userdb {\n"
                      << lookup << "}\n"
                      << "service quota-status {\n"
                      << "  executable = quota-status -p postfix\n"
                      << "  inet_listener {\n    address = 127.0.0.1\n    port = " << port << "\n  }\n"
                      << "  client_limit = 1\n"
                      << "}\n"
                      << "plugin {\n"
                      << "  quota = maildir:User quota\n"
                      << "  quota_rule = *:storage=1K\n"
                      << "  quota_status_success = DUNNO\n"
                      << "  quota_status_nouser = DUNNO\n"
                      << "  quota_status_overquota = \"552 5.2.2 Mailbox is full\"\n"
                      << "}\n";
            return dir.write("dovecot.conf", conf_text.str());
        };

        // What it says before its log is open goes to startup.log.
        process = std::make_unique<test_support::DovecotProcess>(write_conf, dir / "dovecot.log",
                                                                 dir / "startup.log");
        if (!process->listening()) problem = "quota-status: " + process->failure() + log();
    }

    QuotaStatusServer(const QuotaStatusServer&) = delete;
    QuotaStatusServer& operator=(const QuotaStatusServer&) = delete;

    // Empty when this machine can run the service; otherwise what it lacks.
    const std::string& unavailable() const { return why; }
    // Empty when the service listens or cannot be run here; otherwise why it does not, in
    // Dovecot's own words.
    const std::string& failure() const { return problem; }
    std::uint16_t port() const { return process->port(); }
    std::string log() const { return test_support::read_file(dir / "dovecot.log"); }

    // Deletes the user's mail and Dovecot's record of its size (maildirsize), which Dovecot
    // then counts anew at the next look-up.
    void empty_mailbox(const std::string& user) const {
        const fs::path maildir = home(user) + "/Maildir";
        for (const char* sub : {"cur", "new"})
            for (const auto& entry : fs::directory_iterator(maildir / sub)) fs::remove(entry.path());
        fs::remove(maildir / "maildirsize");
    }

private:
    static constexpr const char* quota_status = "/usr/lib/dovecot/quota-status";

    std::string home(const std::string& user) const { return dir / ("mail/" + user); }

    test_support::TempDir dir;
    std::string why;
    std::string problem;
    std::unique_ptr<test_support::DovecotProcess> process;  // stopped before the directory goes
};

// example.test's primary is Postfix, which refuses unknown users itself and asks
// quota-status about the others: alice has room, full's mailbox holds more than its quota.
class AgainstPostfixWithQuotas : public AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        quotas = std::make_unique<QuotaStatusServer>(
            std::map<std::string, std::size_t>{{"alice", 0}, {"full", 4096}});
        if (!quotas->unavailable().empty()) GTEST_SKIP() << quotas->unavailable();
        ASSERT_TRUE(quotas->failure().empty()) << quotas->failure();
        // Where Dovecot's documentation puts the policy check: after Postfix's own refusal
        // of unknown users, before relaying is allowed.
        postfix = std::make_unique<PostfixServer>(
            "example.test", std::set<std::string>{"alice", "full"},
            "smtpd_recipient_restrictions = reject_unlisted_recipient, check_policy_service inet:127.0.0.1:" +
                std::to_string(quotas->port()) + ", permit_mynetworks, reject_unauth_destination\n");
        ASSERT_TRUE(postfix->running()) << postfix->failure();
        db().add_server("example.test", "127.0.0.1", postfix->port(), 1);
        close_db();
    }

    std::unique_ptr<QuotaStatusServer> quotas;
    std::unique_ptr<PostfixServer> postfix;
};

TEST_F(AgainstPostfixWithQuotas, AFullMailboxIsRoutedUnverifiedUntilItHasRoom) {
    start({"--verbose"});
    const std::string full_route = route("full", "example.test", postfix->port());
    // Postfix refuses unknown users itself; the refusal for lack of room is Dovecot's.
    struct Case {
        const char* address;
        std::string reply;  // after "<seq> "
        const char* rcpt;   // Postfix's reply to RCPT, as logged
        bool verdict;
    };
    const std::vector<Case> cases = {
        {"full@example.test", "ROUTED " + full_route,
         "SMTP < 552 5.2.2 <full@example.test>: Recipient address rejected: Mailbox is full", false},
        {"alice@example.test", "ROUTED " + route("alice", "example.test", postfix->port()), "SMTP < 250 2.1.5 Ok",
         true},
        {"nobody@example.test", "ERROR Username not found",
         "SMTP < 550 5.1.1 <nobody@example.test>: Recipient address rejected: User unknown in local recipient "
         "table",
         true},
    };
    unsigned seq = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        ++seq;
        EXPECT_EQ(ask(seq, c.address), std::to_string(seq) + " " + c.reply);
        const auto log = app().log_of(seq);
        EXPECT_TRUE(contains(log, c.rcpt)) << ::testing::PrintToString(log);
        EXPECT_EQ(
            contains(log, "Server 127.0.0.1 (127.0.0.1) refused RCPT TO with 552 5.2.2, address not verified"),
            !c.verdict)
            << ::testing::PrintToString(log);
    }
    EXPECT_EQ(db().cache_rows(),
              (std::vector<std::string>{"alice@example.test|0|168", "nobody@example.test|1|24"}));
    close_db();

    // Not cached: asked again, the primary is asked again, and refuses again.
    ++seq;
    EXPECT_EQ(ask(seq, "full@example.test"), std::to_string(seq) + " ROUTED " + full_route);
    EXPECT_TRUE(contains(app().log_of(seq), "SMTP > RCPT TO: <full@example.test>"));
    EXPECT_TRUE(contains(app().log_of(seq), cases.front().rcpt));

    // Once the mailbox has room, the next check gets the verdict, which is then cached.
    quotas->empty_mailbox("full");
    ++seq;
    EXPECT_EQ(ask(seq, "full@example.test"), std::to_string(seq) + " ROUTED " + full_route);
    EXPECT_TRUE(contains(app().log_of(seq), "SMTP < 250 2.1.5 Ok")) << ::testing::PrintToString(app().log_of(seq));
    EXPECT_EQ(db().cache_rows(), (std::vector<std::string>{"alice@example.test|0|168", "full@example.test|0|168",
                                                           "nobody@example.test|1|24"}));
    close_db();
    EXPECT_EQ(finish(), 0);
}

}  // namespace
}  // namespace apptest
