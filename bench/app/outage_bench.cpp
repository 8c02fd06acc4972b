// A primary's outage under steady traffic, with the real program's time limits: the built
// program (or another build of it, named on the command line) driven over its pipes as the
// mail server drives it. Prints, for every 5 s, how many requests the helper refused for
// want of room in its queue, for the failed primary's domains and for the others', and how
// long the slowest reply of each took.
//
// - dropped: a primary whose connection requests are dropped (a listener whose accept queue
//   is full, as a host that is gone), 50 domains, 10 new addresses a second for them, beside
//   a healthy scripted primary with 10 domains and 10 a second, for 40 s.
// - stopped 15 s / 60 s: three real Postfix primaries with 100 domains each, 200 new
//   addresses a second in all, one primary's processes (master and smtpd) stopped with
//   SIGSTOP 5 s in, for 15 s or 60 s, then let go on. Needs root.
//
// Run: build/release/bench/app/outage_bench [program] [scenario...]

#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dropping_listener.h"
#include "helper_process.h"
#include "postfix_server.h"
#include "smtp_peer.h"
#include "temp_dir.h"
#include "test_database.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto window = 5s;

// One request of the traffic: for the failed primary's domains or another's.
struct request {
    clock_type::duration at;
    std::string address;
    bool failed_primary;
};

struct window_counts {
    unsigned sent[2] = {0, 0};
    unsigned refused[2] = {0, 0};
    double slowest_ms[2] = {0, 0};
};

