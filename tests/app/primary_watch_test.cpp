// The rules by which a primary is set aside, taken back and kept from crowding the others
// out, with limits of no time at all or of hours, so that no case depends on how fast the
// machine is.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "app/primary_watch.h"

namespace {

using kind = PrimaryWatch::wait_kind;
using step = PrimaryWatch::step;

constexpr unsigned at_once = 0;
constexpr unsigned hours = 10 * 3600 * 1000;
const std::string primary = "192.0.2.10:25";
const std::string other = "192.0.2.11:25";

// Sets primary aside in watch, as a wait that ran out its limit does.
void run_out(PrimaryWatch& watch, const std::string& name) {
    PrimaryWatch::Wait(&watch, name, kind::telling).ran_out();
}

TEST(PrimaryWatch, APrimaryNobodyWaitedOnIsInUse) {
    PrimaryWatch watch(at_once, hours);
    EXPECT_TRUE(watch.ask(primary).granted());
    EXPECT_FALSE(watch.given_up(primary));
    EXPECT_EQ(watch.aside_text(primary), "");
}

// Silence tells only while two requests or more are held up by the primary, one of them at
// least waiting for what no server delays on purpose.
TEST(PrimaryWatch, SilenceSetsAsideOnlyRequestsPilingUpOnWhatNoServerDelays) {
    struct held_up {
        const char* what;
        std::vector<kind> waits;
        bool set_aside;
    };
    const held_up cases[] = {
        {"one greeting alone", {kind::telling}, false},
        {"two greetings", {kind::telling, kind::telling}, true},
        {"a greeting and a request behind it", {kind::telling, kind::behind}, true},
        {"a tarpitted RCPT and requests behind it", {kind::patient, kind::behind, kind::behind}, false},
        {"two tarpitted RCPTs", {kind::patient, kind::patient}, false},
        {"a greeting and a tarpitted RCPT", {kind::telling, kind::patient}, true},
    };
    for (const held_up& c : cases) {
        PrimaryWatch watch(at_once, hours);
        std::vector<std::unique_ptr<PrimaryWatch::Wait>> waits;
        for (kind k : c.waits) waits.push_back(std::make_unique<PrimaryWatch::Wait>(&watch, primary, k));
        EXPECT_EQ(watch.given_up(primary), c.set_aside) << c.what;
        EXPECT_EQ(watch.ask(primary).granted(), !c.set_aside) << c.what;
        EXPECT_TRUE(watch.ask(other).granted()) << c.what;
    }
}

TEST(PrimaryWatch, SilenceShorterThanTheLimitSetsNothingAside) {
    PrimaryWatch watch(hours, hours);
    PrimaryWatch::Wait first(&watch, primary, kind::telling), second(&watch, primary, kind::telling);
    EXPECT_FALSE(watch.given_up(primary));
    EXPECT_TRUE(watch.ask(primary).granted());
}

// Each wait tells its own silence: an answer counts for the waits at its step of the
// dialogue and the steps before, not for a wait further on. A primary that greets every new
// connection and then hangs is silent all the same; one session hung alone on a primary that
// answers the others' commands is not.
TEST(PrimaryWatch, AnAnswerSpeaksForTheWaitsAtItsStepAndBefore) {
    struct answer {
        const char* what;
        step waiting_at;
        step answered_at;
        bool set_aside;
    };
    const answer cases[] = {
        {"HELO unanswered, greetings on new sessions", step::session, step::greeting, true},
        {"MAIL unanswered, HELO and NOOP answered", step::mail, step::session, true},
        {"RCPT unanswered, MAIL answered", step::deciding, step::mail, true},
        {"RSET unanswered, RCPT answered", step::reset, step::deciding, true},
        {"greeting unanswered, HELO answered", step::greeting, step::session, false},
        {"MAIL unanswered, MAIL answered on another session", step::mail, step::mail, false},
        {"NOOP unanswered, RCPT answered", step::session, step::deciding, false},
        // smtpd answers QUIT itself while its policy service hangs
        {"RCPT unanswered, QUIT answered", step::deciding, step::quit, true},
    };
    for (const answer& c : cases) {
        PrimaryWatch watch(at_once, hours);
        PrimaryWatch::Wait hung(&watch, primary, kind::telling, c.waiting_at);
        watch.answered(primary, c.answered_at, false);
        PrimaryWatch::Wait behind(&watch, primary, kind::behind);
        EXPECT_EQ(watch.given_up(primary), c.set_aside) << c.what;
        // A wait that runs out its limit counts by the same rule.
        PrimaryWatch late(hours, hours);
        PrimaryWatch::Wait waited(&late, primary, kind::telling, c.waiting_at);
        late.answered(primary, c.answered_at, false);
        waited.ran_out();
        EXPECT_EQ(late.given_up(primary), c.set_aside) << c.what;
    }
}

// A session the primary no longer serves, while it answers the others at the same step,
// stops waiting once silent for the silence limit; the primary stays in use.
TEST(PrimaryWatch, ASessionLeftAloneWhileOthersAreAnsweredStopsWaiting) {
    struct session {
        const char* what;
        unsigned silence;
        kind waiting;
        step answered_at;
        bool stops;
    };
    const session cases[] = {
        {"greeting never sent, others greeted", at_once, kind::telling, step::greeting, true},
        {"RCPT unanswered, others' RCPT answered", at_once, kind::telling, step::deciding, true},
        {"silent for less than the limit", hours, kind::telling, step::greeting, false},
        {"others answered only an earlier step", at_once, kind::telling, step::connect, false},
        {"a tarpitted RCPT, others answered", at_once, kind::patient, step::reset, false},
    };
    for (const session& c : cases) {
        PrimaryWatch watch(c.silence, hours);
        PrimaryWatch::Wait left_alone(&watch, primary, c.waiting, step::greeting);
        PrimaryWatch::Wait deciding(&watch, other, c.waiting, step::deciding);
        watch.answered(primary, c.answered_at, false);
        watch.answered(other, c.answered_at, false);
        const PrimaryWatch::Wait& wait = c.answered_at == step::deciding ? deciding : left_alone;
        EXPECT_EQ(watch.given_up(wait), c.stops) << c.what;
        EXPECT_FALSE(watch.given_up(primary)) << c.what;
        EXPECT_TRUE(watch.ask(primary).granted()) << c.what;
    }
}

TEST(PrimaryWatch, ALimitRunOutSetsAsideUntilTheTimeIsUp) {
    PrimaryWatch watch(hours, hours);
    run_out(watch, primary);
    EXPECT_EQ(watch.ask(primary).refusal(), watch.aside_text(primary));
    EXPECT_TRUE(watch.given_up(primary));
    EXPECT_EQ(watch.aside_text(primary).rfind("set aside until ", 0), 0u);
    EXPECT_EQ(watch.aside_text(primary).size(), std::string("set aside until 06:31:05").size());
    EXPECT_TRUE(watch.ask(other).granted());
    // An answer that only shows it accepts connections changes nothing.
    watch.answered(primary, step::session, false);
    EXPECT_FALSE(watch.ask(primary).granted());
    // A check answered that was on its way puts it back in use at once.
    watch.answered(primary, step::deciding, true);
    EXPECT_TRUE(watch.ask(primary).granted());
    EXPECT_EQ(watch.aside_text(primary), "");
}

// Once the set-aside time is up, one request at a time retries the primary, and only a check
// answered to its end puts it back in use.
TEST(PrimaryWatch, OneRetryAtATimeDecidesWhetherThePrimaryIsBack) {
    PrimaryWatch watch(at_once, at_once);
    run_out(watch, primary);
    {
        PrimaryWatch::Leave retry = watch.ask(primary);
        ASSERT_TRUE(retry.granted());
        EXPECT_FALSE(watch.ask(primary).granted());
        EXPECT_EQ(watch.aside_text(primary), "set aside until another request has tried it again");
        // The retry's own waits go on, and others piling up do not cut it short.
        PrimaryWatch::Wait waiting(&watch, primary, kind::telling), behind(&watch, primary, kind::behind);
        EXPECT_FALSE(watch.given_up(primary));
        // Greeted and HELO answered: still not back.
        watch.answered(primary, step::greeting, false);
        watch.answered(primary, step::session, false);
        EXPECT_FALSE(watch.ask(primary).granted());
        // Its limit runs out: set aside again (for no time here), and the next may retry.
        waiting.ran_out();
    }
    {
        PrimaryWatch::Leave retry = watch.ask(primary);
        ASSERT_TRUE(retry.granted());
        // Ended with nothing answered and no limit run out (a descriptor could not be had):
        // the next request retries.
    }
    {
        PrimaryWatch::Leave retry = watch.ask(primary);
        ASSERT_TRUE(retry.granted());
        watch.answered(primary, step::mail, true);  // MAIL refused: the check is answered
        EXPECT_TRUE(watch.ask(primary).granted());
        EXPECT_TRUE(watch.ask(primary).granted());
    }
    EXPECT_EQ(watch.aside_text(primary), "");
}

// A primary back in use is not set aside again by a wait begun while it did not answer.
TEST(PrimaryWatch, AWaitFromBeforeThePrimaryCameBackSetsNothingAside) {
    PrimaryWatch watch(at_once, at_once);
    PrimaryWatch::Wait hung(&watch, primary, kind::telling, step::reset), also_hung(&watch, primary, kind::telling);
    PrimaryWatch::Leave retry = watch.ask(primary);
    ASSERT_TRUE(retry.granted());
    EXPECT_FALSE(watch.ask(primary).granted());  // set aside, and this is its one retry
    watch.answered(primary, step::deciding, true);
    EXPECT_TRUE(watch.ask(primary).granted());
    EXPECT_FALSE(watch.given_up(primary));
    hung.ran_out();
    also_hung.ran_out();
    EXPECT_TRUE(watch.ask(primary).granted());
    EXPECT_EQ(watch.aside_text(primary), "");
}

TEST(PrimaryWatch, ARefusedConnectionIsAnAnswer) {
    PrimaryWatch watch(hours, hours);
    run_out(watch, primary);
    watch.heard(primary);
    EXPECT_TRUE(watch.ask(primary).granted());
}

TEST(PrimaryWatch, ARetryMovedElsewhereStaysOneRetry) {
    PrimaryWatch watch(at_once, at_once);
    run_out(watch, primary);
    PrimaryWatch::Leave kept;
    PrimaryWatch::Leave retry = watch.ask(primary);
    kept = std::move(retry);
    EXPECT_TRUE(kept.granted());
    EXPECT_FALSE(watch.ask(primary).granted());
    kept = PrimaryWatch::Leave();
    EXPECT_TRUE(watch.ask(primary).granted());
}

// How the helper's places are shared out, with 8 that may be held up, 3 of them by stuck
// primaries. A request asks with its own wait counted, as the program asks before it waits:
// holds lists what holds places already, asker what the next request would wait on.
struct share_case {
    const char* what;
    // Each: a cause, how many it holds, and whether its waits are in a domain's queue.
    std::vector<std::tuple<std::string, unsigned, kind>> holds;
    std::string asker;
    kind asker_kind;
    bool refused;
};

const std::string queue = PrimaryWatch::queue_name("attacked.test");
const std::string other_queue = PrimaryWatch::queue_name("other.test");
const std::string third_queue = PrimaryWatch::queue_name("third.test");
const std::string third = "192.0.2.12:25";
const std::string lookups = PrimaryWatch::lookups_name;

// Shares counted against the limit, not against what is held: however many causes crowd at
// once, together they never take the last places. One holding nothing yet is let wait.
TEST(PrimaryWatch, AtTheLimitEachCauseHoldsItsEvenShareOfIt) {
    const share_case cases[] = {
        {"below the limit", {{primary, 6, kind::behind}}, primary, kind::behind, false},
        {"one alone with them all", {{primary, 8, kind::telling}}, primary, kind::behind, true},
        {"a newcomer beside one with them all", {{primary, 8, kind::telling}}, other, kind::behind, false},
        {"beyond its share", {{primary, 5, kind::telling}, {other, 2, kind::telling}}, primary, kind::behind, true},
        {"within its share", {{primary, 5, kind::telling}, {other, 2, kind::telling}}, other, kind::behind, false},
        // Counted against what is held (five of nine), the second would go on until even.
        {"two crowding at once",
         {{primary, 5, kind::telling}, {other, 4, kind::telling}},
         other,
         kind::behind,
         true},
        {"many holding one each",
         {{"192.0.2.20:25", 1, kind::telling},
          {"192.0.2.21:25", 1, kind::telling},
          {"192.0.2.22:25", 1, kind::telling},
          {"192.0.2.23:25", 1, kind::telling},
          {"192.0.2.24:25", 1, kind::telling},
          {"192.0.2.25:25", 1, kind::telling},
          {"192.0.2.26:25", 1, kind::telling},
          {"192.0.2.27:25", 1, kind::telling}},
         third,
         kind::behind,
         false},
        {"the lookups, beyond their share",
         {{lookups, 6, kind::patient}, {primary, 1, kind::telling}},
         lookups,
         kind::behind,
         true},
        // A domain's queue takes what its checks get through in time, however many: these are
        // quick.
        {"a long queue", {{queue, 6, kind::queued}}, queue, kind::queued, false},
        {"a queue at the limit", {{queue, 7, kind::queued}}, queue, kind::queued, true},
        {"a second queue beside a long one", {{queue, 4, kind::queued}}, other_queue, kind::queued, false},
        // Each domain its own: a burst over a few domains whose checks are quick waits whole.
        {"a second queue's second beside a long one",
         {{queue, 4, kind::queued}, {other_queue, 1, kind::queued}},
         other_queue,
         kind::queued,
         false},
        {"the primary of a long queue",
         {{queue, 4, kind::queued}, {primary, 1, kind::telling}},
         primary,
         kind::behind,
         false},
        // A primary's share is of the places the queues leave, among primaries: queues holding
        // the rest leave it its own, and it takes no more than they leave.
        {"a primary beside long queues, beyond what they leave",
         {{queue, 4, kind::queued}, {primary, 4, kind::telling}},
         primary,
         kind::behind,
         true},
        {"a primary beside queues holding the rest",
         {{queue, 4, kind::queued},
          {other_queue, 1, kind::queued},
          {third_queue, 1, kind::queued},
          {primary, 1, kind::telling}},
         primary,
         kind::behind,
         false},
        // The last places go to requests that check at once.
        {"a queue's first at the limit",
         {{primary, 3, kind::telling}, {other, 4, kind::telling}},
         queue,
         kind::queued,
         true},
        {"many queues of one each",
         {{queue, 1, kind::queued},
          {other_queue, 1, kind::queued},
          {third_queue, 1, kind::queued},
          {PrimaryWatch::queue_name("fourth.test"), 1, kind::queued}},
         PrimaryWatch::queue_name("fifth.test"),
         kind::queued,
         false},
    };
    for (const share_case& c : cases) {
        // Primaries answering all along: none is stuck.
        PrimaryWatch watch(hours, hours, {8, 3, std::chrono::milliseconds(hours)});
        std::vector<std::unique_ptr<PrimaryWatch::Wait>> waits;
        for (const auto& [cause, count, how] : c.holds)
            for (unsigned i = 0; i < count; ++i)
                waits.push_back(std::make_unique<PrimaryWatch::Wait>(&watch, cause, how));
        const PrimaryWatch::Wait asking(&watch, c.asker, c.asker_kind);
        EXPECT_EQ(watch.crowds_out(c.asker), c.refused) << c.what;
        // Crowding sets nothing aside: the requests it holds up still ask it.
        EXPECT_TRUE(watch.ask(c.asker).granted()) << c.what;
        EXPECT_FALSE(watch.given_up(c.asker)) << c.what;
    }
}

// When the places run out, a request turned away for that alone, its cause within its even
// share of them among all the causes holding them, takes the place of the newest request of
// the domain's queue holding most, when that queue holds more than its share and more than its
// first: the request displaced is told, and holds no place from then on.
TEST(PrimaryWatch, AQueueBeyondItsShareGivesItsNewestPlaceUpWhenThePlacesRunOut) {
    struct displacing_case {
        share_case asked;
        bool displaces;  // the newest request of `queue`
    };
    const displacing_case cases[] = {
        {{"a primary within its share beside a long queue",
          {{queue, 5, kind::queued}, {other, 1, kind::telling}, {primary, 1, kind::telling}},
          primary,
          kind::behind,
          false},
         true},
        {{"a queue's second within its share beside a long queue",
          {{queue, 5, kind::queued}, {other_queue, 1, kind::queued}, {primary, 1, kind::telling}},
          other_queue,
          kind::queued,
          false},
         true},
        {{"a primary beyond its share",
          {{queue, 3, kind::queued}, {other, 1, kind::telling}, {primary, 3, kind::telling}},
          primary,
          kind::behind,
          true},
         false},
        {{"beside queues within their shares",
          {{queue, 2, kind::queued}, {other_queue, 1, kind::queued}, {primary, 4, kind::telling}},
          other_queue,
          kind::queued,
          true},
         false},
        {{"the long queue's own", {{queue, 7, kind::queued}}, queue, kind::queued, true}, false},
    };
    for (const displacing_case& c : cases) {
        PrimaryWatch watch(hours, hours, {8, 3, std::chrono::milliseconds(hours)});
        std::vector<std::unique_ptr<PrimaryWatch::Wait>> waits;
        const PrimaryWatch::Wait* newest_queued = nullptr;
        for (const auto& [cause, count, how] : c.asked.holds)
            for (unsigned i = 0; i < count; ++i) {
                waits.push_back(std::make_unique<PrimaryWatch::Wait>(&watch, cause, how));
                if (cause == queue) newest_queued = waits.back().get();
            }
        auto asking = std::make_unique<PrimaryWatch::Wait>(&watch, c.asked.asker, c.asked.asker_kind);
        EXPECT_EQ(watch.crowds_out(c.asked.asker), c.asked.refused) << c.asked.what;
        for (const auto& wait : waits)
            EXPECT_EQ(watch.displaced(*wait), c.displaces && wait.get() == newest_queued) << c.asked.what;
        // The place given up is counted once: with every wait gone, none is held.
        waits.clear();
        asking.reset();
        const PrimaryWatch::Wait first(&watch, third, kind::telling), second(&watch, third, kind::telling);
        EXPECT_FALSE(watch.crowds_out(third)) << c.asked.what;
    }
}

// Requests that come at once are all counted before any looks: each that looks frees as many
// places as they took beyond the last.
TEST(PrimaryWatch, RequestsComingAtOnceBeyondThePlacesAreEachGivenOne) {
    PrimaryWatch watch(hours, hours, {10, 3, std::chrono::milliseconds(hours)});
    std::vector<std::unique_ptr<PrimaryWatch::Wait>> queued;
    for (int i = 0; i < 7; ++i) queued.push_back(std::make_unique<PrimaryWatch::Wait>(&watch, queue, kind::queued));
    const PrimaryWatch::Wait checking(&watch, other, kind::telling), held(&watch, primary, kind::telling);
    const PrimaryWatch::Wait first(&watch, primary, kind::behind), second(&watch, primary, kind::behind);
    EXPECT_FALSE(watch.crowds_out(primary));
    EXPECT_FALSE(watch.crowds_out(primary));
    unsigned displaced = 0;
    for (const auto& wait : queued) displaced += watch.displaced(*wait) ? 1 : 0;
    EXPECT_EQ(displaced, 2u);
    EXPECT_TRUE(watch.displaced(*queued.back()));
}

// The places needed are given up all or none: a queue that would fall to its share before
// enough are free gives up none for a request refused all the same.
TEST(PrimaryWatch, AQueueGivesNoPlaceUpForARequestRefusedAllTheSame) {
    PrimaryWatch watch(hours, hours, {9, 3, std::chrono::milliseconds(hours)});
    std::vector<std::unique_ptr<PrimaryWatch::Wait>> queued;
    for (int i = 0; i < 4; ++i) queued.push_back(std::make_unique<PrimaryWatch::Wait>(&watch, queue, kind::queued));
    std::vector<std::unique_ptr<PrimaryWatch::Wait>> checking;
    for (int i = 0; i < 3; ++i)
        checking.push_back(std::make_unique<PrimaryWatch::Wait>(&watch, other, kind::telling));
    const PrimaryWatch::Wait held(&watch, primary, kind::telling);
    const PrimaryWatch::Wait first(&watch, primary, kind::behind), second(&watch, primary, kind::behind);
    EXPECT_TRUE(watch.crowds_out(primary));
    for (const auto& wait : queued) EXPECT_FALSE(watch.displaced(*wait));
}

// Whether the next request to wait on cause, with its own wait, shares the few places of the
// stuck primaries: with three held up by cause already and places short (5 of 8 held up, with
// 3 for the stuck), whether it is turned away.
bool shares_the_stuck_places(PrimaryWatch& watch, const std::string& cause, kind how) {
    // Another primary giving verdicts holds the places that leave fewer than 3 free.
    const PrimaryWatch::Wait crowd(&watch, third, kind::behind);
    watch.answered(third, step::deciding, true);
    const PrimaryWatch::Wait asking(&watch, cause, how == kind::queued ? kind::queued : kind::behind);
    return watch.crowds_out(cause);
}

// A primary that has answered no check since one of its waits for RCPT's answer began is stuck
// once that wait is old enough: once places run short, it shares the few places of the stuck
// ones, with the queues behind checks waiting on it. Until then it may be one slow on purpose,
// and is let wait. One answering checks keeps the places it uses, and so do the lookups and the
// queues behind checks that wait on no stuck primary. A primary set aside is never crowded out:
// its requests are answered at once; nor is one silent where no server delays on purpose,
// which its silence sets aside.
TEST(PrimaryWatch, PrimariesStuckAtRcptShareTheirFewPlacesOncePlacesRunShort) {
    struct stuck_case {
        const char* what;
        std::string cause;
        kind how;
        step at;
        bool verdict_since;  // a check on it answered to its end since its waits began
        bool set_aside;
        bool check_waits;  // the waits are those of the queue's check (on primary)
        bool refused;      // with three held up by it already, and places short
    };
    const stuck_case cases[] = {
        {"no verdict", primary, kind::patient, step::deciding, false, false, false, true},
        {"verdicts meanwhile", primary, kind::patient, step::deciding, true, false, false, false},
        {"set aside", primary, kind::telling, step::deciding, false, true, false, false},
        {"silent at MAIL", primary, kind::telling, step::mail, false, false, false, false},
        {"the lookups", lookups, kind::patient, step::deciding, false, false, false, false},
        {"a queue", queue, kind::queued, step::deciding, false, false, false, false},
        {"a queue behind a stuck check", queue, kind::queued, step::deciding, false, false, true, true},
    };
    for (const bool short_of_places : {false, true}) {
        for (const stuck_case& c : cases) {
            const std::string what = std::string(c.what) + (short_of_places ? ", places short" : ", places free");
            PrimaryWatch watch(hours, hours, {8, 3, std::chrono::milliseconds(at_once)});
            std::vector<std::unique_ptr<PrimaryWatch::Wait>> waits;
            if (c.check_waits)
                waits.push_back(std::make_unique<PrimaryWatch::Wait>(&watch, primary, kind::patient, c.at,
                                                                     watch.queue_of(c.cause)));
            while (waits.size() < 3)
                waits.push_back(std::make_unique<PrimaryWatch::Wait>(&watch, c.cause, c.how, c.at));
            if (c.verdict_since) watch.answered(c.cause, step::deciding, true);
            if (c.set_aside) waits.front()->ran_out();
            if (short_of_places) {
                EXPECT_EQ(shares_the_stuck_places(watch, c.cause, c.how), c.refused) << what;
            } else {
                const PrimaryWatch::Wait asking(&watch, c.cause,
                                                c.how == kind::queued ? kind::queued : kind::behind);
                EXPECT_FALSE(watch.crowds_out(c.cause)) << what;
            }
            // Others giving verdicts keep their places.
            const PrimaryWatch::Wait another(&watch, other, kind::behind);
            watch.answered(other, step::deciding, true);
            EXPECT_FALSE(watch.crowds_out(other)) << what;
        }
    }
    // Only once a wait has gone on long enough.
    PrimaryWatch patient(hours, hours, {8, 3, std::chrono::milliseconds(hours)});
    std::vector<std::unique_ptr<PrimaryWatch::Wait>> young;
    for (int i = 0; i < 3; ++i)
        young.push_back(std::make_unique<PrimaryWatch::Wait>(&patient, primary, kind::patient, step::deciding));
    EXPECT_FALSE(shares_the_stuck_places(patient, primary, kind::patient));
}

// A primary that has answered RCPT before counts as stuck only after the longer wait: a slow
// policy service pausing, a tarpit whose known recipients are asked now and then. One that has
// never answered it is told at once.
TEST(PrimaryWatch, APrimaryThatHasAnsweredRcptMayPauseLonger) {
    for (const bool answered_before : {false, true}) {
        PrimaryWatch watch(hours, hours,
                           {8, 3, std::chrono::milliseconds(at_once), std::chrono::milliseconds(hours)});
        if (answered_before) {
            const PrimaryWatch::Wait first(&watch, primary, kind::patient, step::deciding);
            watch.answered(primary, step::deciding, true);
        }
        std::vector<std::unique_ptr<PrimaryWatch::Wait>> waits;
        for (int i = 0; i < 3; ++i)
            waits.push_back(std::make_unique<PrimaryWatch::Wait>(&watch, primary, kind::patient, step::deciding));
        EXPECT_EQ(shares_the_stuck_places(watch, primary, kind::patient), !answered_before) << answered_before;
    }
}

// A domain's queue takes a request while the domain's checks, one at a time, get through it
// within the wait for the domain: its first always; more when its checks are quick, however
// many.
TEST(PrimaryWatch, AQueueTakesWhatItsChecksGetThroughInTime) {
    struct queue_case {
        const char* what;
        unsigned queue_wait;  // how long a request may wait for its turn
        bool check_in_progress;
        unsigned waiting;  // already in the queue
        bool refused;
    };
    const queue_case cases[] = {
        {"its first, behind a check going on", at_once, true, 0, false},
        {"its second, behind a check going on longer than the wait", at_once, true, 1, true},
        {"its second, behind checks not timed yet, none going on", at_once, false, 1, false},
        {"its second, with time to wait", hours, true, 1, false},
        {"many, with time to wait", hours, true, 6, false},
    };
    for (const queue_case& c : cases) {
        PrimaryWatch watch(hours, hours,
                           {8, 3, std::chrono::milliseconds(hours), std::chrono::milliseconds(hours),
                            std::chrono::milliseconds(c.queue_wait)});
        PrimaryWatch::Leave checking;
        if (c.check_in_progress) checking = watch.check_begins(queue);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the check has gone on a while
        std::vector<std::unique_ptr<PrimaryWatch::Wait>> waits;
        for (unsigned i = 0; i < c.waiting; ++i)
            waits.push_back(std::make_unique<PrimaryWatch::Wait>(&watch, queue, kind::queued));
        const PrimaryWatch::Wait asking(&watch, queue, kind::queued);
        EXPECT_EQ(watch.crowds_out(queue), c.refused) << c.what;
    }
    // A queue that has not emptied for longer than the wait stands: it takes no more than its
    // standing places, however quick its checks; one that has just begun takes what they get
    // through.
    for (const bool standing : {false, true}) {
        PrimaryWatch watch(hours, hours,
                           {8, 3, std::chrono::milliseconds(hours), std::chrono::milliseconds(hours),
                            std::chrono::milliseconds(standing ? at_once : hours), 0, 2});
        std::vector<std::unique_ptr<PrimaryWatch::Wait>> waits;
        for (int i = 0; i < 2; ++i)
            waits.push_back(std::make_unique<PrimaryWatch::Wait>(&watch, queue, kind::queued));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const PrimaryWatch::Wait asking(&watch, queue, kind::queued);
        EXPECT_EQ(watch.crowds_out(queue), standing) << standing;
    }
    // A check that took longer than the wait makes the next ones wait alone, behind it.
    PrimaryWatch watch(hours, hours,
                       {8, 3, std::chrono::milliseconds(hours), std::chrono::milliseconds(hours),
                        std::chrono::milliseconds(at_once)});
    EXPECT_TRUE(watch.check_begins(queue).granted());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    watch.check_ends(queue);
    const PrimaryWatch::Wait first(&watch, queue, kind::queued);
    EXPECT_FALSE(watch.crowds_out(queue));
    const PrimaryWatch::Wait second(&watch, queue, kind::queued);
    EXPECT_TRUE(watch.crowds_out(queue));
}

// Floods at several domains at once: once the queues together hold their places, each takes
// its first only, and the checks that need no turn keep the rest.
TEST(PrimaryWatch, QueuesTogetherLeaveTheChecksTheirPlaces) {
    PrimaryWatch watch(hours, hours,
                       {8, 3, std::chrono::milliseconds(hours), std::chrono::milliseconds(hours),
                        std::chrono::milliseconds(hours), 5});
    std::vector<std::unique_ptr<PrimaryWatch::Wait>> waits;
    for (int i = 0; i < 3; ++i) waits.push_back(std::make_unique<PrimaryWatch::Wait>(&watch, queue, kind::queued));
    for (int i = 0; i < 2; ++i)
        waits.push_back(std::make_unique<PrimaryWatch::Wait>(&watch, other_queue, kind::queued));
    const PrimaryWatch::Wait first(&watch, third_queue, kind::queued);
    EXPECT_FALSE(watch.crowds_out(third_queue));
    const PrimaryWatch::Wait second(&watch, third_queue, kind::queued);
    EXPECT_TRUE(watch.crowds_out(third_queue));
    EXPECT_FALSE(watch.crowds_out(primary));
}

// What holds up a request behind a domain's check: the domain's queue while the check waits
// for an answer servers delay on purpose (RCPT's), however long, or for an answer at a step
// whose silence tells that is not late yet; what the check waits on once it stands still there
// (a primary, the lookups), so that the silence tells; the primary once it is set aside.
TEST(PrimaryWatch, ARequestBehindACheckIsHeldUpByTheQueueUnlessTheCheckStandsStill) {
    struct behind_case {
        const char* what;
        std::string cause;  // what the check waits on; "" when nothing
        kind how;
        step at;
        unsigned still_after;  // stuck_after: how long a wait that tells may go unanswered
        bool set_aside;
        std::string holder;
    };
    const behind_case cases[] = {
        {"no wait", "", kind::telling, step::mail, at_once, false, queue},
        {"RCPT's answer, however long", primary, kind::patient, step::deciding, at_once, false, queue},
        {"MAIL's answer, not late yet", primary, kind::telling, step::mail, hours, false, queue},
        {"MAIL's answer, late", primary, kind::telling, step::mail, at_once, false, primary},
        {"the greeting, late", primary, kind::telling, step::greeting, at_once, false, primary},
        {"a lookup, late", lookups, kind::patient, step::connect, at_once, false, lookups},
        {"a lookup, not late yet", lookups, kind::patient, step::connect, hours, false, queue},
        {"RCPT's answer, the primary set aside", primary, kind::patient, step::deciding, hours, true, primary},
        // The check goes on to the domain's next server once its first is set aside: what it waits
        // for there decides.
        {"RCPT's answer at the next server, the first set aside", other, kind::patient, step::deciding, hours, true,
         queue},
        {"no wait, the server set aside", "", kind::telling, step::mail, hours, true, primary},
    };
    for (const behind_case& c : cases) {
        PrimaryWatch watch(hours, hours, {8, 3, std::chrono::milliseconds(c.still_after)});
        std::unique_ptr<PrimaryWatch::Wait> check;
        if (!c.cause.empty())
            check = std::make_unique<PrimaryWatch::Wait>(&watch, c.cause, c.how, c.at, watch.queue_of(queue));
        if (c.set_aside) run_out(watch, primary);
        EXPECT_EQ(watch.behind_check(queue, primary), c.holder) << c.what;
        // Another domain's check tells nothing of this one.
        EXPECT_EQ(watch.behind_check(other_queue, other), other_queue) << c.what;
    }
    // Once the check's wait ends, it stands still no more.
    PrimaryWatch watch(hours, hours, {8, 3, std::chrono::milliseconds(at_once)});
    {
        const PrimaryWatch::Wait mail(&watch, primary, kind::telling, step::mail, watch.queue_of(queue));
        EXPECT_EQ(watch.behind_check(queue, primary), primary);
    }
    EXPECT_EQ(watch.behind_check(queue, primary), queue);
}

// A domain whose check went unanswered while its primary answered others is set aside as a
// primary is, under its queue's name: nobody waits for it until its time is up, then one check
// tries it again, and once a check has its answer it is back in use.
TEST(PrimaryWatch, ADomainWhoseCheckWentUnansweredIsSetAsideAlone) {
    PrimaryWatch watch(hours, at_once);
    watch.check_unanswered(queue);
    EXPECT_TRUE(watch.ask(primary).granted());
    EXPECT_TRUE(watch.ask(other_queue).granted());
    PrimaryWatch::Leave retry = watch.ask(queue);
    EXPECT_TRUE(retry.granted());
    EXPECT_FALSE(watch.ask(queue).granted());
    EXPECT_EQ(watch.aside_text(queue), "set aside until another request has tried it again");
    watch.check_answered(queue);
    EXPECT_TRUE(watch.ask(queue).granted());
    EXPECT_EQ(watch.aside_text(queue), "");

    PrimaryWatch held(hours, hours);
    held.check_unanswered(queue);
    EXPECT_FALSE(held.ask(queue).granted());
    EXPECT_FALSE(held.check_begins(queue).granted());
    EXPECT_EQ(held.aside_text(queue).rfind("set aside until ", 0), 0u);
}

// Long enough is longer than the primary's answers at that step usually take: a tarpit's
// refusals are awaited as long as they take, and a primary that used to answer at once is
// stuck when it no longer does.
TEST(PrimaryWatch, AWaitIsLateWhenLongerThanTheAnswersAtItsStepUsuallyTake) {
    struct late_case {
        const char* what;
        PrimaryWatch::clock::duration usually;  // how long its earlier answers at RCPT took
        bool stuck;
    };
    const late_case cases[] = {
        {"answered at once until now", PrimaryWatch::clock::duration::zero(), true},
        {"a tarpit's refusals taking an hour", std::chrono::hours(1), false},
    };
    for (const late_case& c : cases) {
        PrimaryWatch watch(hours, at_once, {8, 3, std::chrono::milliseconds(at_once)});
        {
            const PrimaryWatch::Wait asking(&watch, primary, kind::behind);
            for (int i = 0; i < 3; ++i) watch.answered(primary, step::deciding, false, c.usually);
        }
        // Begun after those answers, and none since.
        std::vector<std::unique_ptr<PrimaryWatch::Wait>> waits;
        for (int i = 0; i < 3; ++i)
            waits.push_back(std::make_unique<PrimaryWatch::Wait>(&watch, primary, kind::patient, step::deciding));
        EXPECT_EQ(shares_the_stuck_places(watch, primary, kind::patient), c.stuck) << c.what;
    }
}

}  // namespace
