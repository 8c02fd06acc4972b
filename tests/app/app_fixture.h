#pragma once

// One program under test in a directory of its own: a copy of the built program beside its
// database, the directory as working directory holding Settings/Main.settings.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "helper_process.h"
#include "loopback.h"
#include "temp_dir.h"
#include "test_database.h"

namespace apptest {

// The server's domain name the program reads from Settings/Main.settings (it lower-cases it).
inline const std::string settings_domain = "Backup.Test";

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The program's database, for the administrator's tables and the cache (schema created).
    TestDatabase& db();
    void close_db() { database.reset(); }

    // Starts the copy (or the copy of program, when given) with the arguments, seeing the
    // files of system_files in place of the system's.
    HelperProcess& start(const std::vector<std::string>& args = {}, const std::string& program = "");
    HelperProcess& app() { return *process; }

    // Sends "<seq> NEW <params>" and returns the reply line ("" after the time limit), once
    // the request has also logged its last line.
    std::string ask(unsigned seq, const std::string& params, int timeout_ms = 10000);
    // Ends the program by closing its input; returns its exit status.
    int finish();

    std::string program_path() const { return dir.path() + "/mervale"; }

    test_support::TempDir dir;
    // Files the program sees in place of system files, set before start(): a resolv.conf
    // naming a scripted name server, say (test_support::DnsStub::name_service_files).
    std::vector<test_support::BindMount> system_files;
    std::unique_ptr<TestDatabase> database;
    std::unique_ptr<HelperProcess> process;
};

// Whether lines holds a line equal to text.
inline bool contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// The route a ROUTED reply names for user@domain on 127.0.0.1:port.
std::string route(const std::string& user, const std::string& domain, unsigned port,
                  const std::string& address = "127.0.0.1");

// A loopback port that nothing listens on, held (kept from everyone else) for as long as
// the object lives: a test keeps it for as long as it counts on connections being refused.
// A peer the test starts on the port later can still listen on it.
test_support::HeldPort dead_port();

}  // namespace apptest
