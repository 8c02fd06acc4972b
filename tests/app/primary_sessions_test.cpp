// The helper's sessions to each primary: counted from their connect until they close, filed idle
// over real connections to one primary on loopback, the room a primary has shown, and the line of
// checks waiting for a session to come free. Limits are of no time at all or of hours, so that no
// case depends on how fast the machine is, but for the growth of the room, waited out whole.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/domain_data.h"
#include "app/primary_sessions.h"
#include "lar/mutex.h"
#include "loopback.h"

namespace {

using clock_type = PrimarySessions::clock;
using waiting = PrimarySessions::waiting;

constexpr std::size_t per_primary = 2;
constexpr unsigned connect_ms = 5000;
constexpr std::chrono::milliseconds at_once{0}, hours{10 * 3600 * 1000};
const std::string primary = "192.0.2.10:25";
const std::string other = "192.0.2.11:25";

class PrimarySessionsTest : public ::testing::Test {
protected:
    // A domain's record with a session open to the primary listening here.
    DomainData& record_with_session() {
        records.push_back(std::make_unique<DomainData>(server_entry{}, sessions, PrimaryWatch::Queue{}));
        DomainData& record = *records.back();
        record.session = SmtpSession(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), SmtpSession::settings{});
        EXPECT_TRUE(record.session.connect("127.0.0.1", listener.port(), connect_ms));
        return record;
    }
    // As a request lets go of the record when it is done with it: the sessions handed back.
    std::vector<SmtpSession> let_go(DomainData& record) {
        lar::ScopedLock guard(&record.lock);
        return sessions.put(record, per_primary, guard);
    }
    // How many sessions stand idle, closing each.
    unsigned close_every_idle() {
        unsigned closed = 0;
        while (sessions.close_longest_idle()) ++closed;
        return closed;
    }

    test_support::LoopbackListener listener{16};
    PrimarySessions sessions{at_once, hours, hours};  // outlives the records and the turns
    std::vector<std::unique_ptr<DomainData>> records;
};

TEST_F(PrimarySessionsTest, ARecordLetGoOfWithoutBeingTakenUpKeepsItsOnePlace) {
    DomainData& first = record_with_session();
    EXPECT_TRUE(let_go(first).empty());
    // A use of the domain refused before its check: the record was never taken up.
    EXPECT_TRUE(let_go(first).empty());
    DomainData& second = record_with_session();
    ASSERT_TRUE(let_go(second).empty()) << "two sessions idle to the primary are within its limit";
    DomainData& third = record_with_session();
    const std::vector<SmtpSession> surplus = let_go(third);
    // The one idle longest is handed back to say goodbye on.
    ASSERT_EQ(surplus.size(), 1u);
    EXPECT_FALSE(first.session.is_open());
    EXPECT_TRUE(second.session.is_open());
    EXPECT_TRUE(third.session.is_open());
    EXPECT_EQ(close_every_idle(), 2u);
}

TEST_F(PrimarySessionsTest, ASessionAnotherRequestCouldNotTakeIsFiledAgain) {
    DomainData& record = record_with_session();
    EXPECT_TRUE(let_go(record).empty());
    lar::ScopedLock guard(&record.lock);  // a request that has just taken the domain's lock
    std::thread other_request([&] {
        const PrimarySessions::Turn turn(sessions, record.session.primary(), waiting::room);
        EXPECT_FALSE(turn.has_session());
    });
    other_request.join();
    EXPECT_TRUE(sessions.put(record, per_primary, guard).empty());
    EXPECT_FALSE(guard.held());
    EXPECT_EQ(close_every_idle(), 1u);
}