// Plays the traffic on the program and counts, per window of sending time, the refusals
// and the slowest reply of each kind. during runs on a thread of its own from the start.
std::vector<window_counts> play(apptest::HelperProcess& program, const std::vector<request>& traffic,
                                const std::function<void()>& during) {
    std::vector<clock_type::time_point> sent_at(traffic.size());
    std::vector<window_counts> windows(static_cast<std::size_t>(traffic.back().at / window) + 1);
    std::mutex lock;
    std::thread side(during);
    const auto begin = clock_type::now();
    std::thread writer([&] {
        for (std::size_t i = 0; i < traffic.size(); ++i) {
            std::this_thread::sleep_until(begin + traffic[i].at);
            {
                std::lock_guard<std::mutex> guard(lock);
                sent_at[i] = clock_type::now();
            }
            const std::string line = std::to_string(i + 1) + " NEW " + traffic[i].address + " [MAIL]\n";
            if (::write(program.input_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
        }
    });
    std::string pending;
    char chunk[65536];
    for (std::size_t answered = 0; answered < traffic.size();) {
        pollfd p{program.output_fd(), POLLIN, 0};
        if (::poll(&p, 1, 120000) <= 0) break;
        const ssize_t n = ::read(program.output_fd(), chunk, sizeof chunk);
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0, end;
        while ((end = pending.find('\n', start)) != std::string::npos) {
            const std::string line = pending.substr(start, end - start);
            start = end + 1;
            if (line.rfind("* ", 0) == 0) continue;
            const std::size_t i = std::stoul(line) - 1;
            const request& r = traffic.at(i);
            window_counts& w = windows.at(static_cast<std::size_t>(r.at / window));
            std::lock_guard<std::mutex> guard(lock);
            const double ms = std::chrono::duration<double, std::milli>(clock_type::now() - sent_at[i]).count();
            ++w.sent[r.failed_primary];
            if (line.find(" FAILURE ") != std::string::npos && line.find("Too many requests") != std::string::npos)
                ++w.refused[r.failed_primary];
            w.slowest_ms[r.failed_primary] = std::max(w.slowest_ms[r.failed_primary], ms);
            ++answered;
        }
        pending.erase(0, start);
    }
    writer.join();
    side.join();
    return windows;
}

void print(const char* scenario, const std::vector<window_counts>& windows) {
    std::printf("%s\n  %-9s %28s %28s\n", scenario, "window", "failed primary's domains", "other domains");
    std::printf("  %-9s %9s %8s %9s %9s %8s %9s\n", "", "requests", "refused", "slowest", "requests", "refused",
                "slowest");
    unsigned totals[2] = {0, 0};
    for (std::size_t i = 0; i < windows.size(); ++i) {
        const window_counts& w = windows[i];
        std::printf("  %3zu-%3zu s %9u %8u %7.1f s %9u %8u %7.1f s\n", i * 5, i * 5 + 5, w.sent[1], w.refused[1],
                    w.slowest_ms[1] / 1000, w.sent[0], w.refused[0], w.slowest_ms[0] / 1000);
        totals[0] += w.refused[0];
        totals[1] += w.refused[1];
    }
    std::printf("  refused in all: %u of the failed primary's, %u of the others'\n\n", totals[1], totals[0]);
}

// A program in a directory of its own, serving the domains the database was given.
struct ProgramDir {
    test_support::TempDir dir;
    explicit ProgramDir(const std::function<void(apptest::TestDatabase&)>& fill) {
        dir.write("Settings/Main.settings", "{ DomainName = backup.test; }\n");
        apptest::TestDatabase db(dir / "mervale.sqlite");
        db.create_schema();
        db.exec("BEGIN");
        fill(db);
        db.exec("COMMIT");
    }
};

std::vector<request> steady(clock_type::duration length, unsigned per_second,
                            const std::function<request(unsigned n)>& make) {
    std::vector<request> traffic;
    const auto every = std::chrono::duration_cast<clock_type::duration>(1s) / per_second;
    unsigned n = 0;
    for (auto at = clock_type::duration::zero(); at < length; at += every) {
        request r = make(n++);
        r.at = at;
        traffic.push_back(r);
    }
    return traffic;
}

std::vector<request> merged(std::vector<request> a, const std::vector<request>& b) {
    a.insert(a.end(), b.begin(), b.end());
    std::stable_sort(a.begin(), a.end(), [](const request& x, const request& y) { return x.at < y.at; });
    return a;
}

void dropped(const std::string& program) {
    test_support::DroppingListener gone;
    apptest::SmtpPeer healthy(std::set<std::string>{});
    ProgramDir where([&](apptest::TestDatabase& db) {
        for (unsigned i = 0; i < 50; ++i)
            db.add_server("s" + std::to_string(i) + ".test", "127.0.0.1", static_cast<int>(gone.port()), 1);
        for (unsigned i = 0; i < 10; ++i)
            db.add_server("h" + std::to_string(i) + ".test", "127.0.0.1", static_cast<int>(healthy.port()), 1);
    });
    const auto traffic = merged(
        steady(40s, 10,
               [](unsigned n) {
                   return request{{}, "u" + std::to_string(n) + "@s" + std::to_string(n % 50) + ".test", true};
               }),
        steady(40s, 10, [](unsigned n) {
            return request{{}, "u" + std::to_string(n) + "@h" + std::to_string(n % 10) + ".test", false};
        }));
    std::filesystem::copy_file(program, where.dir / "mervale");
    apptest::HelperProcess helper(where.dir / "mervale", "mervale", {}, where.dir.path());
    print("dropped: connections to one primary dropped, 10/s for its 50 domains and 10/s for 10 others, 40 s",
          play(helper, traffic, [] {}));
}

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
    constexpr unsigned primaries = 3, domains_each = 100;
    std::vector<std::unique_ptr<apptest::PostfixServer>> postfix;
    for (unsigned p = 0; p < primaries; ++p) {
        std::vector<std::string> domains;
        for (unsigned i = 0; i < domains_each; ++i)
            domains.push_back("p" + std::to_string(p) + "d" + std::to_string(i) + ".test");
        postfix.push_back(std::make_unique<apptest::PostfixServer>(domains, std::set<std::string>{"alice"}));
        if (!postfix.back()->running()) {
            std::printf("stopped: Postfix does not run: %s\n", postfix.back()->failure().c_str());
            return;
        }
    }
    ProgramDir where([&](apptest::TestDatabase& db) {
        for (unsigned p = 0; p < primaries; ++p)
            for (unsigned i = 0; i < domains_each; ++i)
                db.add_server("p" + std::to_string(p) + "d" + std::to_string(i) + ".test", "127.0.0.1",
                              postfix[p]->port(), 1);
    });
    const auto traffic = steady(outage + 20s, 200, [](unsigned n) {
        const unsigned p = n % primaries;
        return request{{},
                       "u" + std::to_string(n) + "@p" + std::to_string(p) + "d" +
                           std::to_string(n / primaries % domains_each) + ".test",
                       p == 0};
    });
    std::filesystem::copy_file(program, where.dir / "mervale");
    apptest::HelperProcess helper(where.dir / "mervale", "mervale", {}, where.dir.path());
    const std::uint16_t port = postfix[0]->port();
    const std::string title = "stopped: one of three Postfix primaries stopped 5 s in for " +
                              std::to_string(outage.count()) + " s, 200/s over 300 domains";
    print(title.c_str(), play(helper, traffic, [port, outage] {
              std::this_thread::sleep_for(5s);
              const std::vector<pid_t> processes = postfix_processes(port);
              for (pid_t pid : processes) ::kill(pid, SIGSTOP);
              std::this_thread::sleep_for(outage);
              for (pid_t pid : processes) ::kill(pid, SIGCONT);
          }));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string program = argc > 1 ? argv[1] : MERVALE_PROGRAM;
    std::set<std::string> scenarios;
    for (int i = 2; i < argc; ++i) scenarios.insert(argv[i]);
    auto wanted = [&scenarios](const std::string& name) { return scenarios.empty() || scenarios.count(name) > 0; };
    std::printf("program: %s\n\n", program.c_str());
    if (wanted("dropped")) dropped(program);
    if (wanted("stopped15")) stopped(program, 15s);
    if (wanted("stopped60")) stopped(program, 60s);
    return 0;
}
