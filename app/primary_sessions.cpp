#include "app/primary_sessions.h"

#include <algorithm>
#include <cassert>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "app/domain_data.h"
#include "lar/condition.h"

PrimarySessions::PrimarySessions(std::chrono::milliseconds close_settle,
                                 std::chrono::milliseconds counted_after_close,
                                 std::chrono::milliseconds room_growth)
    : close_settle(close_settle), counted_after_close(counted_after_close), room_growth(room_growth) {}

PrimarySessions::~PrimarySessions() { assert(all.empty()); }

PrimarySessions::primary_state& PrimarySessions::state_of(const std::string& primary) { return primaries[primary]; }

unsigned PrimarySessions::holding(const primary_state& s) {
    return s.greeted + static_cast<unsigned>(s.awaiting_greeting.size());
}

bool PrimarySessions::room_left(const primary_state& s, clock::time_point now, bool settled) const {
    if (!s.room) return true;
    // The sessions closed too recently for the primary to have counted them gone, as a rule.
    unsigned settling = 0;
    if (!settled)
        for (auto closed = s.recent_closes.rbegin();
             closed != s.recent_closes.rend() && now - *closed < close_settle; ++closed)
            ++settling;
    return holding(s) + settling + s.promises < *s.room + grown(s, now);
}

void PrimarySessions::promise(Turn& turn) {
    if (turn.promised) return;
    turn.promised = true;
    ++turn.state.promises;
}

void PrimarySessions::release_promise(Turn& turn) {
    if (!turn.promised) return;
    turn.promised = false;
    --turn.state.promises;
}

PrimarySessions::Turn::Turn(PrimarySessions& registry, const std::string& primary, waiting what)
    : registry(registry),
      state([&]() -> primary_state& {
          lar::ScopedLock guard(&registry.lock);
          return registry.state_of(primary);
      }()),
      awaits(what) {
    lar::init_monotonic_condition(&wake);
    lar::ScopedLock guard(&registry.lock);
    arrival = ++registry.arrivals;
    registry.line_up(*this);
}

PrimarySessions::Turn::~Turn() {
    SmtpSession untaken;
    {
        lar::ScopedLock guard(&registry.lock);
        registry.leave_line(*this);
        registry.release_promise(*this);
        // Made for it, or handed to it, as its check gave up: the next in line may use it.
        const clock::time_point now = clock::now();
        if (room) registry.make_room(state, now, std::max(now, room_from));
        if (handed.is_open() && !state.line.empty())
            registry.hand(*state.line.front(), handed);
        else
            untaken = std::move(handed);
    }
    pthread_cond_destroy(&wake);
    // untaken closes here, outside the registry's lock, and makes room for the next in line.
}

void PrimarySessions::wake_up(Turn& turn) {
    turn.woken = true;
    pthread_cond_signal(&turn.wake);
}

void PrimarySessions::hand(Turn& turn, SmtpSession& session) {
    leave_line(turn);
    release_promise(turn);
    turn.room = false;
    turn.handed = std::move(session);
    wake_up(turn);
}

PrimarySessions::Turn::news PrimarySessions::Turn::look(bool claim, bool turned_away) {
    lar::ScopedLock guard(&registry.lock);
    if (handed.is_open()) return news::session;
    if (!connects) return news::none;
    const clock::time_point now = clock::now();
    if (room) {
        if (now < room_from) return news::none;
        room = false;
        return news::room;
    }
    if (!claim || !registry.claimable(*this, turned_away, now)) return news::none;
    registry.promise(*this);
    return news::room;
}

