// The rules by which a primary is set aside, taken back and kept from crowding the others
// out, with limits of no time at all or of hours, so that no case depends on how fast the
// machine is.

#include <gtest/gtest.h>

#include <memory>
#include <string>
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

// Once the requests held up reach the limit, a primary holding at least an even share of
// them may not be waited on by more requests; the others may, and it may again once its
// requests are fewer. It is not set aside: the requests it holds up still ask it. The
// lookups of host names are counted as one more primary.
TEST(PrimaryWatch, APrimaryHoldingUpTooManyRequestsCrowdsNobodyOut) {
    constexpr unsigned crowd_limit = 4;
    PrimaryWatch watch(hours, hours, crowd_limit);
    const std::string third = "192.0.2.12:25";
    std::vector<std::unique_ptr<PrimaryWatch::Wait>> waits;
    for (int i = 0; i < 3; ++i)
        waits.push_back(std::make_unique<PrimaryWatch::Wait>(&watch, primary, kind::telling));
    EXPECT_FALSE(watch.crowds_out(primary));  // below the limit
    waits.push_back(std::make_unique<PrimaryWatch::Wait>(&watch, other, kind::telling));
    EXPECT_TRUE(watch.crowds_out(primary));
    EXPECT_TRUE(watch.ask(primary).granted());
    EXPECT_EQ(watch.aside_text(primary), "");
    EXPECT_FALSE(watch.crowds_out(other));
    EXPECT_FALSE(watch.crowds_out(third));
    // Its waits are not cut short: it is not set aside.
    EXPECT_FALSE(watch.given_up(primary));
    waits.erase(waits.begin());
    EXPECT_FALSE(watch.crowds_out(primary));
    // Two holding more than an even share are both kept from more; one holding less is not,
    // nor are many holding a place each.
    PrimaryWatch even(hours, hours, crowd_limit);
    std::vector<std::unique_ptr<PrimaryWatch::Wait>> shared;
    for (const std::string& name : {primary, primary, std::string(PrimaryWatch::lookups_name),
                                    std::string(PrimaryWatch::lookups_name), third})
        shared.push_back(std::make_unique<PrimaryWatch::Wait>(&even, name, kind::behind));
    EXPECT_TRUE(even.crowds_out(primary));
    EXPECT_TRUE(even.crowds_out(PrimaryWatch::lookups_name));
    EXPECT_FALSE(even.crowds_out(third));
    PrimaryWatch many(hours, hours, crowd_limit);
    std::vector<std::unique_ptr<PrimaryWatch::Wait>> one_each;
    for (int i = 0; i < 5; ++i)
        one_each.push_back(
            std::make_unique<PrimaryWatch::Wait>(&many, "192.0.2." + std::to_string(20 + i) + ":25", kind::behind));
    EXPECT_FALSE(many.crowds_out("192.0.2.20:25"));
    // One holding them all keeps the last places for the others' next requests.
    PrimaryWatch alone(hours, hours, crowd_limit);
    std::vector<std::unique_ptr<PrimaryWatch::Wait>> all;
    for (unsigned i = 0; i < crowd_limit; ++i)
        all.push_back(std::make_unique<PrimaryWatch::Wait>(&alone, primary, kind::behind));
    EXPECT_TRUE(alone.crowds_out(primary));
}

}  // namespace