// A session whose check is done goes to the check waiting longest in line at its primary, not to
// the idle ones; with nobody in line it stands idle, and the next check of any domain there takes
// it as it comes.
TEST_F(PrimarySessionsTest, ASessionComeFreeGoesToTheFirstInLine) {
    DomainData& done = record_with_session();
    const std::string at = done.session.primary();
    {
        PrimarySessions::Turn first(sessions, at, waiting::room), second(sessions, at, waiting::room);
        EXPECT_TRUE(let_go(done).empty());
        EXPECT_FALSE(done.session.is_open());
        EXPECT_TRUE(first.has_session());
        EXPECT_FALSE(second.has_session());
        // Handed over, it left the line: the next session goes to the second.
        DomainData& next = record_with_session();
        EXPECT_TRUE(let_go(next).empty());
        EXPECT_TRUE(second.has_session());
        EXPECT_TRUE(first.take_handed().is_open());
        EXPECT_FALSE(first.has_session());
        EXPECT_EQ(close_every_idle(), 0u);
    }
    DomainData& idle = record_with_session();
    EXPECT_TRUE(let_go(idle).empty());
    const PrimarySessions::Turn borrowing(sessions, at, waiting::room), after(sessions, at, waiting::room);
    EXPECT_TRUE(borrowing.has_session());
    EXPECT_FALSE(idle.session.is_open());
    EXPECT_FALSE(after.has_session());
}

// A check waiting in line is woken at once by a session handed to it, from another thread.
TEST_F(PrimarySessionsTest, AWaitInLineEndsWithTheSessionHandedToIt) {
    DomainData& done = record_with_session();
    PrimarySessions::Turn turn(sessions, done.session.primary(), waiting::room);
    const auto began = clock_type::now();
    std::thread finishing([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        let_go(done);
    });
    // A wait may end sooner, the check then looking again.
    while (!turn.has_session() && clock_type::now() - began < std::chrono::seconds(5))
        turn.wait_until(began + hours);
    EXPECT_TRUE(turn.has_session());
    EXPECT_LT(clock_type::now() - began, std::chrono::seconds(5));
    finishing.join();
}

// A session that came free while the check stood out of the line (connecting) stands idle; the
// check, turned away and back in line, takes it at once instead of waiting.
TEST_F(PrimarySessionsTest, ACheckBackInLineTakesASessionStandingIdle) {
    DomainData& busy = record_with_session();
    PrimarySessions::Turn turn(sessions, busy.session.primary(), waiting::room);
    ASSERT_FALSE(turn.has_session());
    turn.step_out();
    EXPECT_TRUE(let_go(busy).empty());
    EXPECT_FALSE(turn.has_session()) << "nobody in line: it stands idle";
    turn.rejoin(waiting::room, true);
    EXPECT_TRUE(turn.has_session());
    EXPECT_FALSE(busy.session.is_open());
    EXPECT_EQ(close_every_idle(), 0u);
}

// The sessions are counted from their connect until they close: connecting or awaiting their
// greeting (and since when the one awaiting it longest), past it (busy or idle), and when one
// past it last closed; one refused at its greeting holds nothing from then on.
TEST(PrimarySessions, CountsTheHelpersOwnSessionsToAPrimary) {
    enum class act { open, greet, refuse, close };
    struct event {
        act what;
        std::size_t session;  // numbered in the order they open
    };
    struct sessions_case {
        const char* what;
        std::vector<event> events;
        unsigned greeting, greeted;
        std::optional<std::size_t> awaiting_longest;  // the session
        bool closed;                                  // one past its greeting has closed
    };
    const sessions_case cases[] = {
        {"nothing", {}, 0, 0, std::nullopt, false},
        {"one connecting or awaiting its greeting", {{act::open, 0}}, 1, 0, 0, false},
        {"one past its greeting", {{act::open, 0}, {act::greet, 0}}, 0, 1, std::nullopt, false},
        {"one refused at its greeting", {{act::open, 0}, {act::refuse, 0}}, 0, 0, std::nullopt, false},
        {"one closed awaiting its greeting", {{act::open, 0}, {act::close, 0}}, 0, 0, std::nullopt, false},
        {"one closed past its greeting",
         {{act::open, 0}, {act::greet, 0}, {act::close, 0}},
         0,
         0,
         std::nullopt,
         true},
        {"the first awaiting its greeting greeted, the next awaiting it",
         {{act::open, 0}, {act::open, 1}, {act::open, 2}, {act::greet, 0}},
         2,
         1,
         1,
         false},
        {"the second awaiting its greeting refused, the first awaiting it",
         {{act::open, 0}, {act::open, 1}, {act::close, 1}},
         1,
         0,
         0,
         false},
    };
    for (const sessions_case& c : cases) {
        PrimarySessions sessions(at_once, hours, hours);
        const clock_type::time_point began = clock_type::now();
        std::vector<clock_type::time_point> opened;
        std::vector<bool> greeted;
        for (const event& e : c.events) {
            switch (e.what) {
                case act::open:
                    opened.push_back(sessions.opened(primary));
                    greeted.push_back(false);
                    // Strictly later than the one before, on any clock.
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    break;
                case act::greet:
                case act::refuse:
                    sessions.greeted(primary, opened[e.session], e.what == act::greet);
                    greeted[e.session] = e.what == act::greet;
                    break;
                case act::close:
                    sessions.closed(primary, opened[e.session], greeted[e.session]);
                    break;
            }
        }
        const PrimarySessions::held there = sessions.held_at(primary);
        EXPECT_EQ(there.greeting, c.greeting) << c.what;
        EXPECT_EQ(there.greeted, c.greeted) << c.what;
        EXPECT_EQ(there.greeting_since,
                  c.awaiting_longest ? std::optional(opened[*c.awaiting_longest]) : std::nullopt)
            << c.what;
        EXPECT_EQ(there.greeted_closed.has_value() && *there.greeted_closed >= began, c.closed) << c.what;
        // Another primary's sessions tell nothing of this one.
        EXPECT_EQ(sessions.held_at(other).greeting + sessions.held_at(other).greeted, 0u) << c.what;
    }
}

