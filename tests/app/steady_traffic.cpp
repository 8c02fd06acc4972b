/*
 * Plans and drives timed request traffic over the program's pipes. A Schedule merges the streams
 * into one sequence ordered by due time. plan() replays that sequence offline up to a length, and
 * write_all() replays the same sequence on the writer thread, sleeping until each request is due.
 * The test's thread reads replies through read_until and read_reply, filling in requests[seq - 1]
 * under the mutex that the writer also holds while appending. finish() can pad the result with
 * planned but unwritten requests only because both sides build identical Schedules from the same
 * streams.
 */
#include "steady_traffic.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace apptest {

namespace {

using request = SteadyTraffic::request;

// The streams' requests one after the other, in the order they are due.
class Schedule {
public:
    explicit Schedule(const std::vector<SteadyTraffic::stream>& streams)
        : streams(streams), due(streams.size()), turn(streams.size()) {}

    // Takes the stream whose next request is due soonest; min_element returns the first of equal
    // values, so a tie goes to the stream listed first. For streams every 3 s and every 2 s, the
    // dues come out as 0 (stream 0), 0 (stream 1), 2 (stream 1), 3 (stream 0), 4 (stream 1).
    request next() {
        const auto s = static_cast<std::size_t>(std::min_element(due.begin(), due.end()) - due.begin());
        const SteadyTraffic::stream& from = streams[s];
        request r;
        r.seq = ++seq;
        r.stream = s;
        r.user = from.user(turn[s], r.seq);
        // Domains are used in turn; the modulo needs at least one domain in the stream.
        r.domain = from.domains[turn[s] % from.domains.size()];
        r.due = due[s];
        due[s] += from.every;
        ++turn[s];
        return r;
    }

private:
    const std::vector<SteadyTraffic::stream>& streams;
    std::vector<SteadyTraffic::clock::duration> due;  // each stream's next request's
    std::vector<unsigned> turn;                       // each stream's next request's
    unsigned seq = 0;
};

}  // namespace

std::vector<std::string> numbered_domains(const std::string& prefix, unsigned count) {
    std::vector<std::string> names;
    for (unsigned i = 0; i < count; ++i) names.push_back(prefix + std::to_string(i) + ".test");
    return names;
}

std::vector<request> SteadyTraffic::plan(const std::vector<stream>& streams, clock::duration length) {
    std::vector<request> all;
    Schedule schedule(streams);
    // Due times come out nondecreasing, so the first request at or past length ends the plan: no
    // later request could fall before it.
    for (request r = schedule.next(); r.due < length; r = schedule.next()) all.push_back(std::move(r));
    return all;
}

SteadyTraffic::SteadyTraffic(HelperProcess& app, std::vector<stream> streams, std::optional<clock::duration> length)
    : app(app), streams(std::move(streams)), length(length), begin(clock::now()), writer([this] { write_all(); }) {}

SteadyTraffic::~SteadyTraffic() { stop_writing(); }

bool SteadyTraffic::run_until(const std::function<bool(const std::deque<request>&)>& done, clock::duration limit) {
    return read_until(done, clock::now() + limit);
}

void SteadyTraffic::run_for(clock::duration span) {
    run_until([](const std::deque<request>&) { return false; }, span);
}

void SteadyTraffic::stop_writing() {
    stopping = true;
    if (writer.joinable()) writer.join();
}

std::vector<request> SteadyTraffic::finish(clock::time_point deadline) {
    // Without a length the writer never ends by itself, so it is stopped first; with a length, the
    // done predicate waits for writing to clear instead.
    if (!length) stop_writing();
    read_until(
        [this](const std::deque<request>& all) {
            return !writing &&
                   std::all_of(all.begin(), all.end(), [](const request& r) { return !r.reply.empty(); });
        },
        deadline);
    stop_writing();
    std::lock_guard<std::mutex> guard(mutex);
    if (length) {
        std::vector<request> due = plan(streams, *length);
        // The written requests are the plan's first requests.size() entries in the same order, so
        // only the tail is appended, with empty replies.
        for (std::size_t i = requests.size(); i < due.size(); ++i) requests.push_back(std::move(due[i]));
    }
    return {requests.begin(), requests.end()};
}

void SteadyTraffic::write_all() {
    Schedule schedule(streams);
    while (!stopping) {
        request r = schedule.next();
        // Ends at the same boundary as plan(), so the written requests are a prefix of the plan.
        if (length && r.due >= *length) break;
        std::this_thread::sleep_until(begin + r.due);
        // Checked again after the sleep, so that stop_writing() does not wait through one more
        // write.
        if (stopping) break;
        r.sent = elapsed();
        const std::string line = std::to_string(r.seq) + " NEW " + r.address();
        {
            std::lock_guard<std::mutex> guard(mutex);
            requests.push_back(std::move(r));
        }
        try {
            app.send(line);
        } catch (const std::runtime_error&) {
            break;  // the program has gone: its missing replies tell
        }
    }
    // Cleared under the mutex, which the done predicate in finish() also holds when it reads
    // writing.
    std::lock_guard<std::mutex> guard(mutex);
    writing = false;
}

bool SteadyTraffic::read_until(const std::function<bool(const std::deque<request>&)>& done,
                               clock::time_point deadline) {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mutex);
            if (done(requests)) return true;
        }
        if (clock::now() >= deadline) return false;
        read_reply(deadline);
    }
}

void SteadyTraffic::read_reply(clock::time_point deadline) {
    const std::string line = app.reply("", test_support::milliseconds_left(deadline));
    if (line.empty()) return;
    // The sequence number is the text before the first space; std::stoul throws if the line does
    // not start with digits.
    const auto seq = static_cast<unsigned>(std::stoul(line.substr(0, line.find(' '))));
    std::lock_guard<std::mutex> guard(mutex);
    // A number out of range or a second reply for the same request is dropped, so the first reply
    // and its time are kept.
    if (seq == 0 || seq > requests.size() || !requests[seq - 1].reply.empty()) return;
    requests[seq - 1].reply = line;
    requests[seq - 1].answered = elapsed();
}

}  // namespace apptest
