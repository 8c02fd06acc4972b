// The registry of idle sessions, over real connections to one primary on loopback: a record
// let go of without being taken up (a use of its domain refused before its check) keeps its
// one place in the registry, and one whose session another request tried to take meanwhile
// is filed again.

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "app/domain_data.h"
#include "app/idle_sessions.h"
#include "lar/mutex.h"
#include "loopback.h"

namespace {

constexpr std::size_t per_primary = 2;
constexpr unsigned connect_ms = 5000;

class IdleSessionsTest : public ::testing::Test {
protected:
    // A domain's record with a session open to the primary.
    DomainData& record_with_session() {
        records.push_back(std::make_unique<DomainData>(server_entry{}, idle, PrimaryWatch::Queue{}));
        DomainData& record = *records.back();
        record.session = SmtpSession(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), SmtpSession::settings{});
        EXPECT_TRUE(record.session.connect("127.0.0.1", primary.port(), connect_ms));
        return record;
    }
    // As a request lets go of the record when it is done with it: the sessions handed back.
    std::vector<SmtpSession> let_go(DomainData& record) {
        lar::ScopedLock guard(&record.lock);
        return idle.put(record, per_primary, guard);
    }
    // How many sessions stand idle, closing each.
    unsigned close_every_idle() {
        unsigned closed = 0;
        while (idle.close_longest_idle()) ++closed;
        return closed;
    }

    test_support::LoopbackListener primary{16};
    IdleSessions idle;  // outlives the records
    std::vector<std::unique_ptr<DomainData>> records;
};

TEST_F(IdleSessionsTest, ARecordLetGoOfWithoutBeingTakenUpKeepsItsOnePlace) {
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

TEST_F(IdleSessionsTest, ASessionAnotherRequestCouldNotTakeIsFiledAgain) {
    DomainData& record = record_with_session();
    EXPECT_TRUE(let_go(record).empty());
    lar::ScopedLock guard(&record.lock);  // a request that has just taken the domain's lock
    std::thread other([&] { EXPECT_FALSE(idle.take_idle_to(record.session.primary()).is_open()); });
    other.join();
    EXPECT_TRUE(idle.put(record, per_primary, guard).empty());
    EXPECT_FALSE(guard.held());
    EXPECT_EQ(close_every_idle(), 1u);
}

}  // namespace