// Whether turn may connect into room made for it: once, after a session closed past its
// greeting while it stood first in line, close_settle after the close.
bool took_room(PrimarySessions::Turn& turn) { return turn.look(false, true) == PrimarySessions::Turn::news::room; }

// Whether a check coming now, with no session idle there, may open one.
bool may_open(PrimarySessions& sessions, const std::string& at) {
    PrimarySessions::Turn turn(sessions, at, waiting::room);
    return sessions.claim_room(turn, false);
}

// Opens n sessions to at in sessions, greeted; their opening times.
std::vector<clock_type::time_point> greeted_sessions(PrimarySessions& sessions, const std::string& at, unsigned n) {
    std::vector<clock_type::time_point> opened;
    for (unsigned i = 0; i < n; ++i) {
        opened.push_back(sessions.opened(at));
        sessions.greeted(at, opened.back(), true);
    }
    return opened;
}

// A refusal while the helper holds sessions there past their greeting shows the primary's room:
// no more are opened there while it holds as many, until the room grows, or the primary greets
// more. Those awaiting their greeting, and one that closed a moment before (the primary may count
// it yet), count among them, as far as the helper ever held as many past their greeting at once.
// A refusal that comes while the helper's only sessions there await their greeting (they may be
// refused too) teaches nothing.
TEST(PrimarySessions, ARefusalShowsThePrimarysRoom) {
    struct room_case {
        const char* what;
        unsigned greeted;              // past their greeting
        unsigned closed;               // of them, closed just before the refusal, the first first
        unsigned greeted_after;        // greeted once those closed
        unsigned greeting;             // awaiting their greeting at the refusal
        std::optional<unsigned> room;  // shown: sessions the helper may hold there
    };
    const room_case cases[] = {
        {"two past their greeting", 2, 0, 0, 0, 2},
        {"one past its greeting, one awaiting it, greeted later", 1, 0, 0, 1, 2},
        {"one past its greeting, one closed just before, one awaiting, never more than two at once", 2, 1, 0, 1, 2},
        {"only one awaiting its greeting", 0, 0, 0, 1, std::nullopt},
        {"one past its greeting, another closed just before", 2, 1, 0, 0, 2},
        {"two past their greeting, a third closed just before, never three at once", 2, 1, 1, 0, 2},
    };
    for (const room_case& c : cases) {
        SCOPED_TRACE(c.what);
        PrimarySessions sessions(at_once, hours, hours);
        std::vector<clock_type::time_point> opened = greeted_sessions(sessions, primary, c.greeted);
        for (unsigned i = 0; i < c.closed; ++i) {
            sessions.closed(primary, opened.front(), true);
            opened.erase(opened.begin());
        }
        for (const clock_type::time_point& at : greeted_sessions(sessions, primary, c.greeted_after))
            opened.push_back(at);
        std::vector<clock_type::time_point> greeting;
        for (unsigned i = 0; i < c.greeting; ++i) greeting.push_back(sessions.opened(primary));
        sessions.refused(primary);
        if (!c.room) {
            EXPECT_TRUE(may_open(sessions, primary));
            continue;
        }
        for (const clock_type::time_point& at : greeting) {
            sessions.greeted(primary, at, true);
            opened.push_back(at);
        }
        // As many as the room, and no more.
        while (opened.size() < 10 && may_open(sessions, primary)) {
            const std::vector<clock_type::time_point> one = greeted_sessions(sessions, primary, 1);
            opened.push_back(one.front());
        }
        EXPECT_EQ(opened.size(), *c.room);
        // One closes: there is room for one again, and only one.
        sessions.closed(primary, opened.front(), true);
        EXPECT_TRUE(may_open(sessions, primary));
        sessions.greeted(primary, sessions.opened(primary), true);
        EXPECT_FALSE(may_open(sessions, primary));
        EXPECT_TRUE(may_open(sessions, other));
    }
}

