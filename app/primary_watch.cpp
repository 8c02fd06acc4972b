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

constexpr std::size_t index_of(PrimaryWatch::step at) { return static_cast<std::size_t>(at); }

}  // namespace

PrimaryWatch::PrimaryWatch(unsigned silence_ms, unsigned set_aside_ms, unsigned crowd_limit)
    : silence(std::chrono::milliseconds(silence_ms)),
      set_aside_time(std::chrono::milliseconds(set_aside_ms)),
      crowd_limit(crowd_limit) {}

std::string PrimaryWatch::primary_name(const std::string& address, std::uint16_t port) {
    return address + ":" + std::to_string(port);
}

PrimaryWatch::Wait::Wait(PrimaryWatch* watch, std::string primary, wait_kind kind, step at)
    : watch(primary.empty() ? nullptr : watch), primary(std::move(primary)), kind(kind), at(at) {
    if (this->watch != nullptr) this->watch->add(*this);
}

PrimaryWatch::Wait::~Wait() {
    if (watch != nullptr) watch->remove(*this);
}

void PrimaryWatch::Wait::ran_out() {
    if (watch != nullptr) watch->ran_out(*this);
}

void PrimaryWatch::add(Wait& wait) {
    lar::ScopedLock guard(lock);
    state& s = primaries[wait.primary];
    wait.since = clock::now();
    wait.next = s.waits;
    if (s.waits != nullptr) s.waits->previous = &wait;
    s.waits = &wait;
    if (s.held++ == 0) ++primaries_holding;
    ++held;
}

void PrimaryWatch::remove(Wait& wait) {
    lar::ScopedLock guard(lock);
    state& s = primaries.at(wait.primary);
    if (wait.previous != nullptr)
        wait.previous->next = wait.next;
    else
        s.waits = wait.next;
    if (wait.next != nullptr) wait.next->previous = wait.previous;
    if (--s.held == 0) --primaries_holding;
    --held;
}

PrimaryWatch::Leave::Leave(Leave&& other) noexcept { *this = std::move(other); }

PrimaryWatch::Leave& PrimaryWatch::Leave::operator=(Leave&& other) noexcept {
    if (this != &other) {
        end_retry();
        watch = std::exchange(other.watch, nullptr);
        primary = std::move(other.primary);
        retry = other.retry;
        allowed = std::exchange(other.allowed, true);
        why = std::move(other.why);
        other.why.clear();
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
    if (found == nullptr) return leave;
    state& s = *found;
    // Refused exactly while it stands set aside for the log. One that crowds the others out
    // is asked all the same by the requests it already holds up: they were let wait on it.
    leave.why = aside_standing(s, now);
    leave.allowed = leave.why.empty();
    if (!leave.allowed || !s.aside) return leave;
    s.retrying = true;
    leave.watch = this;
    leave.primary = primary;
    leave.retry = s.retry = ++retries;
    return leave;
}

void PrimaryWatch::answered(const std::string& primary, step at, bool check_over) {
    // A server hung on a check still says goodbye: smtpd answers QUIT itself while its
    // policy service hangs.
    if (at == step::quit) return;
    lar::ScopedLock guard(lock);
    const auto it = primaries.find(primary);
    if (it == primaries.end()) return;
    state& s = it->second;
    const clock::time_point now = clock::now();
    s.answered[index_of(at)] = now;
    if (check_over) back_in_use(s, now);
}

void PrimaryWatch::heard(const std::string& primary) {
    lar::ScopedLock guard(lock);
    const auto it = primaries.find(primary);
    if (it != primaries.end()) back_in_use(it->second, clock::now());
}

void PrimaryWatch::ran_out(const Wait& wait) {
    lar::ScopedLock guard(lock);
    state& s = primaries.at(wait.primary);
    const clock::time_point now = clock::now();
    if (answered_since(s, wait)) return;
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

bool PrimaryWatch::given_up(const Wait& wait) {
    if (wait.watch != this) return false;
    lar::ScopedLock guard(lock);
    const clock::time_point now = clock::now();
    const state* const s = judged(wait.primary, now);
    if (s->aside && now < s->aside_until) return true;
    return wait.kind == wait_kind::telling && now - wait.since >= silence && answered_since(*s, wait);
}

std::string PrimaryWatch::aside_text(const std::string& primary) {
    lar::ScopedLock guard(lock);
    const clock::time_point now = clock::now();
    const state* const s = judged(primary, now);
    return s == nullptr ? "" : aside_standing(*s, now);
}

bool PrimaryWatch::crowds_out(const std::string& primary) {
    lar::ScopedLock guard(lock);
    const clock::time_point now = clock::now();
    const state* const s = judged(primary, now);
    return s != nullptr && !s->aside && crowding(*s);
}

std::string PrimaryWatch::aside_standing(const state& s, clock::time_point now) {
    if (!s.aside) return "";
    if (now < s.aside_until) return "set aside until " + time_of_day(s.aside_until_wall);
    return s.retrying ? "set aside until another request has tried it again" : "";
}

bool PrimaryWatch::answered_since(const state& s, const Wait& wait) {
    if (wait.since < s.back_since) return true;
    for (std::size_t at = index_of(wait.at); at < step_count; ++at)
        if (s.answered[at] > wait.since) return true;
    return false;
}

bool PrimaryWatch::crowding(const state& s) const {
    // Places shared evenly crowd nobody out: each of many primaries holding one is as many
    // domains served side by side. One primary holding them all keeps the last places from
    // the others' next requests all the same.
    return crowd_limit != 0 && held >= crowd_limit &&
           (primaries_holding == 1 || static_cast<std::uint64_t>(s.held) * primaries_holding > held);
}

void PrimaryWatch::judge(state& s, clock::time_point now) {
    if (s.aside && now < s.aside_until) return;
    if (s.aside && s.retrying) return;  // the retry alone decides
    if (s.held < 2) return;
    for (const Wait* wait = s.waits; wait != nullptr; wait = wait->next) {
        if (wait->kind == wait_kind::telling && now - wait->since >= silence && !answered_since(s, *wait)) {
            set_aside(s, now);
            return;
        }
    }
}

void PrimaryWatch::set_aside(state& s, clock::time_point now) {
    s.aside = true;
    s.aside_until = now + set_aside_time;
    s.aside_until_wall = std::time(nullptr) +
                         std::chrono::duration_cast<std::chrono::seconds>(set_aside_time).count();
    s.retrying = false;
}

void PrimaryWatch::back_in_use(state& s, clock::time_point now) {
    if (!s.aside) return;
    s.aside = false;
    s.retrying = false;
    // The waits begun while it did not answer tell nothing of it any more.
    s.back_since = now;
}
