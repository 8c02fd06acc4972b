#pragma once

// Scripted primaries several scenarios share: one that answers at once, one late at a given
// step, one that answers until it fails in a given way, and a tarpit that refuses late on
// purpose. Each knows the addresses whose local part begins with "alice", which the traffic
// makes up part of the time.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "harness.h"
#include "smtp_peer.h"

namespace outage {

// The healthy primary's answers: it knows the addresses whose local part begins with "alice".
apptest::PeerAnswer answer_by_name(const apptest::SmtpPeer& peer, const std::string& command);

// A scripted primary that answers at once and knows the addresses whose local part begins
// with "alice".
std::unique_ptr<apptest::SmtpPeer> answering_primary();

// A scripted primary that knows the addresses whose local part begins with "alice" and answers
// the commands beginning with late after delay, the rest at once; every command and its
// greeting when late is empty.
std::unique_ptr<apptest::SmtpPeer> late_primary(std::chrono::milliseconds delay, const std::string& late);

enum class failure { mute_helo, mute_mail, mute_rcpt, flapping };

// A flapping primary's silent and answering halves.
inline constexpr auto flap_half = 5s;

// A scripted primary that answers like the healthy one until fail() and then stops
// answering in the given way, on every session, those begun before included. Owns its peer.
class FailingPrimary {
public:
    explicit FailingPrimary(failure how);
    std::uint16_t port() const { return peer.port(); }
    void fail();

private:
    clock_type::duration since_failure() const;
    // Whether a flapping primary is in one of its silent halves.
    bool silent_now() const;
    apptest::PeerAnswer answer(const std::string& command, unsigned connection);

    const failure how;
    std::atomic<bool> failing{false};
    std::atomic<clock_type::rep> failed_at{0};
    std::mutex mutex;                                 // guards never_answered
    std::set<unsigned> never_answered;                // connections made while silent
    apptest::SmtpPeer peer{std::set<std::string>{}};  // last: its threads use the rest
};

// A scripted primary that refuses unknown recipients after delay(refusals before it in the
// session, or in the message when per_message: since the last MAIL), known ones ("alice...")
// at once. Owns its peer.
class Tarpit {
public:
    Tarpit(std::function<clock_type::duration(unsigned refused_before)> delay, bool per_message);
    ~Tarpit() { stopping = true; }  // ends the delays under way before the peer joins its threads
    std::uint16_t port() const { return peer.port(); }

private:
    apptest::PeerAnswer answer(const std::string& command, unsigned connection);

    const std::function<clock_type::duration(unsigned)> delay;
    const bool per_message;
    std::atomic<bool> stopping{false};
    std::mutex mutex;                                 // guards refused
    std::map<unsigned, unsigned> refused;             // refusals so far, by connection
    apptest::SmtpPeer peer{std::set<std::string>{}};  // last: its threads use the rest
};

}  // namespace outage
