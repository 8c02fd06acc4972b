// stopped15, stopped60: three real Postfix primaries with 100 domains each, 200 new addresses
// a second in all, one primary's processes (master and smtpd) stopped with SIGSTOP 5 s in,
// for 15 s or 60 s, then let go on. The Postfix primaries know none of the addresses. Needs
// root.

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "harness.h"
#include "postfix.h"
#include "scenarios.h"

namespace outage {
namespace {

// The processes of the Postfix instance whose smtpd listens on port: its master and every
// child of the master.
std::vector<pid_t> postfix_processes(std::uint16_t port) {
    auto read = [](const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    auto parent_of = [&read](pid_t pid) {
        const std::string stat = read("/proc/" + std::to_string(pid) + "/stat");
        const std::size_t close = stat.rfind(')');
        return close == std::string::npos ? pid_t(0) : pid_t(std::atoi(stat.c_str() + close + 4));
    };
    std::vector<pid_t> all;
    if (DIR* proc = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(proc))
            if (const pid_t pid = std::atoi(entry->d_name); pid > 0) all.push_back(pid);
        ::closedir(proc);
    }
    const std::string service = "127.0.0.1:" + std::to_string(port);
    pid_t master = 0;
    for (pid_t pid : all) {
        std::string command = read("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find("smtpd") != std::string::npos && command.find(service) != std::string::npos)
            master = parent_of(pid);
    }
    std::vector<pid_t> found;
    if (master == 0) return found;
    found.push_back(master);
    for (pid_t pid : all)
        if (parent_of(pid) == master) found.push_back(pid);
    return found;
}

void stopped(const std::string& program, std::chrono::seconds outage) {
    const auto postfix = start_postfix("stopped");
    if (postfix.empty()) return;
    ProgramDir where = postfix_program_dir(postfix);
    const std::uint16_t port = postfix[0]->port();
    const std::string title = "stopped: one of three Postfix primaries stopped 5 s in for " +
                              std::to_string(outage.count()) + " s, 200/s over 300 domains";
    auto traffic = postfix_traffic(postfix, outage + 20s);
    unchecked_allowed_from(traffic, 5s);
    run(program, where, {"stopped" + std::to_string(outage.count()), title}, traffic, 5s, [port, outage] {
        std::this_thread::sleep_for(5s);
        const std::vector<pid_t> processes = postfix_processes(port);
        for (pid_t pid : processes) ::kill(pid, SIGSTOP);
        std::this_thread::sleep_for(outage);
        for (pid_t pid : processes) ::kill(pid, SIGCONT);
    });
}

}  // namespace

void stopped15(const std::string& program) { stopped(program, 15s); }
void stopped60(const std::string& program) { stopped(program, 60s); }

}  // namespace outage
