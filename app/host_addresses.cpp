#include "app/host_addresses.h"

#include <system_error>
#include <thread>

#include "app/server_entry.h"
#include "lar/host_entry.h"

HostAddresses::HostAddresses(limits how) : how(how), state(std::make_shared<shared>()) {}

HostAddresses::found HostAddresses::address_of(const std::string& host) {
    std::unique_lock<std::mutex> guard(state->lock);
    name& known = state->names[host];  // stays where it is: the map's nodes never move
    const clock::time_point asked = clock::now();
    const auto fresh = [&known] {
        const auto left = std::chrono::duration_cast<std::chrono::seconds>(known.fresh_until - clock::now());
        return found{known.address, std::time(nullptr) + left.count(), false, 0};
    };
    if (!known.address.empty() && asked < known.fresh_until) return fresh();
    const auto last_given = [&known] {
        return !known.address.empty() && clock::now() - known.answered_at < stale_limit;
    };

    if (!known.looking && asked >= known.quiet_until) {
        known.looking = true;
        const std::uint64_t mine = known.finished + 1;
        if (!start_lookup(host)) {
            guard.unlock();
            look_up(state, host, how.retry_after);
            guard.lock();
        }
        // A resolver silent last time is not waited for while an address is known: the
        // answer, when it comes, is used from then on.
        if (known.unanswered && last_given()) return found{known.address, 0, true, 0};
        state->lookup_done.wait_until(guard, asked + how.wait, [&known, mine] { return known.finished >= mine; });
        if (known.finished >= mine && known.quiet_until <= asked) {
            // Answered, or kept from looking.
            if (!known.address.empty()) return fresh();
            return found{"", 0, false, known.system_error};
        }
    }
    // No answer, or none yet.
    if (last_given()) return found{known.address, 0, true, 0};
    return found{};
}

bool HostAddresses::start_lookup(const std::string& host) {
    try {
        std::thread(look_up, state, host, how.retry_after).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void HostAddresses::look_up(const std::shared_ptr<shared>& state, const std::string& host,
                            std::chrono::milliseconds retry_after) {
    const sock_lookup_result result = sock_lookup(host);
    std::lock_guard<std::mutex> guard(state->lock);
    name& known = state->names[host];
    const clock::time_point now = clock::now();
    known.looking = false;
    known.system_error = result.system_error;
    known.unanswered = !result.answered && result.system_error == 0;
    if (result.answered) {
        known.quiet_until = {};
        if (result.entry.is_null()) {
            known.address.clear();  // the name no longer has an address
        } else {
            known.address = result.entry->first_address();
            known.fresh_until = now + std::chrono::seconds(server_entry::address_lifetime_seconds);
            known.answered_at = now;
        }
    } else if (result.system_error == 0) {
        known.quiet_until = now + retry_after;
    }
    ++known.finished;
    state->lookup_done.notify_all();
}
