// Throughput, latency and memory of the verifier, measured from the outside: the built
// program driven over its pipes as the mail server drives it, with a scripted primary
// server on loopback that answers at once.
//
// Prints: cached verdicts per second and SMTP-verified verdicts per second (50 requests in
// flight, 50 domains, each on a primary of its own as a backup's domains spread over
// several), the 99th percentile latency of a cached verdict at a steady 1,000 requests per
// second, the program's peak resident memory (VmHWM) over a long run, and last the
// SMTP-verified figure again with every domain on one primary (what bounding the idle
// sessions on one primary costs).
//
// Run: build/release/bench/app/mervale_bench [requests for the memory run] [program]

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "helper_process.h"
#include "smtp_peer.h"
#include "temp_dir.h"
#include "test_database.h"

namespace {

using clock_type = std::chrono::steady_clock;
using apptest::HelperProcess;

constexpr unsigned in_flight_limit = 50;
constexpr unsigned domain_count = 50;

std::string domain(unsigned i) { return "d" + std::to_string(i % domain_count) + ".test"; }

long peak_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Sends requests over the program's pipes and collects replies on a thread of its own.
class Driver {
public:
    explicit Driver(HelperProcess& program) : program(program) {}

    // Runs count requests "NEW <address(i)>", keeping at most `window` in flight, or
    // paced at one every `interval` when interval is not zero. Returns the latency of each.
    std::vector<double> run(unsigned count, unsigned window, std::chrono::microseconds interval,
                            const std::function<std::string(unsigned)>& address) {
        sent_at.assign(count, clock_type::time_point{});
        latency.assign(count, 0.0);
        answered = 0;
        finished = 0;
        in_flight = 0;
        std::thread reader([&] { read_replies(count); });
        std::string batch;
        const auto begin = clock_type::now();
        for (unsigned i = 0; i < count; ++i) {
            if (interval.count() > 0) {
                std::this_thread::sleep_until(begin + interval * i);
            } else {
                std::unique_lock<std::mutex> lock(mutex);
                room.wait(lock, [&] { return in_flight < window; });
            }
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++in_flight;
                sent_at[i] = clock_type::now();
            }
            const std::string line = std::to_string(base + i) + " NEW " + address(i) + " [MAIL]\n";
            if (write(program.input_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                std::fprintf(stderr, "write failed\n");
                std::exit(1);
            }
        }
        reader.join();
        base += count;
        return latency;
    }

    unsigned failures() const { return bad; }

private:
    void read_replies(unsigned count) {
        std::string pending;
        char chunk[65536];
        while (answered < count || finished < count) {
            pollfd p{program.output_fd(), POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0) {
                std::fprintf(stderr, "no reply for 30 s (%u of %u answered, %u finished)\n", answered.load(), count,
                             finished);
                std::exit(1);
            }
            const ssize_t n = read(program.output_fd(), chunk, sizeof chunk);
            if (n <= 0) {
                std::fprintf(stderr, "the program ended (%u of %u answered), status %d: %s\n", answered.load(),
                             count, program.wait_exit(5000), program.error_text().c_str());
                std::exit(1);
            }
            pending.append(chunk, static_cast<std::size_t>(n));
            std::size_t start = 0, end;
            while ((end = pending.find('\n', start)) != std::string::npos) {
                const std::string_view line(pending.data() + start, end - start);
                start = end + 1;
                if (line.substr(0, 2) != "* ") {  // a reply: the verdict is in
                    const unsigned i = static_cast<unsigned>(std::stoul(std::string(line))) - base;
                    std::lock_guard<std::mutex> lock(mutex);
                    latency[i] = std::chrono::duration<double, std::milli>(clock_type::now() - sent_at[i]).count();
                    ++answered;
                    if (line.find(" FAILURE") != std::string_view::npos) {
                        if (bad++ < 5) std::fprintf(stderr, "failure: %.*s\n", int(line.size()), line.data());
                        if (line.find("Too many requests in queue") != std::string_view::npos) {
                            // Refused by the helper's queue limit: no thread ran for it. (One
                            // refused by the verifier itself, a primary holding up too many
                            // requests, ran on a thread, which says when it is done.)
                            --in_flight;
                            ++finished;
                            room.notify_one();
                        }
                    }
                } else if (line.size() > done_tag.size() &&
                           line.substr(line.size() - done_tag.size()) == done_tag) {
                    // The helper counts a request in flight until its thread is done.
                    std::lock_guard<std::mutex> lock(mutex);
                    --in_flight;
                    ++finished;
                    room.notify_one();
                }
            }
            pending.erase(0, start);
        }
    }

    HelperProcess& program;
    unsigned base = 1;
    std::mutex mutex;  // guards in_flight, sent_at, latency
    std::condition_variable room;
    unsigned in_flight = 0;
    std::atomic<unsigned> answered{0};
    unsigned finished = 0;  // requests whose "Thread processing done" came
    static constexpr std::string_view done_tag = "] Thread processing done";
    unsigned bad = 0;
    std::vector<clock_type::time_point> sent_at;
    std::vector<double> latency;
};

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * (values.size() - 1))];
}

