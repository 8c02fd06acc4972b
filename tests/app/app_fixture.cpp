#include "app_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

namespace apptest {

void AppFixture::SetUp() {
    std::filesystem::copy_file(MERVALE_PROGRAM, program_path());
    dir.write("Settings/Main.settings", "{\n  DomainName = " + settings_domain + ";\n  ServerName = x;\n}\n");
}

void AppFixture::TearDown() {
    if (process) {
        process->close_input();
        process->wait_exit(15000);
    }
    process.reset();
    database.reset();
}

TestDatabase& AppFixture::db() {
    if (!database) {
        database = std::make_unique<TestDatabase>(dir.str() + "/mervale.sqlite");
        database->create_schema();
    }
    return *database;
}

HelperProcess& AppFixture::start(const std::vector<std::string>& args, const std::string& program) {
    std::string path = program_path();
    if (!program.empty()) {
        path = dir.str() + "/" + std::filesystem::path(program).filename().string();
        std::filesystem::copy_file(program, path, std::filesystem::copy_options::overwrite_existing);
    }
    process = std::make_unique<HelperProcess>(path, path, args, dir.str());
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

unsigned dead_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

}  // namespace apptest