void PrimarySessions::Turn::wait_until(clock::time_point until) {
    // The registry's lock is held once here, as pthread_cond_timedwait lets go of it only once.
    lar::ScopedLock guard(&registry.lock);
    if (handed.is_open() || std::exchange(woken, false)) return;
    const clock::time_point now = clock::now();
    const bool room_coming = room && connects;
    if (room_coming && now >= room_from) return;
    const clock::time_point end = room_coming ? std::min(until, room_from) : until;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now);
    if (left <= std::chrono::milliseconds::zero()) return;
    const timespec deadline = lar::monotonic_deadline(static_cast<int>(left.count()));
    pthread_cond_timedwait(&wake, registry.lock.native_handle(), &deadline);
    woken = false;
}

SmtpSession PrimarySessions::Turn::take_handed() {
    lar::ScopedLock guard(&registry.lock);
    return std::move(handed);
}

bool PrimarySessions::Turn::has_session() const {
    lar::ScopedLock guard(&registry.lock);
    return handed.is_open();
}

PrimarySessions::waiting PrimarySessions::Turn::what() const {
    lar::ScopedLock guard(&registry.lock);
    return awaits;
}

void PrimarySessions::Turn::step_out() {
    lar::ScopedLock guard(&registry.lock);
    registry.leave_line(*this);
}

void PrimarySessions::Turn::counted() {
    lar::ScopedLock guard(&registry.lock);
    registry.release_promise(*this);
}

void PrimarySessions::Turn::rejoin(waiting what, bool may_connect) {
    lar::ScopedLock guard(&registry.lock);
    registry.release_promise(*this);
    room = false;
    // A session greeted there shows already that the primary answers.
    awaits = state.greeted != 0 ? waiting::room : what;
    connects = may_connect;
    if (!lined && !handed.is_open()) registry.line_up(*this);
}

void PrimarySessions::line_up(Turn& turn) {
    primary_state& s = turn.state;
    // A session standing idle there serves the check at once, as it would have when the check
    // came: one may have come free while the check stood out of the line.
    while (!s.idle.empty()) {
        SmtpSession idle = take_session(*s.idle.front());
        if (!idle.is_open()) continue;
        turn.handed = std::move(idle);
        return;
    }
    std::list<Turn*>& line = s.line;
    const auto later = std::find_if(line.begin(), line.end(),
                                    [&turn](const Turn* other) { return other->arrival > turn.arrival; });
    turn.in_line = line.insert(later, &turn);
    turn.lined = true;
}

void PrimarySessions::leave_line(Turn& turn) {
    if (!turn.lined) return;
    std::list<Turn*>& line = turn.state.line;
    line.erase(turn.in_line);
    turn.lined = false;
    // The first waiting for room may be this one's successor, and may claim it at once.
    const auto next = std::find_if(line.begin(), line.end(), [](const Turn* waiting_turn) {
        return waiting_turn->awaits == waiting::room && waiting_turn->connects;
    });
    if (next != line.end()) wake_up(**next);
}

void PrimarySessions::make_room(primary_state& s, clock::time_point now, clock::time_point from) {
    const auto next = std::find_if(s.line.begin(), s.line.end(), [](const Turn* turn) {
        return turn->connects && !turn->promised && !turn->room;
    });
    if (next == s.line.end() || !room_left(s, now, true)) return;
    Turn& first = **next;
    first.room = true;
    first.room_from = from;
    promise(first);
    // The primary answers: a turn waiting for greetings learns it so.
    first.awaits = waiting::room;
    wake_up(first);
}

PrimarySessions::clock::time_point PrimarySessions::opened(const std::string& primary) {
    lar::ScopedLock guard(&lock);
    const clock::time_point now = clock::now();
    state_of(primary).awaiting_greeting.insert(now);
    return now;
}

