#include "app/primary_watch.h"

#include <algorithm>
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

// count less some of them, down to none.
constexpr unsigned reduced(unsigned count, unsigned some) { return count - std::min(count, some); }

}  // namespace

PrimaryWatch::PrimaryWatch(unsigned silence_ms, unsigned set_aside_ms)
    : PrimaryWatch(silence_ms, set_aside_ms, place_limits{}) {}

PrimaryWatch::PrimaryWatch(unsigned silence_ms, unsigned set_aside_ms, place_limits places)
    : silence(std::chrono::milliseconds(silence_ms)),
      set_aside_time(std::chrono::milliseconds(set_aside_ms)),
      places(places) {}

std::string PrimaryWatch::primary_name(const std::string& address, std::uint16_t port) {
    return address + ":" + std::to_string(port);
}

std::string PrimaryWatch::queue_name(const std::string& domain) { return "queue of " + domain; }

PrimaryWatch::Queue PrimaryWatch::queue_of(const std::string& queue) {
    lar::ScopedLock guard(lock);
    return Queue(&queue_state(queue));
}

PrimaryWatch::Wait::Wait(PrimaryWatch* watch, std::string cause, wait_kind kind, step at, Queue check_of)
    : watch(cause.empty() ? nullptr : watch), cause(std::move(cause)), kind(kind), at(at), check(check_of.s) {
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
    const auto [it, made] = causes.try_emplace(wait.cause);
    state& s = it->second;
    // A name is one kind of cause for good: a domain's queue, the lookups, or a primary.
    if (made && wait.kind == wait_kind::queued) s.kind = cause_kind::queue;
    if (made && wait.cause == lookups_name) s.kind = cause_kind::lookups;
    wait.held_by = &s;
    // The check's latest wait is what it waits for now.
    if (wait.check != nullptr) wait.check->check_wait = &wait;
    wait.since = clock::now();
    wait.next = s.waits;
    if (s.waits != nullptr) s.waits->previous = &wait;
    s.waits = &wait;
    if (s.held++ == 0) {
        s.holding_since = wait.since;
        s.previous_holding = nullptr;
        s.next_holding = holding;
        if (holding != nullptr) holding->previous_holding = &s;
        holding = &s;
        if (s.kind != cause_kind::queue) ++primaries_holding;
    }
    ++held;
    if (s.kind == cause_kind::queue) ++queued;
}

void PrimaryWatch::remove(Wait& wait) {
    lar::ScopedLock guard(lock);
    if (!wait.displaced) release(wait);
}

void PrimaryWatch::release(Wait& wait) {
    state& s = *wait.held_by;
    if (wait.check != nullptr && wait.check->check_wait == &wait) wait.check->check_wait = nullptr;
    if (wait.previous != nullptr)
        wait.previous->next = wait.next;
    else
        s.waits = wait.next;
    if (wait.next != nullptr) wait.next->previous = wait.previous;
    if (--s.held == 0) {
        if (s.previous_holding != nullptr)
            s.previous_holding->next_holding = s.next_holding;
        else
            holding = s.next_holding;
        if (s.next_holding != nullptr) s.next_holding->previous_holding = s.previous_holding;
        if (s.kind != cause_kind::queue) --primaries_holding;
    }
    --held;
    if (s.kind == cause_kind::queue) --queued;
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
    const auto it = watch->causes.find(primary);
    // A retry that has had its answer has ended already, and a later one is not this one's.
    if (it != watch->causes.end() && it->second.retrying && it->second.retry == retry) it->second.retrying = false;
    watch = nullptr;
}

PrimaryWatch::state* PrimaryWatch::judged(const std::string& primary, clock::time_point now) {
    const auto it = causes.find(primary);
    if (it == causes.end()) return nullptr;
    judge(it->second, now);
    return &it->second;
}

PrimaryWatch::Leave PrimaryWatch::ask(const std::string& primary) {
    lar::ScopedLock guard(lock);
    return leave_to_ask(primary, clock::now());
}