// Once the primary has shown its room, a refusal while all the helper's sessions there await
// their greeting holds the room to those; one while the helper holds nothing there (the primary
// refuses everybody) tells nothing of it, and the room is forgotten.
TEST(PrimarySessions, ARefusalWhileAllAwaitTheirGreetingOrNoneIsHeld) {
    PrimarySessions sessions(at_once, at_once, hours);
    const std::vector<clock_type::time_point> greeted = greeted_sessions(sessions, primary, 3);
    sessions.refused(primary);
    for (const clock_type::time_point& at : greeted) sessions.closed(primary, at, true);
    const clock_type::time_point first = sessions.opened(primary), second = sessions.opened(primary);
    EXPECT_TRUE(may_open(sessions, primary)) << "room for three";
    sessions.refused(primary);
    EXPECT_FALSE(may_open(sessions, primary)) << "room for the two awaiting their greeting";
    sessions.closed(primary, first, false);
    sessions.closed(primary, second, false);
    sessions.refused(primary);
    greeted_sessions(sessions, primary, 3);
    EXPECT_TRUE(may_open(sessions, primary)) << "no room known";
}

// Checks that come at the same moment, while the helper holds one session less there than the
// room: the first in line may connect, and the next, behind it, not even once the first has
// stepped out of the line to connect.
TEST(PrimarySessions, ChecksComingAtOnceShareTheRoomLeft) {
    PrimarySessions sessions(at_once, at_once, hours);
    const std::vector<clock_type::time_point> opened = greeted_sessions(sessions, primary, 2);
    sessions.refused(primary);
    sessions.closed(primary, opened.front(), true);
    PrimarySessions::Turn first(sessions, primary, waiting::room), second(sessions, primary, waiting::room);
    EXPECT_FALSE(sessions.claim_room(second, false)) << "behind the first";
    EXPECT_TRUE(sessions.claim_room(first, false));
    first.step_out();
    EXPECT_FALSE(sessions.claim_room(second, false)) << "the room is promised to the first";
    // Its session counted, the first's promise is given back: it counts once.
    sessions.greeted(primary, sessions.opened(primary), true);
    first.counted();
    EXPECT_FALSE(sessions.claim_room(second, false));
}

// Sessions closing one after the other each make room for one check in line: the first, once its
// new session is counted, counts once, and the next close is the next check's.
TEST(PrimarySessions, EachCloseMakesRoomForOneCheckInLine) {
    PrimarySessions sessions(at_once, at_once, hours);
    const std::vector<clock_type::time_point> opened = greeted_sessions(sessions, primary, 2);
    sessions.refused(primary);
    PrimarySessions::Turn first(sessions, primary, waiting::room), second(sessions, primary, waiting::room);
    sessions.closed(primary, opened[0], true);
    EXPECT_TRUE(took_room(first));
    first.step_out();
    sessions.opened(primary);  // its session, awaiting its greeting
    first.counted();
    sessions.closed(primary, opened[1], true);
    EXPECT_TRUE(took_room(second));
}