void PrimarySessions::greeted(const std::string& primary, clock::time_point opened, bool positive) {
    lar::ScopedLock guard(&lock);
    // Known since the session opened: nothing is made here.
    primary_state& s = primaries.find(primary)->second;
    s.awaiting_greeting.erase(s.awaiting_greeting.find(opened));
    if (!positive) return;
    s.greeted_most = std::max(s.greeted_most, ++s.greeted);
    const clock::time_point now = clock::now();
    // Greeted beyond the room it showed: it has that much at least, and the room grown since.
    if (s.room && s.greeted > *s.room) {
        s.room = std::max(s.greeted, *s.room + grown(s, now));
        s.room_shown = now;
    }
    // The checks waiting to learn whether it answers learn that it does.
    for (Turn* turn : s.line)
        if (turn->awaits == waiting::greetings) {
            turn->awaits = waiting::room;
            wake_up(*turn);
        }
}

unsigned PrimarySessions::grown(const primary_state& s, clock::time_point now) const {
    // One more each room_growth since the primary showed its room.
    if (room_growth <= clock::duration::zero() || now <= s.room_shown) return 0;
    return static_cast<unsigned>(std::min<clock::rep>((now - s.room_shown) / room_growth, 1u << 16));
}

void PrimarySessions::closed(const std::string& primary, clock::time_point opened, bool greeted) {
    lar::ScopedLock guard(&lock);
    primary_state& s = primaries.find(primary)->second;
    if (!greeted) {
        s.awaiting_greeting.erase(s.awaiting_greeting.find(opened));
        return;
    }
    --s.greeted;
    const clock::time_point now = clock::now();
    s.greeted_closed = now;
    forget_closes(s, now);
    s.recent_closes.push_back(now);
    // One of the primary's connections is free: the first in line that may connect may take it
    // once the primary has counted it gone, as a rule.
    make_room(s, now, now + close_settle);
}

PrimarySessions::held PrimarySessions::held_at(const std::string& primary) {
    lar::ScopedLock guard(&lock);
    held there;
    const auto found = primaries.find(primary);
    if (found == primaries.end()) return there;
    const primary_state& s = found->second;
    there.greeting = static_cast<unsigned>(s.awaiting_greeting.size());
    there.greeted = s.greeted;
    if (!s.awaiting_greeting.empty()) there.greeting_since = *s.awaiting_greeting.begin();
    there.greeted_closed = s.greeted_closed;
    const clock::time_point now = clock::now();
    for (auto closed = s.recent_closes.rbegin();
         closed != s.recent_closes.rend() && now - *closed < counted_after_close; ++closed)
        ++there.closing;
    return there;
}

PrimarySessions::held PrimarySessions::refused(const std::string& primary) {
    lar::ScopedLock guard(&lock);
    const held there = held_at(primary);
    primary_state& s = state_of(primary);
    const clock::time_point now = clock::now();
    // The primary counts those past their greeting, may count yet those closed a moment ago, and
    // those awaiting their greeting unless it refuses them too: all of them together, as far as
    // the helper ever held as many there past their greeting at once, are its room. Unless it
    // counts none of the helper's (it may refuse everybody); the room grows back to what it
    // greets.
    const unsigned closing = there.closing;
    if (there.greeted + closing != 0) {
        s.room = std::max(there.greeted, std::min(there.greeted + there.greeting + closing, s.greeted_most));
    } else if (s.room && there.greeting != 0) {
        // All of the helper's there await their greeting: the room it had shown, and grown since,
        // is no more than those.
        s.room = std::min(*s.room + grown(s, now), there.greeting);
    } else {
        // It counts none of the helper's, and refuses all the same: it tells nothing of its room.
        s.room.reset();
        return there;
    }
    s.room_shown = now;
    return there;
}

void PrimarySessions::forget_closes(primary_state& s, clock::time_point now) const {
    while (!s.recent_closes.empty() && now - s.recent_closes.front() >= counted_after_close)
        s.recent_closes.pop_front();
}

bool PrimarySessions::claim_room(Turn& turn, bool turned_away) {
    lar::ScopedLock guard(&lock);
    if (!claimable(turn, turned_away, clock::now())) return false;
    promise(turn);
    return true;
}

