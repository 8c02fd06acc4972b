#include "capped_peer.h"

#include <thread>
#include <utility>

namespace apptest {

CappedPeer::CappedPeer(limits cap, std::set<std::string> known, SmtpPeer::responder answer)
    : cap(cap), answer(std::move(answer)), peer(std::move(known)) {
    peer.set_greeting([this](unsigned) { return greet(); });
    peer.set_responder([this](const std::string& command, unsigned connection) {
        if (command.rfind("QUIT", 0) == 0 && this->cap.counted_after_quit.count() > 0) {
            std::lock_guard<std::mutex> guard(mutex);
            quits.push_back(clock_type::now());
        }
        return this->answer ? this->answer(command, connection) : peer.standard_answer(command);
    });
}

unsigned CappedPeer::refused() const {
    std::lock_guard<std::mutex> guard(mutex);
    return refusals;
}

PeerAnswer CappedPeer::greet() {
    bool room;
    {
        // The peer counts a connection from its acceptance to its close, this one included,
        // and those being refused until their 421 is sent: they take no room. It stops
        // counting a session once it has its QUIT: one said goodbye to within
        // counted_after_quit still takes room here.
        std::lock_guard<std::mutex> guard(mutex);
        const auto now = clock_type::now();
        while (!quits.empty() && now - quits.front() >= cap.counted_after_quit) quits.pop_front();
        room = peer.open_connections() - refusing + quits.size() <= cap.sessions_at_once;
        if (!room) {
            ++refusing;
            ++refusals;
        }
    }
    std::this_thread::sleep_for(cap.greeting_held);
    if (room) return say("220 primary.test ESMTP ready");
    PeerAnswer full = say("421 4.3.2 Too many concurrent SMTP connections");
    full.close = true;
    std::lock_guard<std::mutex> guard(mutex);
    --refusing;
    return full;
}

}  // namespace apptest
