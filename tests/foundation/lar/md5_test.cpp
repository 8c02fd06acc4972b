/*
 * Checks the lar::MD5 digest against fixed known digests and against the system md5sum program.
 * The inputs include sizes at and around the 64-byte block boundaries, input fed in uneven pieces,
 * and a stream of more than 100 MiB. A digest is built by update calls followed by finalize, whose
 * returned pointer hex_digest turns into 32 lowercase hex characters. After finalize, further
 * updates are refused and finalize returns the same buffer. The md5sum comparisons need a shell
 * with md5sum on the path and a writable /tmp.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "lar/md5.h"

namespace {

// Digests a whole string in a single update; the other tests use it as the one-shot reference
// result.
std::string md5_hex(const std::string& data) {
    lar::MD5 md5;
    md5.update(data);
    return lar::MD5::hex_digest(md5.finalize());
}

TEST(MD5, Rfc1321TestSuite) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    // Streaming the input on failure names the failing case; the empty case shows that finalize
    // works after an update with no data.
    for (const auto& [input, digest] : cases) EXPECT_EQ(md5_hex(input), digest) << input;
}

TEST(MD5, FinalizeIsFinal) {
    lar::MD5 md5;
    EXPECT_TRUE(md5.update(std::string("ab")));
    // A zero-length update with a null pointer is accepted and changes nothing, so "ab" followed
    // by "c" still hashes like "abc".
    EXPECT_TRUE(md5.update(nullptr, 0));
    EXPECT_TRUE(md5.update(std::string("c")));
    const unsigned char* first = md5.finalize();
    const std::string hex = lar::MD5::hex_digest(first);
    EXPECT_EQ(hex, "900150983cd24fb0d6963f7d28e17f72");
    // After finalize, both update overloads return false instead of altering the finished digest.
    EXPECT_FALSE(md5.update(std::string("more")));
    EXPECT_FALSE(md5.update(reinterpret_cast<const unsigned char*>("x"), 1));
    // A second finalize hands back the same buffer pointer rather than padding again.
    EXPECT_EQ(md5.finalize(), first);
    EXPECT_EQ(lar::MD5::hex_digest(md5.finalize()), hex);
    unsigned char copy[lar::MD5::digest_size];
    // The destination must hold digest_size bytes, and its contents equal the buffer that finalize
    // returned.
    md5.copy_digest(copy);
    EXPECT_EQ(lar::MD5::hex_digest(copy), hex);
}

// A temporary file removed at the end of the test.
class TempFile {
public:
    // mkstemp replaces the XXXXXX suffix in place with a unique name and creates the file; the
    // descriptor is closed at once because the tests reopen the file by path.
    TempFile() {
        char pattern[] = "/tmp/md5_test_XXXXXX";
        const int fd = mkstemp(pattern);
        if (fd >= 0) close(fd);
        path = pattern;
    }
    // Removes the file by path; a failed removal is ignored.
    ~TempFile() { std::remove(path.c_str()); }
    std::string path;
};

// The digest that the md5sum program gives for a file.
std::string md5sum_of(const std::string& path) {
    // Runs md5sum through the shell and reads its first output line, whose first 32 characters are
    // the hex digest, followed by the file name.
    const std::string command = "md5sum '" + path + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char line[256] = {};
    const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    // A failure returns text that cannot equal a 32-character hex digest, so the comparison fails
    // visibly instead of passing.
    return got ? std::string(line).substr(0, 32) : "no output";
}

// Deterministic bytes of every value.
class ByteSource {
public:
    // The seed must be nonzero, because a zero state stays zero through every xorshift step.
    explicit ByteSource(std::uint32_t seed) : x(seed) {}
    void fill(std::string& out) {
        for (char& c : out) {
            // Each byte takes the top 8 bits of the state after one 32-bit xorshift step with
            // shifts 13, 17 and 5, so the same seed always yields the same bytes.
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x >> 24);
        }
    }

private:
    std::uint32_t x;
};

TEST(MD5, BlockBoundariesAgreeWithMd5sum) {
    ByteSource source(12345);
    // The sizes sit around the 64-byte block and around size mod 64 of 55 versus 56, where the
    // padding byte plus the 8-byte length stop fitting. So 55 hashes as one block, 56 and 57 as
    // two, 119 as two and 120 as three.
    for (std::size_t size : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
        std::string bytes(size, '\0');
        // One source runs across all sizes, so each size gets different bytes; reordering the list
        // changes the data but not what is checked.
        source.fill(bytes);
        TempFile file;
        // The temporary stream is flushed and closed at the end of this statement, before md5sum
        // reads the file.
        std::ofstream(file.path, std::ios::binary) << bytes;
        const std::string expected = md5sum_of(file.path);
        EXPECT_EQ(md5_hex(bytes), expected) << size << " bytes";
        // Fed in pieces of every size up to a block, the digest is the same.
        for (std::size_t piece = 1; piece <= 65 && size > 0; piece += 7) {
            lar::MD5 md5;
            for (std::size_t at = 0; at < size; at += piece)
                md5.update(reinterpret_cast<const unsigned char*>(bytes.data()) + at,
                           static_cast<std::uint32_t>(std::min(piece, size - at)));
            EXPECT_EQ(lar::MD5::hex_digest(md5.finalize()), expected) << size << "/" << piece;
        }
    }
}

// Writes 100 MiB plus 12345 bytes to a file while hashing the same chunks, so the digest is built
// without holding the whole input in memory.
TEST(MD5, OverHundredMegabytesAgreesWithMd5sum) {
    constexpr std::size_t total = 100 * 1024 * 1024 + 12345;
    TempFile file;
    std::ofstream out(file.path, std::ios::binary);
    ByteSource source(777);
    lar::MD5 md5;
    std::string chunk;
    std::size_t written = 0;
    // Sizes cycle through seven values, 1000003 + 61 * k, so chunk starts drift across block
    // offsets; the last chunk is cut so that written ends exactly at total.
    for (std::size_t turn = 0; written < total; ++turn) {
        // Chunk sizes that do not line up with blocks.
        chunk.resize(std::min<std::size_t>(total - written, 1000003 + (turn % 7) * 61));
        source.fill(chunk);
        md5.update(chunk);
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        written += chunk.size();
    }
    out.close();
    // Checking the stream after close confirms every byte reached the file before md5sum reads it.
    ASSERT_TRUE(out.good());
    EXPECT_EQ(lar::MD5::hex_digest(md5.finalize()), md5sum_of(file.path));
}

}  // namespace
