// sock_read_line against exact chunk boundaries: a sequenced-packet socket pair hands each
// chunk to exactly one receive, so a case can put CR and LF into different chunks.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "lar/exception.h"
#include "lar/socket.h"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

struct ChunkedPeer {
    // Queues every chunk as one packet, then closes its end when asked.
    ChunkedPeer(const std::vector<std::string>& chunks, bool close_after) {
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends) != 0) throw std::runtime_error("socketpair");
        reader = ends[0];
        writer = ends[1];
        for (const auto& chunk : chunks)
            if (::send(writer, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size()))
                throw std::runtime_error("send");
        if (close_after) {
            ::close(writer);
            writer = -1;
        }
    }
    ~ChunkedPeer() {
        if (writer >= 0) ::close(writer);
        // reader is closed by the failing call or here; a closed number is never reused
        // before this point since the test is single-threaded on its descriptors.
        if (reader > 2) ::close(reader);
    }
    int reader = -1;
    int writer = -1;
};

struct Case {
    const char* name;
    std::string pending;              // pending before the first call
    std::vector<std::string> chunks;  // what the peer sends, one receive each
    bool peer_closes;                 // the peer closes after its chunks
    std::vector<std::string> lines;   // lines read by successive calls
    std::string pending_after;        // pending after the last line
    std::string partial;              // when the peer closes: the text of the failing call
};

const Case cases[] = {
    {"pending holds a whole line", "abc\r\ndef", {}, false, {"abc"}, "def", ""},
    {"CR LF alone is an empty line", "", {"\r\n"}, false, {""}, "", ""},
    {"LF alone is an empty line", "", {"\n"}, false, {""}, "", ""},
    {"CR CR LF keeps one CR", "", {"a\r\r\n"}, false, {"a\r"}, "", ""},
    {"a bare CR inside a line stays", "", {"a\rb\n"}, false, {"a\rb"}, "", ""},
    {"CR and LF in different chunks", "", {"abc\r", "\nx"}, false, {"abc"}, "x", ""},
    {"CR at the end of pending, LF in the chunk", "ab\r", {"\n"}, false, {"ab"}, "", ""},
    {"pending joins the next chunk", "ab", {"c\r\n"}, false, {"abc"}, "", ""},
    {"a line over three chunks", "", {"ab", "c", "d\n"}, false, {"abcd"}, "", ""},
    {"two lines in one chunk", "", {"one\ntwo\r\n"}, false, {"one", "two"}, "", ""},
    {"LF CR leaves the CR to the next line", "", {"a\n\rb\n"}, false, {"a", "\rb"}, "", ""},
    {"NUL bytes are kept", "", {"a\0b\n"s}, false, {"a\0b"s}, "", ""},
    {"the peer closes after a whole line", "", {"last\n"}, true, {"last"}, "", ""},
    {"the peer closes mid-line", "", {"ab", "c"}, true, {}, "", "abc"},
    {"the peer closes after an empty pending", "", {}, true, {}, "", ""},
};

TEST(ReadLine, Cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ChunkedPeer peer(c.chunks, c.peer_closes);
        std::string pending = c.pending;
        std::string line = "stale";
        for (const auto& expected : c.lines) {
            ASSERT_TRUE(sock_read_line(peer.reader, line, pending, false, 2s));
            EXPECT_EQ(line, expected);
        }
        EXPECT_EQ(pending, c.pending_after);
        if (c.peer_closes) {
            EXPECT_FALSE(sock_read_line(peer.reader, line, pending, false, 2s));
            EXPECT_EQ(line, c.partial);
            EXPECT_EQ(pending, "");
            peer.reader = 0;  // the failed call closed it
        }
    }
}

TEST(ReadLine, FailureWithTheThrowFlagKeepsTheLastChunkPending) {
    ChunkedPeer peer({"ab", "cd"}, true);
    std::string line, pending;
    try {
        sock_read_line(peer.reader, line, pending, true, 2s);
        FAIL() << "no exception";
    } catch (const lar::ConnectionResetException& e) {
        EXPECT_STREQ(e.what(), "ConnectionResetException");
    }
    peer.reader = 0;
    EXPECT_EQ(line, "abcd");
    EXPECT_EQ(pending, "cd");
}

TEST(ReadLine, PendingKeepsEverythingAfterTheLineAcrossCalls) {
    ChunkedPeer peer({"1\r\n2\r", "\n3", "\r\n4\n"}, false);
    std::string line, pending;
    std::vector<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(sock_read_line(peer.reader, line, pending, true, 2s));
        seen.push_back(line);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "3", "4"}));
    EXPECT_EQ(pending, "");
}

}  // namespace
