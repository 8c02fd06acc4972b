#include "app/host_addresses.h"

#include <cerrno>
#include <exception>
#include <new>
#include <system_error>
#include <thread>

#include "lar/host_entry.h"

HostAddresses::HostAddresses(limits how) : how(how), state(std::make_shared<shared>()) {}

HostAddresses::found HostAddresses::address_of(const std::string& host) {
    std::lock_guard<std::mutex> guard(state->lock);
    name& known = state->names[host];  // stays where it is: the map's nodes never move
    const clock::time_point asked = clock::now();
    if (!known.address.empty() && asked < known.fresh_until) return fresh(known);

    bool started = false;
    if (!known.looking && asked >= known.quiet_until) {
        if (const int kept_from_looking = start_lookup(host, known); kept_from_looking != 0)
            return found{"", 0, false, kept_from_looking};
        started = true;
    }
    found use = last_given(known, known.unanswered);
    // Once the resolver has been silent for a name, nobody waits on it for that name until it
    // answers again: its answer is used from when it comes.
    use.pending = known.looking && !known.unanswered && (started || use.address.empty());
    return use;
}

HostAddresses::found HostAddresses::await(const std::string& host, clock::time_point deadline) {
    std::unique_lock<std::mutex> guard(state->lock);
    name& known = state->names[host];
    if (!known.looking) return current(known);
    const std::uint64_t awaited = known.finished + 1;  // the lookup under way: one at a time
    state->lookup_done.wait_until(guard, deadline, [&known, awaited] { return known.finished >= awaited; });
    if (known.finished >= awaited) return current(known);
    // No answer in time. A lookup that has taken the longest wait is silent: the requests that
    // come next would each wait for it as long, in turn, while their places fill up.
    if (clock::now() - known.looking_since >= how.wait) known.unanswered = true;
    return last_given(known, true);
}

std::string HostAddresses::last_address(const std::string& host) {
    std::lock_guard<std::mutex> guard(state->lock);
    const auto it = state->names.find(host);
    return it == state->names.end() ? std::string() : last_given(it->second, false).address;
}

HostAddresses::found HostAddresses::current(const name& known) {
    if (!known.address.empty() && clock::now() < known.fresh_until) return fresh(known);
    if (known.unanswered || known.address.empty()) {
        found use = last_given(known, true);
        if (use.address.empty()) use.system_error = known.system_error;  // no such name, or kept from looking
        return use;
    }
    return last_given(known, false);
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
        std::thread(look_up, state, host, how).detach();
    } catch (const std::system_error& error) {
        return error.code().value();  // no thread to be had: EAGAIN
    } catch (const std::bad_alloc&) {
        return ENOMEM;
    }
    known.looking = true;
    known.looking_since = clock::now();
    return 0;
}

void HostAddresses::look_up(const std::shared_ptr<shared>& state, const std::string& host, limits how) {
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
            known.fresh_until = now + how.lifetime;
            known.answered_at = now;
        }
    } else if (known.unanswered) {
        known.quiet_until = now + how.retry_after;
    }
    ++known.finished;
    state->lookup_done.notify_all();
}
