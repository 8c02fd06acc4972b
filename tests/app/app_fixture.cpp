/*
 * Runs each test's program as a copy in the fixture's temporary directory and writes its settings
 * in SetUp. The database is opened on first use, and TearDown stops the process. ask sends a NEW
 * request numbered by seq and waits for its reply and then its final log line, so the request's
 * log is complete on return.
 */
#include "app_fixture.h"

#include <filesystem>

namespace apptest {

void AppFixture::SetUp() {
    std::filesystem::copy_file(MERVALE_PROGRAM, program_path());
    dir.write("Settings/Main.settings", "{\n  DomainName = " + settings_domain + ";\n  ServerName = x;\n}\n");
}

void AppFixture::TearDown() {
    // Closing the input lets the program end by itself within 15 s, before the process and
    // database objects are released.
    if (process) {
        process->close_input();
        process->wait_exit(15000);
    }
    process.reset();
    database.reset();
}

TestDatabase& AppFixture::db() {
    if (!database) {
        // Created with its schema on first use; after close_db, a later call opens the same file
        // again.
        database = std::make_unique<TestDatabase>(dir.path() + "/mervale.sqlite");
        database->create_schema();
    }
    return *database;
}

HelperProcess& AppFixture::start(const std::vector<std::string>& args, const std::string& program) {
    std::string path = program_path();
    if (!program.empty()) {
        // A given program is copied beside the database under its own file name, replacing an
        // earlier copy of that name.
        path = dir.path() + "/" + std::filesystem::path(program).filename().string();
        std::filesystem::copy_file(program, path, std::filesystem::copy_options::overwrite_existing);
    }
    process = std::make_unique<HelperProcess>(path, path, args, dir.path(), system_files);
    if (!process->wait_line("* Ready to receive INTF command.", 15000))
        ADD_FAILURE() << "the program did not start";
    return *process;
}

std::string AppFixture::ask(unsigned seq, const std::string& params, int timeout_ms) {
    process->send(std::to_string(seq) + " NEW " + params);
    const std::string reply = process->reply(std::to_string(seq) + " ", timeout_ms);
    // The request's last log line follows its reply.
    if (!reply.empty()) process->wait_line("* [" + std::to_string(seq) + "] Thread processing done", timeout_ms);
    return reply;
}

int AppFixture::finish() {
    process->close_input();
    return process->wait_exit(15000);
}

std::string route(const std::string& user, const std::string& domain, unsigned port, const std::string& address) {
    return user + "%" + domain + "@" + address + "." + std::to_string(port) + ".via";
}

test_support::HeldPort dead_port() { return test_support::HeldPort(); }

}  // namespace apptest