bool PrimarySessions::claimable(const Turn& turn, bool turned_away, clock::time_point now) const {
    const primary_state& s = turn.state;
    if (!turn.lined || !turn.connects || !room_left(s, now)) return false;
    // Room never shown is made, for a check the primary has turned away, only by a session closing.
    if (!s.room && turned_away) return false;
    const auto first = std::find_if(s.line.begin(), s.line.end(), [](const Turn* waiting_turn) {
        return waiting_turn->awaits == waiting::room && waiting_turn->connects;
    });
    return first != s.line.end() && *first == &turn;
}

void PrimarySessions::take(DomainData& own) {
    lar::ScopedLock guard(&lock);
    unfile(own);
}

std::vector<SmtpSession> PrimarySessions::put(DomainData& own, std::size_t per_primary, lar::ScopedLock& own_lock) {
    std::vector<SmtpSession> surplus;
    lar::ScopedLock guard(&lock);
    // A use that ended before it took its record up finds the record filed still, where it has
    // stood idle all along; filed twice, it would stand in its queues twice, and a queue trimmed
    // to its limit would take the same record's session again and again.
    if (own.session.is_open() && !own.idle.filed) {
        primary_state& s = state_of(own.session.primary());
        if (!s.line.empty()) {
            // The check waiting longest takes it, out of the line: a session comes free sooner than
            // the primary makes room for a new one.
            hand(*s.line.front(), own.session);
        } else if (!shut_down) {
            // Room for every session to be handed back, made before own is filed: a failure
            // leaves own unfiled, for the caller to close.
            const std::size_t standing = s.idle.size() + 1;
            surplus.reserve(standing > per_primary ? standing - per_primary : 0);
            file(own);
            // own is the newest of its primary's queue: the oldest stand before it.
            while (s.idle.size() > per_primary && s.idle.front() != &own) {
                SmtpSession taken = take_session(*s.idle.front());
                if (taken.is_open()) surplus.push_back(std::move(taken));
            }
        }
    }
    // Let go of while the registry is locked: the lock of a filed record is then only ever
    // held by a request that has just taken the record up, and is about to unfile it.
    own_lock.unlock();
    return surplus;
}

bool PrimarySessions::close_longest_idle() {
    SmtpSession taken;
    {
        lar::ScopedLock guard(&lock);
        while (!taken.is_open() && !all.empty()) taken = take_session(*all.front());
    }
    if (!taken.is_open()) return false;
    taken.close();
    return true;
}

void PrimarySessions::forget(DomainData& record) {
    lar::ScopedLock guard(&lock);
    unfile(record);
}

void PrimarySessions::shut() {
    lar::ScopedLock guard(&lock);
    shut_down = true;
}

SmtpSession PrimarySessions::take_session(DomainData& record) {
    unfile(record);
    // Only tried: the registry's lock is held, and the record's holder may be waiting for it.
    // A holder has taken the record up (put lets go of a record's lock before the registry's):
    // its session is in use, and is filed again when that request is done.
    lar::ScopedLock record_guard(&record.lock, false);
    if (!record_guard.lock_within(std::chrono::milliseconds::zero())) return SmtpSession();
    return std::move(record.session);
}

void PrimarySessions::file(DomainData& record) {
    // Everything that may fail comes first, so that a failure files nothing: the nodes are
    // made in lists of their own, then spliced in.
    std::string primary = record.session.primary();
    queue for_primary{&record}, for_all{&record};
    queue& same = state_of(primary).idle;
    place& at = record.idle;
    at.primary = std::move(primary);
    at.in_primary = for_primary.begin();
    at.in_all = for_all.begin();
    same.splice(same.end(), for_primary);
    all.splice(all.end(), for_all);
    at.filed = true;
}

void PrimarySessions::unfile(DomainData& record) {
    place& at = record.idle;
    if (!at.filed) return;
    primaries.find(at.primary)->second.idle.erase(at.in_primary);
    all.erase(at.in_all);
    at.filed = false;
}
