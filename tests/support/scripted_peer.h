#pragma once

// A stand-in server on 127.0.0.1 (an ephemeral port) that accepts one connection and plays
// a list of steps on it: send bytes, read a line, pause, hang up. Every wait of the peer is
// bounded, and everything the client sent is recorded.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "loopback_peer.h"

class ScriptedPeer {
public:
    struct Step {
        enum Kind { send, read_line, pause, hang_up } kind;
        std::string text;
        int milliseconds = 0;
    };
    static Step Send(std::string text) { return {Step::send, std::move(text), 0}; }
    static Step ReadLine() { return {Step::read_line, {}, 0}; }
    static Step Pause(int ms) { return {Step::pause, {}, ms}; }
    static Step HangUp() { return {Step::hang_up, {}, 0}; }

    // After the script, the peer keeps reading until the client closes or drain_ms pass.
    explicit ScriptedPeer(std::vector<Step> script, int drain_ms = 3000)
        : script(std::move(script)),
          drain_ms(drain_ms),
          peer([this](int fd, test_peer::loopback_peer& self) { play(fd, self); }) {}
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    std::uint16_t port() const { return ntohs(peer.where().sin_port); }

    // Waits for the script to end; then everything the client sent.
    const std::string& received() {
        peer.join();
        return transcript;
    }

private:
    // Reads one chunk into the transcript; false at the end of the connection or after
    // ms without data.
    bool read_some(int fd, int ms) {
        if (!test_peer::wait_readable(fd, std::chrono::milliseconds(ms))) return false;
        char buffer[4096];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) return false;
        transcript.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    void play(int fd, test_peer::loopback_peer& self) {
        for (const Step& step : script) {
            switch (step.kind) {
                case Step::send:
                    ::send(fd, step.text.data(), step.text.size(), MSG_NOSIGNAL);
                    break;
                case Step::read_line: {
                    const std::size_t lines = count_lines() + 1;
                    while (count_lines() < lines)
                        if (!read_some(fd, 5000)) break;
                    break;
                }
                case Step::pause:
                    std::this_thread::sleep_for(std::chrono::milliseconds(step.milliseconds));
                    break;
                case Step::hang_up:
                    self.hang_up(fd);
                    return;
            }
        }
        while (read_some(fd, drain_ms)) {
        }
    }

    std::size_t count_lines() const {
        std::size_t lines = 0;
        for (char c : transcript) lines += c == '\n';
        return lines;
    }

    std::vector<Step> script;
    int drain_ms;
    std::string transcript;         // written by the peer's thread only until it is joined
    test_peer::loopback_peer peer;  // last: its thread starts once the rest stands
};

// The lines in what a client sent, each without its CR LF; a last piece without a line end
// is kept as it is, so that it shows up in a comparison.
inline std::vector<std::string> lines_of(const std::string& transcript) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < transcript.size()) {
        const std::size_t end = transcript.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(transcript.substr(start));
            break;
        }
        lines.push_back(transcript.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}
