/*
 * Implements the scripted primaries by putting greeting and responder callbacks on an
 * apptest::SmtpPeer, with recording switched off in every one. Each answer that is not held back
 * goes through answer_by_name. FailingPrimary and Tarpit keep their peer as the last member, so
 * the peer's threads, which call back into the object and its mutex-guarded containers, only ever
 * see fields that are already built.
 */
#include "primaries.h"

#include <thread>
#include <utility>

namespace outage {

apptest::PeerAnswer answer_by_name(const apptest::SmtpPeer& peer, const std::string& command) {
    if (!starts_with(command, "RCPT")) return peer.standard_answer(command);
    if (command.find("<alice") != std::string::npos) return apptest::say("250 2.1.5 Ok");
    return apptest::say("550 5.1.1 Recipient address rejected: User unknown");
}

std::unique_ptr<apptest::SmtpPeer> answering_primary() {
    auto peer = std::make_unique<apptest::SmtpPeer>(std::set<std::string>{});
    apptest::SmtpPeer& answering = *peer;
    answering.set_recording(false);
    // The lambda holds a reference to the heap object, which stays valid when the unique_ptr is
    // moved out to the caller.
    answering.set_responder(
        [&answering](const std::string& command, unsigned) { return answer_by_name(answering, command); });
    return peer;
}

std::unique_ptr<apptest::SmtpPeer> late_primary(std::chrono::milliseconds delay, const std::string& late) {
    auto peer = answering_primary();
    apptest::SmtpPeer& primary = *peer;
    // When late is empty the greeting is delayed too, and since every command starts with the
    // empty string, every command below is delayed as well.
    if (late.empty())
        primary.set_greeting([delay](unsigned) {
            std::this_thread::sleep_for(delay);
            return apptest::say("220 primary.test ESMTP ready");
        });
    primary.set_responder([&primary, delay, late](const std::string& command, unsigned) {
        if (starts_with(command, late)) std::this_thread::sleep_for(delay);
        return answer_by_name(primary, command);
    });
    return peer;
}

FailingPrimary::FailingPrimary(failure how) : how(how) {
    peer.set_recording(false);
    // A connection greeted during a silent half is remembered, so its commands stay unanswered
    // even after the primary answers again.
    peer.set_greeting([this](unsigned connection) {
        if (!silent_now()) return apptest::say("220 primary.test ESMTP ready");
        std::lock_guard<std::mutex> guard(mutex);
        never_answered.insert(connection);
        return apptest::nothing();
    });
    peer.set_responder(
        [this](const std::string& command, unsigned connection) { return answer(command, connection); });
}

void FailingPrimary::fail() {
    // The time is stored before failing is set, so a thread that sees failing as true reads this
    // failure time.
    failed_at = clock_type::now().time_since_epoch().count();
    failing = true;
}

clock_type::duration FailingPrimary::since_failure() const {
    return clock_type::now() - clock_type::time_point(clock_type::duration(failed_at.load()));
}

bool FailingPrimary::silent_now() const {
    // With flap_half at 5 s, the primary is silent from 0 to 5 s after fail(), answers from 5 to
    // 10 s, and is silent again from 10 to 15 s.
    return how == failure::flapping && failing && since_failure() / flap_half % 2 == 0;
}

apptest::PeerAnswer FailingPrimary::answer(const std::string& command, unsigned connection) {
    if (!failing) return answer_by_name(peer, command);
    // mute_helo mutes the empty prefix, which every command starts with, so after fail() no
    // command on any session is answered.
    const char* muted = how == failure::mute_helo ? "" : how == failure::mute_mail ? "MAIL" : "RCPT";
    if (how != failure::flapping)
        return starts_with(command, muted) ? apptest::nothing() : answer_by_name(peer, command);
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (never_answered.count(connection)) return apptest::nothing();
    }
    // Stalled until its next half that answers.
    while (silent_now()) std::this_thread::sleep_for(flap_half - since_failure() % flap_half);
    return answer_by_name(peer, command);
}

Tarpit::Tarpit(std::function<clock_type::duration(unsigned refused_before)> delay, bool per_message)
    : delay(std::move(delay)), per_message(per_message) {
    peer.set_recording(false);
    peer.set_responder(
        [this](const std::string& command, unsigned connection) { return answer(command, connection); });
}

apptest::PeerAnswer Tarpit::answer(const std::string& command, unsigned connection) {
    if (per_message && starts_with(command, "MAIL")) {
        std::lock_guard<std::mutex> guard(mutex);
        // Each MAIL resets the connection's count, so the first unknown recipient of every message
        // waits delay(0).
        refused[connection] = 0;
    }
    if (!starts_with(command, "RCPT") || command.find("<alice") != std::string::npos)
        return answer_by_name(peer, command);
    unsigned before;
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Because of the post-increment, the first refusal on a connection gets delay(0) and the
        // second gets delay(1).
        before = refused[connection]++;
    }
    const auto until = clock_type::now() + delay(before);
    while (!stopping && clock_type::now() < until) std::this_thread::sleep_for(100ms);
    return apptest::say("550 5.1.1 Recipient address rejected: User unknown");
}

}  // namespace outage
