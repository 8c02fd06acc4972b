// The request-line reader on a real pipe, for what the engine tests cannot steer: where the
// reader's buffer ends and a non-blocking descriptor.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "cgp/engine/line_reader.h"

namespace {

class Pipe {
public:
    Pipe() { EXPECT_EQ(pipe(ends), 0); }
    ~Pipe() {
        close_writer();
        close(ends[0]);
    }
    int reader() const { return ends[0]; }
    void write(const std::string& bytes) {
        ASSERT_EQ(::write(ends[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    void close_writer() {
        if (ends[1] >= 0) close(ends[1]);
        ends[1] = -1;
    }

private:
    int ends[2] = {-1, -1};
};

std::vector<std::string> all_lines(cgp::LineReader& reader) {
    std::vector<std::string> lines;
    std::string line;
    while (reader.next(line)) lines.push_back(line);
    return lines;
}

TEST(LineReader, PairAcrossTheBufferBoundary) {
    // The reader takes 4096 bytes at a time: the CR ends one chunk, its LF starts the next.
    const std::string first(4095, 'a');
    Pipe pipe;
    pipe.write(first + "\r\nx\n" + std::string(4094, 'b') + "\n\ry");
    pipe.close_writer();
    cgp::LineReader reader(pipe.reader());
    EXPECT_EQ(all_lines(reader), (std::vector<std::string>{first, "x", std::string(4094, 'b'), "y"}));
}

TEST(LineReader, LongLineHasNoLimit) {
    const std::string long_line(100000, 'z');
    Pipe pipe;
    std::string line;
    cgp::LineReader reader(pipe.reader());
    // More than a pipe holds: written by another thread while the reader reads.
    std::thread writer([&] {
        pipe.write(long_line.substr(0, 60000));
        pipe.write(long_line.substr(60000) + "\n");
        pipe.close_writer();
    });
    EXPECT_TRUE(reader.next(line));
    writer.join();
    EXPECT_EQ(line, long_line);
    EXPECT_FALSE(reader.next(line));
}

TEST(LineReader, EndOfInput) {
    Pipe pipe;
    pipe.write("\n\nlast");
    pipe.close_writer();
    cgp::LineReader reader(pipe.reader());
    EXPECT_EQ(all_lines(reader), (std::vector<std::string>{"", "", "last"}));
    std::string line = "old";
    EXPECT_FALSE(reader.next(line));
}

TEST(LineReader, NonBlockingDescriptorStillWaitsForALine) {
    Pipe pipe;
    fcntl(pipe.reader(), F_SETFL, fcntl(pipe.reader(), F_GETFL) | O_NONBLOCK);
    cgp::LineReader reader(pipe.reader());
    std::string line;
    pipe.write("1 KEY\r");
    ASSERT_TRUE(reader.next(line));  // the CR is not held back for a LF that has not come
    EXPECT_EQ(line, "1 KEY");
    pipe.write("\n2 KEY\n");
    ASSERT_TRUE(reader.next(line));
    EXPECT_EQ(line, "");
    ASSERT_TRUE(reader.next(line));
    EXPECT_EQ(line, "2 KEY");
    pipe.close_writer();
    EXPECT_FALSE(reader.next(line));
}

}  // namespace
