#include "app/primary_watch.h"

#include <utility>

namespace {

// The wall-clock time of day of when, for a log line: a set-aside time lasts less than a day.
std::string time_of_day(std::time_t when) {
    std::tm local{};
    char text[16] = "";
    if (localtime_r(&when, &local) == nullptr) return "?";
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

}  // namespace

PrimaryWatch::PrimaryWatch(unsigned silence_ms, unsigned set_aside_ms)
    : silence(std::chrono::milliseconds(silence_ms)), set_aside_time(std::chrono::milliseconds(set_aside_ms)) {}

std::string PrimaryWatch::primary_name(const std::string& address, std::uint16_t port) {
    return address + ":" + std::to_string(port);
}

PrimaryWatch::Wait::Wait(PrimaryWatch* watch, std::string primary, wait_kind kind)
    : watch(primary.empty() ? nullptr : watch), primary(std::move(primary)), kind(kind) {
    if (this->watch == nullptr) return;
    lar::ScopedLock guard(this->watch->lock);
    state& s = this->watch->primaries[this->primary];
    if (kind == wait_kind::telling) {
        // Silence counts from the first wait that can tell it.
        if (s.telling++ == 0) s.quiet_since = clock::now();
    } else {
        ++s.others;
    }
}

PrimaryWatch::Wait::~Wait() {
    if (watch == nullptr) return;
    lar::ScopedLock guard(watch->lock);
    state& s = watch->primaries.at(primary);
    --(kind == wait_kind::telling ? s.telling : s.others);
}

PrimaryWatch::Leave::Leave(Leave&& other) noexcept { *this = std::move(other); }

PrimaryWatch::Leave& PrimaryWatch::Leave::operator=(Leave&& other) noexcept {
    if (this != &other) {
        end_retry();
        watch = std::exchange(other.watch, nullptr);
        primary = std::move(other.primary);
        retry = other.retry;
        allowed = std::exchange(other.allowed, true);
    }
    return *this;
}

PrimaryWatch::Leave::~Leave() { end_retry(); }

void PrimaryWatch::Leave::end_retry() {
    if (watch == nullptr) return;
    lar::ScopedLock guard(watch->lock);
    const auto it = watch->primaries.find(primary);
    // A retry that has had its answer has ended already, and a later one is not this one's.
    if (it != watch->primaries.end() && it->second.retrying && it->second.retry == retry)
        it->second.retrying = false;
    watch = nullptr;
}

PrimaryWatch::state* PrimaryWatch::judged(const std::string& primary, clock::time_point now) {
    const auto it = primaries.find(primary);
    if (it == primaries.end()) return nullptr;
    judge(it->second, now);
    return &it->second;
}

PrimaryWatch::Leave PrimaryWatch::ask(const std::string& primary) {
    Leave leave;
    lar::ScopedLock guard(lock);
    const clock::time_point now = clock::now();
    state* const found = judged(primary, now);
    if (found == nullptr || !found->aside) return leave;
    state& s = *found;
    if (now < s.aside_until || s.retrying) {
        leave.allowed = false;
        return leave;
    }
    s.retrying = true;
    leave.watch = this;
    leave.primary = primary;
    leave.retry = s.retry = ++retries;
    return leave;
}

void PrimaryWatch::heard(const std::string& primary) {
    lar::ScopedLock guard(lock);
    const auto it = primaries.find(primary);
    if (it == primaries.end()) return;
    state& s = it->second;
    s.quiet_since = clock::now();
    s.aside = false;
    s.retrying = false;
}

void PrimaryWatch::ran_out(const std::string& primary) {
    lar::ScopedLock guard(lock);
    state& s = primaries[primary];
    const clock::time_point now = clock::now();
    // A wait begun before the primary was set aside keeps the time it was set aside until.
    if (s.aside && now < s.aside_until) return;
    set_aside(s, now);
}

bool PrimaryWatch::given_up(const std::string& primary) {
    lar::ScopedLock guard(lock);
    const clock::time_point now = clock::now();
    const state* const s = judged(primary, now);
    // The retry's own waits go on: it is the one asking.
    return s != nullptr && s->aside && now < s->aside_until;
}

std::string PrimaryWatch::aside_text(const std::string& primary) {
    lar::ScopedLock guard(lock);
    const clock::time_point now = clock::now();
    const state* const s = judged(primary, now);
    if (s == nullptr || !s->aside) return "";
    if (now < s->aside_until) return "set aside until " + time_of_day(s->aside_until_wall);
    return s->retrying ? "set aside until another request has tried it again" : "";
}

void PrimaryWatch::judge(state& s, clock::time_point now) {
    if (s.aside && now < s.aside_until) return;
    if (s.aside && s.retrying) return;  // the retry alone decides
    if (s.telling >= 1 && s.telling + s.others >= 2 && now - s.quiet_since >= silence) set_aside(s, now);
}

void PrimaryWatch::set_aside(state& s, clock::time_point now) {
    s.aside = true;
    s.aside_until = now + set_aside_time;
    s.aside_until_wall = std::time(nullptr) +
                         std::chrono::duration_cast<std::chrono::seconds>(set_aside_time).count();
    s.retrying = false;
    // Silence is told afresh once the primary is asked again.
    s.quiet_since = now;
}