PrimaryWatch::Leave PrimaryWatch::leave_to_ask(const std::string& primary, clock::time_point now) {
    Leave leave;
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

void PrimaryWatch::answer_time::add(clock::duration took) {
    // As TCP smooths its round-trip times (RFC 6298): gains of 1/8 and 1/4.
    if (!measured) {
        smoothed = took;
        variation = took / 2;
        measured = true;
        return;
    }
    const clock::duration deviation = smoothed > took ? smoothed - took : took - smoothed;
    variation = (3 * variation + deviation) / 4;
    smoothed = (7 * smoothed + took) / 8;
}

void PrimaryWatch::answered(const std::string& primary, step at, bool check_over, clock::duration took) {
    // A server hung on a check still says goodbye: smtpd answers QUIT itself while its
    // policy service hangs.
    if (at == step::quit) return;
    lar::ScopedLock guard(lock);
    const auto it = causes.find(primary);
    if (it == causes.end()) return;
    state& s = it->second;
    const clock::time_point now = clock::now();
    s.answered[index_of(at)] = now;
    if (at == step::deciding) s.deciding_answers.add(took);
    if (check_over) back_in_use(s, now);
}

void PrimaryWatch::heard(const std::string& primary) {
    lar::ScopedLock guard(lock);
    const auto it = causes.find(primary);
    if (it != causes.end()) back_in_use(it->second, clock::now());
}

void PrimaryWatch::ran_out(const Wait& wait) {
    lar::ScopedLock guard(lock);
    state& s = *wait.held_by;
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
    const state* const s = judged(wait.cause, now);
    if (s->aside && now < s->aside_until) return true;
    return wait.kind == wait_kind::telling && now - wait.since >= silence && answered_since(*s, wait);
}

std::string PrimaryWatch::aside_text(const std::string& primary) {
    lar::ScopedLock guard(lock);
    const clock::time_point now = clock::now();
    const state* const s = judged(primary, now);
    return s == nullptr ? "" : aside_standing(*s, now);
}

bool PrimaryWatch::crowds_out(const std::string& cause) {
    lar::ScopedLock guard(lock);
    const clock::time_point now = clock::now();
    const state* const s = judged(cause, now);
    if (s == nullptr || s->aside || !crowding(*s, now)) return false;
    // Turned away for want of places only: domains' queues holding more than their shares give
    // them up, as many as it takes, since requests that came at once are all counted already.
    const unsigned excess = reduced(held + 1, places.held);
    return excess == 0 || crowding(*s, now, excess) || !make_room(*s, excess);
}

bool PrimaryWatch::displaced(const Wait& wait) {
    lar::ScopedLock guard(lock);
    return wait.displaced;
}

bool PrimaryWatch::make_room(const state& asking, unsigned places_needed) {
    unsigned causes_holding = 0;
    for (const state* cause = holding; cause != nullptr; cause = cause->next_holding) ++causes_holding;
    const unsigned share = places.held / causes_holding;
    if (asking.held > share) return false;
    // Planned before any is given up: all the places needed, or none. Each time the queue that
    // would hold most gives one, while it holds more than its share and than its first.
    unsigned planned = 0;
    for (; planned < places_needed; ++planned) {
        state* most = nullptr;
        for (state* cause = holding; cause != nullptr; cause = cause->next_holding)
            if (cause != &asking && cause->kind == cause_kind::queue &&
                (most == nullptr || cause->held - cause->giving > most->held - most->giving))
                most = cause;
        if (most == nullptr || most->held - most->giving <= std::max(share, 1u)) break;
        ++most->giving;
    }
    const bool room = planned == places_needed;
    // Each queue keeps more than its first: none leaves the list of those holding.
    for (state* cause = holding; cause != nullptr; cause = cause->next_holding)
        for (; cause->giving != 0; --cause->giving)
            if (room) {
                // A queue's waits are its requests', newest first: the one that has waited least goes.
                Wait& newest = *cause->waits;
                release(newest);
                newest.displaced = true;
            }
    return room;
}

std::string PrimaryWatch::behind_check(const std::string& queue, const std::string& primary) {
    lar::ScopedLock guard(lock);
    const clock::time_point now = clock::now();
    // What the check waits on decides, not the server the domain had when the request came:
    // the check may have gone on to the domain's next server since.
    if (const Wait* const wait = queue_state(queue).check_wait; wait != nullptr) {
        judge(*wait->held_by, now);
        return wait->held_by->aside || stands_still(*wait, now) ? wait->cause : queue;
    }
    const state* const current = judged(primary, now);
    return current != nullptr && current->aside ? primary : queue;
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

bool PrimaryWatch::unanswered_for(const state& s, clock::time_point now, clock::duration late,
                                  bool (*counts)(const Wait&)) {
    for (const Wait* wait = s.waits; wait != nullptr; wait = wait->next)
        if (counts(*wait) && now - wait->since >= late && !answered_since(s, *wait)) return true;
    return false;
}

bool PrimaryWatch::tells(const Wait& wait) { return wait.kind == wait_kind::telling; }

bool PrimaryWatch::awaits_rcpt(const Wait& wait) { return wait.at == step::deciding; }

bool PrimaryWatch::stands_still(const Wait& wait, clock::time_point now) const {
    // A resolver delays nothing on purpose either.
    return (tells(wait) || wait.held_by->kind == cause_kind::lookups) && now - wait.since >= places.stuck_after;
}

bool PrimaryWatch::check_stuck(const state& s, clock::time_point now) const {
    const Wait* const wait = s.check_wait;
    return wait != nullptr && awaits_rcpt(*wait) && is_stuck(*wait->held_by, now);
}

bool PrimaryWatch::is_stuck(const state& s, clock::time_point now) const {
    // The lookups are bounded by the wait for them, and a queue moves with its domain's checks.
    // Without shares to keep, nothing is told.
    if (s.kind != cause_kind::primary || places.held == 0) return false;
    // A primary that has answered RCPT before may pause a while: a slow policy service does, and
    // a tarpit answers its known recipients only now and then.
    const clock::duration floor = s.deciding_answers.measured ? places.stuck_after_answers : places.stuck_after;
    const clock::duration late = std::max<clock::duration>(floor, s.deciding_answers.usual_most());
    // Only the answer to RCPT is waited for up to the reply limit: a primary silent at any other
    // step is set aside within the silence limit.
    return unanswered_for(s, now, late, awaits_rcpt);
}

bool PrimaryWatch::stuck_crowding(clock::time_point now) const {
    // Until places run short, a primary that gives no verdicts yet may be one slow on purpose
    // from its first answers, and is let wait.
    if (held + places.stuck < places.held) return false;
    unsigned stuck_held = 0;
    for (const state* cause = holding; cause != nullptr; cause = cause->next_holding)
        if (cause->kind == cause_kind::queue ? check_stuck(*cause, now) : is_stuck(*cause, now))
            stuck_held += cause->held;
    return stuck_held > places.stuck;
}

bool PrimaryWatch::queue_crowding(const state& s, clock::time_point now, unsigned freed) const {
    // The last places go to requests that check at once, not to more waiting for their turn.
    if (reduced(held, freed) >= places.held) return true;
    // Behind a check on a stuck primary, the queue shares the stuck primaries' few places.
    if (check_stuck(s, now) && stuck_crowding(now)) return true;
    if (s.held == 1) return false;
    // Floods at several domains at once leave the others the places of checks at once.
    if (places.queued_together != 0 && reduced(queued, freed) > places.queued_together) return true;
    // A queue that stands gives no more verdicts a second for being longer: it leaves the other
    // domains of its primary their places.
    if (places.standing != 0 && s.held > places.standing && now - s.holding_since > places.queue_wait) return true;
    // How long each check ahead may take: as the domain's checks usually do, or as long as the
    // one in progress has gone on already, whichever is longer.
    clock::duration check = s.check_times.measured ? s.check_times.smoothed : clock::duration::zero();
    if (s.check_began != clock::time_point{}) check = std::max(check, now - s.check_began);
    return check * s.held > places.queue_wait;
}

bool PrimaryWatch::crowding(const state& s, clock::time_point now, unsigned freed) const {
    if (places.held == 0) return false;
    if (s.kind == cause_kind::queue) return queue_crowding(s, now, freed);
    if (is_stuck(s, now) && stuck_crowding(now)) return true;
    // More than its even share, among the primaries (and the lookups), of the places the
    // queues leave, counted against the limit: one holding nothing else yet is let wait, so that
    // the last places go to the others.
    const unsigned left = reduced(places.held, reduced(queued, freed));
    return reduced(held, freed) >= places.held && s.held > 1 &&
           static_cast<std::uint64_t>(s.held) * primaries_holding > left;
}

PrimaryWatch::state& PrimaryWatch::queue_state(const std::string& queue) {
    state& s = causes[queue];
    s.kind = cause_kind::queue;
    return s;
}

PrimaryWatch::Leave PrimaryWatch::check_begins(const std::string& queue) {
    lar::ScopedLock guard(lock);
    const clock::time_point now = clock::now();
    Leave leave = leave_to_ask(queue, now);
    if (leave.granted()) queue_state(queue).check_began = now;
    return leave;
}

void PrimaryWatch::check_ends(const std::string& queue) {
    lar::ScopedLock guard(lock);
    state& s = queue_state(queue);
    if (s.check_began == clock::time_point{}) return;
    // A check that ran out the reply limit tells how long the domain's checks take no more
    // than a connection that timed out does.
    if (!s.aside) s.check_times.add(clock::now() - s.check_began);
    s.check_began = clock::time_point{};
}

void PrimaryWatch::check_unanswered(const std::string& queue) {
    lar::ScopedLock guard(lock);
    state& s = queue_state(queue);
    const clock::time_point now = clock::now();
    // A retry's own run-out sets it aside again; a check begun before the domain was set aside
    // keeps the time it was set aside until.
    if (!s.aside || now >= s.aside_until) set_aside(s, now);
}

void PrimaryWatch::check_answered(const std::string& queue) {
    lar::ScopedLock guard(lock);
    const auto it = causes.find(queue);
    if (it == causes.end() || !it->second.aside) return;
    back_in_use(it->second, clock::now());
    it->second.check_times = answer_time{};  // back: its checks take as long as they will
}

void PrimaryWatch::judge(state& s, clock::time_point now) {
    if (s.aside && now < s.aside_until) return;
    if (s.aside && s.retrying) return;  // the retry alone decides
    if (s.held >= 2 && unanswered_for(s, now, silence, tells)) set_aside(s, now);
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
