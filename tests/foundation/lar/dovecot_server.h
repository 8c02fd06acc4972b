#pragma once

// A real POP3 server for tests: Debian's dovecot, run in the foreground as a child of the
// test with a configuration of its own in a temporary directory (its own base_dir, users
// from a passwd-file, maildirs in the directory, loopback only on a port held for it, no
// TLS, plaintext and APOP logins). The destructor stops it by its process id and removes the
// directory. Needs root (dovecot's master process starts as root).

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dovecot_process.h"
#include "temp_dir.h"

class DovecotServer {
public:
    struct Message {
        std::string file_name;  // in new/, names sort in delivery order
        std::string text;       // with CR LF line ends
    };

    static constexpr const char* user = "alice";
    static constexpr const char* password = "wonder land";
    static constexpr uid_t mail_uid = 65534;  // nobody: mail is never accessed as root

    // first_port: the port of the first start (0: a held one), for a test of the restart on
    // another port.
    explicit DovecotServer(const std::vector<Message>& messages, std::uint16_t first_port = 0) {
        namespace fs = std::filesystem;
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        const fs::path maildir = root / "mail" / user / "Maildir";
        for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(maildir / sub);
        for (const Message& message : messages)
            std::ofstream(maildir / "new" / message.file_name, std::ios::binary) << message.text;
        for (const auto& entry : fs::recursive_directory_iterator(root / "mail"))
            (void)::chown(entry.path().c_str(), mail_uid, mail_uid);
        (void)::chown((root / "mail").c_str(), mail_uid, mail_uid);

        std::ofstream(root / "passwd") << user << ":{PLAIN}" << password << ":" << mail_uid << ":" << mail_uid
                                       << "::" << (root / "mail" / user).string() << "::\n";
        const std::string dir = root.string();
        const auto write_conf = [&dir](std::uint16_t port) {
            std::ofstream(dir + "/dovecot.conf")
                << "base_dir = " << dir << "/run\n"
                << "state_dir = " << dir << "/state\n"
                << "log_path = " << dir << "/dovecot.log\n"
                << "protocols = pop3\n"
                << "listen = 127.0.0.1\n"
                << "ssl = no\n"
                << "disable_plaintext_auth = no\n"
                << "auth_mechanisms = plain apop\n"
                << "auth_failure_delay = 0\n"
                << "first_valid_uid = 1\n"
                << "mail_location = maildir:" << dir << "/mail/%u/Maildir\n"
                << "pop3_uidl_format = %08Xu%08Xv\n"
                << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << dir
                << "/passwd\n}\n"
                << "userdb {\n  driver = passwd-file\n  args = username_format=%u " << dir << "/passwd\n}\n"
                << "service pop3-login {\n  inet_listener pop3 {\n    address = 127.0.0.1\n"
                << "    port = " << port << "\n  }\n}\n";
            return dir + "/dovecot.conf";
        };

        process = std::make_unique<test_support::DovecotProcess>(write_conf, dir + "/dovecot.log",
                                                                 dir + "/startup.log", first_port);
        if (!process->listening()) problem = process->failure() + "; its log:\n" + log();
    }

    DovecotServer(const DovecotServer&) = delete;
    DovecotServer& operator=(const DovecotServer&) = delete;

    // Empty when the server runs; otherwise why it does not.
    const std::string& failure() const { return problem; }
    std::uint16_t listening_port() const { return process->port(); }

    std::string log() const {
        std::ifstream in(root / "dovecot.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

private:
    test_support::TempDir scratch;  // removed with everything in it once the server has ended
    std::filesystem::path root{scratch.path()};
    std::string problem;
    std::unique_ptr<test_support::DovecotProcess> process;  // stopped before the directory goes
};
