#pragma once

// Steady traffic through the built program's pipes, as a mail server under load sends it:
// streams of "<seq> NEW user@domain" requests, each stream at a pace of its own and its
// domains in turn. One thread of the object's own writes the requests when they are due;
// the test's thread reads the replies, matches them to their requests by number, and may
// change what the peers do between its reads. Every wait is bounded, but for a write to a
// program that has stopped reading its input.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "helper_process.h"

namespace apptest {

// prefix0.test, prefix1.test, ... up to count of them.
std::vector<std::string> numbered_domains(const std::string& prefix, unsigned count);

class SteadyTraffic {
public:
    using clock = std::chrono::steady_clock;

    // A request for one of domains (at least one, asked in turn) every `every` (more than
    // zero), the first at the start of the traffic.
    struct stream {
        std::vector<std::string> domains;
        clock::duration every;
        // The local part of the stream's request number turn (from 0), written as request
        // seq of the whole traffic.
        std::function<std::string(unsigned turn, unsigned seq)> user;
    };

    // One request of the traffic; times are from its start.
    struct request {
        unsigned seq = 0;        // from 1, in the order written
        std::size_t stream = 0;  // its stream's index
        std::string user;        // the local part
        std::string domain;
        clock::duration due{};   // when it was to be written
        clock::duration sent{};  // when it was written: later than due on a busy machine
        std::string reply;       // "" when none came
        clock::duration answered{};

        std::string address() const { return user + "@" + domain; }
        // From when it was due: a writer late on a busy machine makes it no shorter.
        clock::duration waited() const { return answered - due; }
    };

    // The requests of streams (at least one) due before length, in the order they are
    // written: earliest due first, a tie to the stream listed first. A traffic of that
    // length writes these and no others.
    static std::vector<request> plan(const std::vector<stream>& streams, clock::duration length);

    // Starts writing to app at once: with a length, the requests due before it; without
    // one, until finish(). app is the test's, and must outlive the traffic.
    SteadyTraffic(HelperProcess& app, std::vector<stream> streams,
                  std::optional<clock::duration> length = std::nullopt);
    ~SteadyTraffic();  // stops the writer and waits for it
    SteadyTraffic(const SteadyTraffic&) = delete;
    SteadyTraffic& operator=(const SteadyTraffic&) = delete;

    clock::time_point start() const { return begin; }
    clock::duration elapsed() const { return clock::now() - begin; }

    // Reads replies until done() holds for the requests written so far, or limit runs out;
    // whether it held. The traffic goes on meanwhile.
    bool run_until(const std::function<bool(const std::deque<request>&)>& done, clock::duration limit);
    void run_for(clock::duration span);  // reads replies for span, the traffic going on

    // No request written after this; waits for the writer, asleep until its next request is
    // due (at most the shortest pace) or writing one.
    void stop_writing();

    // Ends the traffic: without a length, stops the writing at once; with one, lets the
    // writer write the rest of it. Reads the replies still due until every request has one
    // or deadline has passed. Returns every request, answered or not; with a length, those
    // due and never written (the program gone, say) too.
    std::vector<request> finish(clock::time_point deadline);

private:
    void write_all();
    bool read_until(const std::function<bool(const std::deque<request>&)>& done, clock::time_point deadline);
    void read_reply(clock::time_point deadline);

    HelperProcess& app;
    const std::vector<stream> streams;
    const std::optional<clock::duration> length;
    const clock::time_point begin;
    std::mutex mutex;                   // guards requests and writing
    std::deque<request> requests;       // by seq - 1: the writer appends, the reader fills in replies
    bool writing = true;                // until the writer has written its last request
    std::atomic<bool> stopping{false};  // the writer writes nothing once it is set
    std::thread writer;                 // the object's own; last, so that it starts once the rest stands
};

}  // namespace apptest