// Room made by a close is taken only once the primary has counted the session gone, as a rule:
// neither the first in line nor a check coming meanwhile connects into it before.
TEST(PrimarySessions, RoomMadeByACloseIsTakenOnceTheCloseHasSettled) {
    PrimarySessions sessions(hours, at_once, hours);
    const std::vector<clock_type::time_point> opened = greeted_sessions(sessions, primary, 3);
    sessions.refused(primary);
    sessions.closed(primary, opened[0], true);
    EXPECT_FALSE(may_open(sessions, primary));
    PrimarySessions::Turn first(sessions, primary, waiting::room);
    sessions.closed(primary, opened[1], true);
    EXPECT_FALSE(took_room(first));
    first.wait_until(clock_type::now() + std::chrono::milliseconds(20));
    EXPECT_FALSE(took_room(first));
}

TEST(PrimarySessions, TheRoomShownGrowsByOneEachGrowthTime) {
    constexpr std::chrono::milliseconds growth(1000);
    PrimarySessions sessions(at_once, at_once, growth);
    greeted_sessions(sessions, primary, 2);
    sessions.refused(primary);
    EXPECT_FALSE(may_open(sessions, primary));
    // Two growth times: two more, even once the first of them is greeted beyond the room shown.
    std::this_thread::sleep_for(2 * growth);
    EXPECT_TRUE(may_open(sessions, primary));
    greeted_sessions(sessions, primary, 1);
    EXPECT_TRUE(may_open(sessions, primary));
    greeted_sessions(sessions, primary, 1);
    EXPECT_FALSE(may_open(sessions, primary)) << "two more, not three, after two growth times";
}

// A session past its greeting that closes makes room for the first check in line that may still
// connect, once; checks that come meanwhile queue behind those waiting for room. A check waiting
// for greetings learns from a close that the primary answers.
TEST(PrimarySessions, ASessionClosingMakesRoomForTheFirstInLine) {
    PrimarySessions sessions(at_once, at_once, hours);
    const std::vector<clock_type::time_point> opened = greeted_sessions(sessions, primary, 2);
    PrimarySessions::Turn spent(sessions, primary, waiting::room), first(sessions, primary, waiting::greetings),
        second(sessions, primary, waiting::room);
    spent.rejoin(waiting::room, false);  // it has connected all it may
    EXPECT_FALSE(may_open(sessions, primary)) << "checks wait for room there";
    sessions.closed(primary, opened[0], true);
    EXPECT_FALSE(took_room(spent));
    EXPECT_EQ(first.what(), waiting::room);
    EXPECT_TRUE(took_room(first));
    EXPECT_FALSE(took_room(first)) << "room made is taken once";
    EXPECT_FALSE(took_room(second));
    // The first connects, out of the line meanwhile; the next room made is the second's.
    first.step_out();
    sessions.closed(primary, opened[1], true);
    EXPECT_TRUE(took_room(second));
}

// Once the primary has shown its room, the first in line waiting for it may claim it as soon as
// the helper holds less there, counting the room promised to checks about to connect, and
// nobody else may.
TEST(PrimarySessions, RoomShownIsClaimedByTheFirstInLine) {
    PrimarySessions sessions(at_once, at_once, hours);
    const std::vector<clock_type::time_point> opened = greeted_sessions(sessions, primary, 2);
    sessions.refused(primary);
    PrimarySessions::Turn first(sessions, primary, waiting::room), second(sessions, primary, waiting::room);
    EXPECT_FALSE(sessions.claim_room(first, true));
    sessions.closed(primary, opened[0], true);
    EXPECT_TRUE(took_room(first));
    EXPECT_FALSE(sessions.claim_room(second, true)) << "the room is promised to the first";
    // The first connects in vain: back first in line, its promise given back.
    first.step_out();
    first.rejoin(waiting::room, true);
    EXPECT_FALSE(sessions.claim_room(second, true));
    EXPECT_TRUE(sessions.claim_room(first, true));
    EXPECT_FALSE(may_open(sessions, primary));
}

}  // namespace
