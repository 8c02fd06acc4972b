// The rules by which a primary is set aside and taken back, with limits of no time at all
// or of hours, so that no case depends on how fast the machine is.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/primary_watch.h"

namespace {

using kind = PrimaryWatch::wait_kind;

constexpr unsigned at_once = 0;
constexpr unsigned hours = 10 * 3600 * 1000;
const std::string primary = "192.0.2.10:25";
const std::string other = "192.0.2.11:25";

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

TEST(PrimaryWatch, HearingFromThePrimaryStartsItsSilenceAgain) {
    PrimaryWatch watch(hours, hours);
    PrimaryWatch::Wait first(&watch, primary, kind::telling), second(&watch, primary, kind::telling);
    watch.heard(primary);
    EXPECT_FALSE(watch.given_up(primary));
}

TEST(PrimaryWatch, ALimitRunOutSetsAsideUntilTheTimeIsUp) {
    PrimaryWatch watch(hours, hours);
    watch.ran_out(primary);
    EXPECT_FALSE(watch.ask(primary).granted());
    EXPECT_TRUE(watch.given_up(primary));
    EXPECT_EQ(watch.aside_text(primary).rfind("set aside until ", 0), 0u);
    EXPECT_EQ(watch.aside_text(primary).size(), std::string("set aside until 06:31:05").size());
    EXPECT_TRUE(watch.ask(other).granted());
    // An answer that was on its way puts it back in use at once.
    watch.heard(primary);
    EXPECT_TRUE(watch.ask(primary).granted());
    EXPECT_EQ(watch.aside_text(primary), "");
}

// Once the set-aside time is up, one request at a time retries the primary.
TEST(PrimaryWatch, OneRetryAtATimeDecidesWhetherThePrimaryIsBack) {
    PrimaryWatch watch(at_once, at_once);
    watch.ran_out(primary);
    {
        PrimaryWatch::Leave retry = watch.ask(primary);
        ASSERT_TRUE(retry.granted());
        EXPECT_FALSE(watch.ask(primary).granted());
        EXPECT_EQ(watch.aside_text(primary), "set aside until another request has tried it again");
        // The retry's own waits go on, and others piling up do not cut it short.
        PrimaryWatch::Wait waiting(&watch, primary, kind::telling), behind(&watch, primary, kind::behind);
        EXPECT_FALSE(watch.given_up(primary));
        // Its limit runs out: set aside again (for no time here), and the next may retry.
        watch.ran_out(primary);
    }
    {
        PrimaryWatch::Leave retry = watch.ask(primary);
        ASSERT_TRUE(retry.granted());
        // Ended with nothing heard and no limit run out (a descriptor could not be had):
        // the next request retries.
    }
    {
        PrimaryWatch::Leave retry = watch.ask(primary);
        ASSERT_TRUE(retry.granted());
        watch.heard(primary);
        EXPECT_TRUE(watch.ask(primary).granted());
        EXPECT_TRUE(watch.ask(primary).granted());
    }
    EXPECT_EQ(watch.aside_text(primary), "");
}

TEST(PrimaryWatch, ARetryMovedElsewhereStaysOneRetry) {
    PrimaryWatch watch(at_once, at_once);
    watch.ran_out(primary);
    PrimaryWatch::Leave kept;
    PrimaryWatch::Leave retry = watch.ask(primary);
    kept = std::move(retry);
    EXPECT_TRUE(kept.granted());
    EXPECT_FALSE(watch.ask(primary).granted());
    kept = PrimaryWatch::Leave();
    EXPECT_TRUE(watch.ask(primary).granted());
}

}  // namespace
