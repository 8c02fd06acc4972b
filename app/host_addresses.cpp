#include "app/host_addresses.h"

#include <cerrno>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "app/server_entry.h"
#include "lar/host_entry.h"

HostAddresses::HostAddresses(limits how) : how(how), state(std::make_shared<shared>()) {}

HostAddresses::found HostAddresses::address_of(const std::string& host, bool may_wait) {
    std::unique_lock<std::mutex> guard(state->lock);
    name& known = state->names[host];  // stays where it is: the map's nodes never move
    const clock::time_point asked = clock::now();
    if (!known.address.empty() && asked < known.fresh_until) return fresh(known);

    if (!known.looking && asked >= known.quiet_until) {
        const std::uint64_t mine = known.finished + 1;
        const int kept_from_looking = start_lookup(host, known);
        if (kept_from_looking != 0) return found{"", 0, false, kept_from_looking};
        // Once the resolver has been silent for a name, nobody waits on it for that name
        // until it answers again: its answer is used from when it comes.
        if (!may_wait || known.unanswered) return last_given(known, known.unanswered);
        state->lookup_done.wait_until(guard, asked + how.wait, [&known, mine] { return known.finished >= mine; });
        if (known.finished < mine || known.unanswered) return last_given(known, true);  // no answer in time
        if (!known.address.empty()) return fresh(known);
        return found{"", 0, false, known.system_error};  // no such name, or kept from looking
    }
    // Another request's lookup runs, or the resolver was silent a moment ago.
    return last_given(known, known.unanswered);
}

HostAddresses::found HostAddresses::fresh(const name& known) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(known.fresh_until - clock::now());
    return found{known.address, std::time(nullptr) + left.count(), false, 0};
}

HostAddresses::found HostAddresses::last_given(const name& known, bool unanswered) {
    if (known.address.empty() || clock::now() - known.answered_at >= stale_limit) return found{};
    return found{known.address, 0, unanswered, 0};
}

int HostAddresses::start_lookup(const std::string& host, name& known) {
    try {
        std::thread(look_up, state, host, how.retry_after).detach();
    } catch (const std::system_error& error) {
        return error.code().value();  // no thread to be had: EAGAIN
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    known.looking = true;
    return 0;
}

void HostAddresses::look_up(const std::shared_ptr<shared>& state, const std::string& host,
                            std::chrono::milliseconds retry_after) {
    sock_lookup_result result;
    try {
        result = sock_lookup(host);
    } catch (const std::exception&) {
        result = sock_lookup_result{};  // out of memory: no answer, tried again later
    }
    std::lock_guard<std::mutex> guard(state->lock);
    name& known = state->names.find(host)->second;  // made before the lookup began, never erased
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
    } else if (known.unanswered) {
        known.quiet_until = now + retry_after;
    }
    ++known.finished;
    state->lookup_done.notify_all();
}