double rate(unsigned count, clock_type::duration took) {
    return count / std::chrono::duration<double>(took).count();
}

// Serves domain i from the peer's port primary(i). Only while no request runs: the program
// waits for no lock on the database.
void serve_domains(const std::filesystem::path& database, const apptest::SmtpPeer& peer,
                   const std::function<unsigned(unsigned)>& primary) {
    apptest::TestDatabase db(database);
    db.exec("BEGIN");
    db.exec("DELETE FROM domain_ips");
    for (unsigned i = 0; i < domain_count; ++i) db.add_server(domain(i), "127.0.0.1", peer.port(primary(i)), 1);
    db.exec("COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned memory_requests = argc > 1 ? static_cast<unsigned>(std::stoul(argv[1])) : 1000000;
    const std::string built = argc > 2 ? argv[2] : MERVALE_PROGRAM;  // another build, to compare
    constexpr unsigned cached_users = 20000;

    test_support::TempDir dir;
    std::filesystem::copy_file(built, dir / "mervale");
    dir.write("Settings/Main.settings", "{ DomainName = backup.test; }\n");
    apptest::SmtpPeer peer(std::set<std::string>{}, 0, domain_count);  // a port a domain
    peer.set_recording(false);
    auto own_primary = [](unsigned i) { return i; };
    auto one_primary = [](unsigned) { return 0u; };
    {
        apptest::TestDatabase db(dir / "mervale.sqlite");
        db.create_schema();
        db.exec("BEGIN");
        for (unsigned i = 0; i < cached_users; ++i)
            db.exec("INSERT INTO account_cache VALUES('u" + std::to_string(i) + "@" + domain(i) +
                    "', 0, datetime('now', '1 hours'))");
        db.exec("COMMIT");
    }
    serve_domains(dir / "mervale.sqlite", peer, own_primary);
    const std::string program = dir / "mervale";
    HelperProcess mervale(program, program, {}, dir.path());
    if (!mervale.wait_line("* Ready to receive INTF command.", 15000)) {
        std::fprintf(stderr, "the program did not start: %s\n", mervale.error_text().c_str());
        return 1;
    }
    Driver driver(mervale);
    auto cached = [](unsigned i) { return "u" + std::to_string(i % cached_users) + "@" + domain(i); };

    // Warm up: every domain opens its connection.
    driver.run(1000, in_flight_limit, {}, cached);

    auto begin = clock_type::now();
    constexpr unsigned cached_count = 200000;
    driver.run(cached_count, in_flight_limit, {}, cached);
    const double cached_rate = rate(cached_count, clock_type::now() - begin);

    constexpr unsigned verified_count = 100000;
    auto verify_anew = [&driver](const std::string& tag) {
        const auto start = clock_type::now();
        driver.run(verified_count, in_flight_limit, {},
                   [&tag](unsigned i) { return tag + std::to_string(i) + "@" + domain(i); });
        return rate(verified_count, clock_type::now() - start);
    };
    const double verified_rate = verify_anew("new");

    const std::vector<double> steady = driver.run(10000, in_flight_limit, std::chrono::microseconds(1000), cached);
    const double p99 = percentile(steady, 0.99), p50 = percentile(steady, 0.5), p90 = percentile(steady, 0.9),
                 p999 = percentile(steady, 0.999), worst = percentile(steady, 1.0);

    std::printf("cached verdicts:        %10.0f /s (50 in flight)\n", cached_rate);
    std::printf("SMTP-verified verdicts: %10.0f /s (50 in flight, %u domains, a primary each)\n", verified_rate,
                domain_count);
    std::printf("cached at 1,000/s:      p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, p99.9 %.3f ms, max %.3f ms\n", p50,
                p90, p99, p999, worst);
    std::fflush(stdout);

    const unsigned step = memory_requests / 10 ? memory_requests / 10 : 1;
    for (unsigned done = 0; done < memory_requests; done += step) {
        driver.run(std::min(step, memory_requests - done), in_flight_limit, {}, cached);
        std::printf("VmHWM after %8u more requests: %ld KiB\n", done + std::min(step, memory_requests - done),
                    peak_kib(mervale.pid()));
        std::fflush(stdout);
    }

    serve_domains(dir / "mervale.sqlite", peer, one_primary);
    const double one_primary_rate = verify_anew("shared");
    std::printf("SMTP-verified verdicts: %10.0f /s (50 in flight, %u domains on one primary)\n", one_primary_rate,
                domain_count);
    std::printf("failures: %u\n", driver.failures());
    mervale.close_input();
    return mervale.wait_exit(30000) == 0 ? 0 : 1;
}
