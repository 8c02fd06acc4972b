/*
 * Plays timed traffic on the program and scores its replies. run copies the program into the
 * directory that ProgramDir prepared, starts it, and hands it to play, whose writer thread sends
 * each request as a numbered "N NEW address [MAIL]" line at its time while the calling thread
 * reads numbered replies and "* " log lines from the program's output. Each reply is classified
 * against its request's expected verdict and its unverified text, and tallied per kind of domain
 * (failed_primary), per window of sending time and over the run; print then shows the table and
 * totals. The writer and the reader share sent_at under one mutex; traffic must be non-empty and
 * its last request the latest sent, since the windows are sized from it.
 */
#include "harness.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "app_fixture.h"
#include "helper_process.h"

namespace outage {

bool spread = false;
// Empty means no logs are kept, neither the program's nor the primary's.
std::string log_prefix;

// rfind from position 0 can only match at the start, so this is a prefix test; an empty start
// always matches.
bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

request for_address(const std::string& user, const std::string& domain, std::uint16_t port, bool known,
                    bool failed_primary) {
    // The routed text serves both as a known address's verdict and as the reply the program gives
    // when it routes without asking, which classify treats as unchecked for an unknown address.
    const std::string routed = "ROUTED " + apptest::route(user, domain, port);
    return request{
        {}, user + "@" + domain, failed_primary, known, false, known ? routed : "ERROR Username not found", routed};
}

void unchecked_allowed_from(std::vector<request>& traffic, clock_type::duration outage_at) {
    // Only requests to the failed primary sent at or after outage_at may be routed unchecked
    // without counting as wrong; every other request is reset to false.
    for (request& r : traffic) r.unchecked_allowed = r.failed_primary && r.at >= outage_at;
}

void span::add(clock_type::duration at) {
    // value_or(at) seeds an empty span with the first time added, so first and last become the
    // earliest and latest ever added.
    first = std::min(first.value_or(at), at);
    last = std::max(last.value_or(at), at);
}

void nothing_meanwhile() {}

namespace {

outcome classify(const request& r, const std::string& text) {
    // The exact verdict is tested first, so a reply that is the expected verdict is never counted
    // as a failure or as unchecked.
    if (text == r.verdict) return outcome::verdict;
    if (starts_with(text, "FAILURE")) {
        // FAILUREs are sorted by their wording: queue-full texts, texts of a primary crowded with
        // sessions, and everything else.
        if (text.find("Too many requests in queue") != std::string::npos) return outcome::queue;
        if (text.find("is holding up too many requests") != std::string::npos ||
            text.find("is busy with other requests for the domain") != std::string::npos ||
            text.find("is refusing more connections") != std::string::npos)
            return outcome::crowding;
        return outcome::failure;
    }
    // Only an unknown address can be unchecked: a known address's routed reply equals its verdict
    // and was matched above.
    if (!r.known && text == r.unverified) return outcome::unchecked;
    return outcome::odd;
}

// A FAILURE's text without what names a server: "Server <host> (<address>) is ...".
std::string failure_text(const std::string& text) {
    static const std::regex host(R"(([Ss]erver) [^ "()]+)"), address(R"(\([0-9]+(\.[0-9]+){3}(:[0-9]+)?\))");
    return std::regex_replace(std::regex_replace(text, host, "$1 <host>"), address, "(<address>)");
}

// Whether the program's log lines of a request routed to its primary say that it was not
// asked: no session to be had, a session that broke, a refusal that says nothing of the
// mailbox. A verdict found in the cache is the primary's all the same, even when a session
// to it could not be opened afterwards.
bool logged_as_unchecked(const std::vector<std::string>& lines) {
    bool unchecked = false;
    for (const std::string& line : lines) {
        // A cache hit ends the search at once, even after lines that gave a reason to call the
        // request unchecked.
        if (line.find("] Address found ") != std::string::npos) return false;
        for (const char* reason : {"address not verified", "Unable to find a valid connection for domain",
                                   "Error during communication with server"})
            if (line.find(reason) != std::string::npos) unchecked = true;
    }
    return unchecked;
}

// A log line of the program's "* [<number>] ...", kept with the request of that number.
void keep_log_line(std::vector<std::vector<std::string>>& logged, const std::string& line) {
    if (!starts_with(line, "* [")) return;
    // strtoul stops at the ']'; lines numbered 0 or beyond the traffic are dropped, and numbers
    // are 1-based like those the writer sends.
    const std::size_t number = std::strtoul(line.c_str() + 3, nullptr, 10);
    if (number >= 1 && number <= logged.size()) logged[number - 1].push_back(line);
}

// said: the program's log lines of the request, when the scenario tells unchecked replies
// from them. Keeps what the reply was in out, whose text is the reply's.
void count_reply(reply_counts& c, window_counts& w, const request& r, reply& out,
                 const std::vector<std::string>* said) {
    const std::string& text = out.text;
    ++c.answered;
    if (starts_with(text, "FAILURE")) ++c.failure_texts[failure_text(text)];
    const outcome o = classify(r, text);
    out.kind = o;
    ++c.by_outcome[r.known][static_cast<int>(o)];
    // A known address routed without asking gives the same text as its verdict, so only the log
    // can tell it unchecked; this is why logged_unchecked is counted for known addresses too.
    out.logged_unchecked = said != nullptr && text == r.unverified && logged_as_unchecked(*said);
    if (out.logged_unchecked) ++c.logged_unchecked[r.known];
    // At most 3 logs are kept, and only of unknown addresses, since outcome::unchecked is never
    // given to a known one.
    if (said != nullptr && o == outcome::unchecked && c.unchecked_logs.size() < 3)
        c.unchecked_logs.push_back(*said);
    switch (o) {
        case outcome::verdict:
            break;
        case outcome::unchecked:
            ++w.unchecked[r.failed_primary];
            c.unchecked.add(r.at);
            // An unchecked reply is wrong unless unchecked_from allowed it for this request.
            if (!r.unchecked_allowed) ++c.wrong;
            break;
        case outcome::queue:
            ++w.queue[r.failed_primary];
            c.queue.add(r.at);
            break;
        case outcome::crowding:
            ++w.crowding[r.failed_primary];
            c.crowding.add(r.at);
            break;
        case outcome::odd:
            // An odd reply is always wrong, and falls through so that it is also kept as a sample.
            ++c.wrong;
            [[fallthrough]];
        case outcome::failure:
            if (c.samples.size() < 3) c.samples.push_back(r.address + ": " + text);
            break;
    }
}

// Plays the traffic on the program and counts the replies, per window of sending time and
// over the whole run, as the scenario is shown. during runs on a thread of its own from the
// start.
results play(apptest::HelperProcess& program, const std::vector<request>& traffic, const shown& how,
             const std::function<void()>& during, const std::string& log_path) {
    const clock_type::duration window = how.window;
    std::vector<clock_type::time_point> sent_at(traffic.size());
    results out;
    // For example, a last request sent 59 s in with 15 s windows gives 59 / 15 = 3, so 4 windows.
    out.windows.resize(static_cast<std::size_t>(traffic.back().at / window) + 1);
    for (const request& r : traffic) {
        ++out.counts[r.failed_primary].sent[r.known];
        reply waiting;
        waiting.at = r.at;
        waiting.known = r.known;
        // Every request gets a reply slot up front, with answered left false, so that the ones
        // never answered still reach `more` with their time and kind.
        out.replies.push_back(waiting);
    }
    std::mutex lock;
    // during starts before begin is taken, so it runs from the start of the traffic or just before
    // it.
    std::thread side(during);
    const auto begin = clock_type::now();
    std::thread writer([&] {
        for (std::size_t i = 0; i < traffic.size(); ++i) {
            std::this_thread::sleep_until(begin + traffic[i].at);
            {
                std::lock_guard<std::mutex> guard(lock);
                // The reader computes reply times from sent_at, hence the lock.
                sent_at[i] = clock_type::now();
            }
            const std::string line = std::to_string(i + 1) + " NEW " + traffic[i].address + " [MAIL]\n";
            // A short or failed write stops sending; requests not yet sent are then never
            // answered.
            if (::write(program.input_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
        }
    });
    std::ofstream log;
    if (!log_path.empty()) log.open(log_path);
    // Each request's log lines until its reply, which comes after them.
    std::vector<std::vector<std::string>> logged(how.unchecked_from_log ? traffic.size() : 0);
    std::string pending;
    char chunk[65536];
    for (std::size_t answered = 0; answered < traffic.size();) {
        pollfd p{program.output_fd(), POLLIN, 0};
        // Long enough for the old program's longest wait on a silent primary, step by step.
        if (::poll(&p, 1, 300000) <= 0) break;
        const ssize_t n = ::read(program.output_fd(), chunk, sizeof chunk);
        // End of output or a read error also stops the reading.
        if (n <= 0) break;
        pending.append(chunk, static_cast<std::size_t>(n));
        // One reading time serves every line of the chunk, so replies read together share a reply
        // time.
        const auto now = clock_type::now();
        std::size_t start = 0, end;
        while ((end = pending.find('\n', start)) != std::string::npos) {
            const std::string line = pending.substr(start, end - start);
            start = end + 1;
            auto since_begin = [begin](clock_type::time_point t) {
                return std::chrono::duration_cast<std::chrono::milliseconds>(t - begin).count();
            };
            // Log lines start with "* " and are not replies; they go to the log file and to their
            // request's lines.
            if (line.rfind("* ", 0) == 0) {
                if (log.is_open()) log << since_begin(now) << ' ' << line << '\n';
                if (how.unchecked_from_log) keep_log_line(logged, line);
                continue;
            }
            const std::size_t space = line.find(' ');
            // A reply begins with its request's number; stoul and at() throw on a line that does
            // not, or on a number out of range, which ends the run with an exception.
            const std::size_t i = std::stoul(line) - 1;
            const request& r = traffic.at(i);
            // A reply names its request's address and when it was sent: ERROR names neither.
            if (log.is_open())
                log << since_begin(now) << ' ' << line << "   <- " << r.address << " sent at "
                    << since_begin(begin + r.at) << '\n';
            // Windows are by sending time, not by reply time.
            window_counts& w = out.windows.at(static_cast<std::size_t>(r.at / window));
            // The guard holds until the end of this line's handling, covering the read of sent_at.
            std::lock_guard<std::mutex> guard(lock);
            const double ms = std::chrono::duration<double, std::milli>(now - sent_at[i]).count();
            ++w.sent[r.failed_primary];
            w.slowest_ms[r.failed_primary] = std::max(w.slowest_ms[r.failed_primary], ms);
            reply& got = out.replies[i];
            got.answered = true;
            got.ms = ms;
            // A reply with no space keeps an empty text.
            got.text = space == std::string::npos ? "" : line.substr(space + 1);
            count_reply(out.counts[r.failed_primary], w, r, got, how.unchecked_from_log ? &logged[i] : nullptr);
            // The request's lines are scored, so they are dropped.
            if (how.unchecked_from_log) logged[i] = {};
            ++answered;
        }
        // A partial last line stays in pending until the rest of it arrives.
        pending.erase(0, start);
    }
    writer.join();
    // during must return by itself, or this join waits forever.
    side.join();
    return out;
}

// "1.2 s to 3.4 s": when the first and the last request of the span were sent, from the
// outage's start (negative: before it).
std::string times(const span& s, clock_type::duration outage_at) {
    if (!s.first) return "none";
    char text[80];
    std::snprintf(text, sizeof text, "%.1f s to %.1f s",
                  std::chrono::duration<double>(*s.first - outage_at).count(),
                  std::chrono::duration<double>(*s.last - outage_at).count());
    return text;
}

// How one kind of domain fared: "<name>: unknown 180: 20 ERROR, ..."; verdict names the
// verdict of an unknown address.
void print_counts(const char* name, const reply_counts& c, clock_type::duration outage_at,
                  const char* verdict = "ERROR") {
    // The FAILURE total of a kind of address sums queue, crowding and other failures.
    auto failures = [&c](bool known) {
        char text[120];
        std::snprintf(
            text, sizeof text, "%u FAILURE (%u queue, %u crowding, %u other)",
            c.count(known, outcome::queue) + c.count(known, outcome::crowding) + c.count(known, outcome::failure),
            c.count(known, outcome::queue), c.count(known, outcome::crowding), c.count(known, outcome::failure));
        return std::string(text);
    };
    std::printf("  %s: %u unknown: %u %s, %u ROUTED unchecked, %s; %u known: %u ROUTED, %s, %u other\n", name,
                c.sent[0], c.count(false, outcome::verdict), verdict, c.count(false, outcome::unchecked),
                failures(false).c_str(), c.sent[1], c.count(true, outcome::verdict), failures(true).c_str(),
                c.count(true, outcome::odd));
    std::printf(
        "    wrong verdicts %u; sent, from the start: queue refusals %s, crowding refusals %s, unchecked %s\n",
        c.wrong, times(c.queue, outage_at).c_str(), times(c.crowding, outage_at).c_str(),
        times(c.unchecked, outage_at).c_str());
    for (const std::string& sample : c.samples) std::printf("    e.g. %s\n", sample.c_str());
}

// What the program's log tells of one kind of domain: every address routed unchecked, known
// ones too, the primary's verdicts left, and the log of the first few unknown addresses
// routed unchecked.
void print_logged_unchecked(const char* name, const reply_counts& c) {
    // A kind of domain with no requests prints nothing.
    if (c.sent[0] + c.sent[1] == 0) return;
    // Known verdicts exclude the known addresses the log shows routed unchecked, whose replies
    // matched the verdict text: 20 matching replies with 3 logged unchecked give 17.
    const unsigned known_verdicts = c.count(true, outcome::verdict) - c.logged_unchecked[1];
    std::printf(
        "  %s, by the program's log: %u routed unchecked (%u unknown, %u known); %u verdicts of the primary "
        "(%u ERROR, %u ROUTED)\n",
        name, c.logged_unchecked[0] + c.logged_unchecked[1], c.logged_unchecked[0], c.logged_unchecked[1],
        c.count(false, outcome::verdict) + known_verdicts, c.count(false, outcome::verdict), known_verdicts);
    for (const std::vector<std::string>& lines : c.unchecked_logs) {
        std::printf("    the log of an unknown address routed unchecked:\n");
        for (const std::string& line : lines) std::printf("      %s\n", line.c_str());
    }
}

void print(const shown& how, const results& r, clock_type::duration outage_at) {
    const kinds& names = how.names;
    const double window_s = std::chrono::duration<double>(how.window).count();
    // Column 1 of every tally is the studied kind (failed_primary true) and column 0 the others,
    // so the studied columns are printed first.
    std::printf("%s\n  %-11s %-44s  %s\n", how.title.c_str(), "window", names.studied, names.others);
    std::printf("  %-11s %8s %6s %6s %9s %9s   %8s %6s %6s %9s %9s\n", "", "requests", "queue", "crowd",
                "unchecked", "slowest", "requests", "queue", "crowd", "unchecked", "slowest");
    double slowest_ms[2] = {0, 0};
    for (std::size_t i = 0; i < r.windows.size(); ++i) {
        const window_counts& w = r.windows[i];
        std::printf("  %4.0f-%4.0f s %8u %6u %6u %9u %7.1f s   %8u %6u %6u %9u %7.1f s\n", i * window_s,
                    (i + 1) * window_s, w.sent[1], w.queue[1], w.crowding[1], w.unchecked[1],
                    w.slowest_ms[1] / 1000, w.sent[0], w.queue[0], w.crowding[0], w.unchecked[0],
                    w.slowest_ms[0] / 1000);
        for (int k = 0; k < 2; ++k) slowest_ms[k] = std::max(slowest_ms[k], w.slowest_ms[k]);
    }
    // counts is indexed by failed_primary, so the studied kind is index 1.
    const reply_counts &studied = r.counts[1], &other = r.counts[0];
    std::printf("  the start: %.0f s in\n", std::chrono::duration<double>(outage_at).count());
    print_counts(names.studied, studied, outage_at, names.studied_verdict);
    print_counts(names.others, other, outage_at);
    std::printf("  the longest wait for a reply: %.1f s (%s), %.1f s (%s)\n", slowest_ms[1] / 1000, names.studied,
                slowest_ms[0] / 1000, names.others);
    if (how.unchecked_from_log) {
        print_logged_unchecked(names.studied, studied);
        print_logged_unchecked(names.others, other);
    }
    if (how.failure_texts)
        for (const auto* c : {&studied, &other})
            for (const auto& [text, count] : c->failure_texts)
                std::printf("  %s: %u %s\n", c == &studied ? names.studied : names.others, count, text.c_str());
    const unsigned sent_studied = studied.sent[0] + studied.sent[1], sent_other = other.sent[0] + other.sent[1];
    // Any shortfall of answers against requests sent is reported per kind.
    if (studied.answered + other.answered < sent_studied + sent_other)
        std::printf("  NEVER ANSWERED: %u of the %s, %u of the %s\n", sent_studied - studied.answered,
                    names.studied, sent_other - other.answered, names.others);
    // more gets every reply, answered or not, such as the figures of primary_figures.
    if (how.more) how.more(r.replies);
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

ProgramDir::ProgramDir(const std::function<void(apptest::TestDatabase&)>& fill) {
    // The database is filled inside one transaction, committed only after fill returns.
    dir.write("Settings/Main.settings", "{ DomainName = backup.test; }\n");
    apptest::TestDatabase db(dir / "mervale.sqlite");
    db.create_schema();
    db.exec("BEGIN");
    fill(db);
    db.exec("COMMIT");
}

void run(const std::string& program, ProgramDir& where, const shown& how, const std::vector<request>& traffic,
         clock_type::duration outage_at, const std::function<void()>& during,
         const std::vector<test_support::BindMount>& system_files) {
    // copy_file with default options throws when the target already exists, so a ProgramDir serves
    // one run.
    std::filesystem::copy_file(program, where.dir / "mervale");
    apptest::HelperProcess helper(where.dir / "mervale", "mervale", {}, where.dir.path(), system_files);
    const std::string log_path = log_prefix.empty() ? "" : log_prefix + "-" + how.name + ".log";
    // outage_at only sets the times that are printed; the traffic runs from its own request times.
    print(how, play(helper, traffic, how, during, log_path), outage_at);
}

}  // namespace outage
