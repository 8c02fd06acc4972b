#pragma once

// A minimal POP3 client (RFC 1939) over the socket functions: connect to a numeric IPv4
// address, accept the greeting, log in with USER/PASS or APOP, then count, fetch and
// delete messages.
//
// States: 0 closed, 1 greeting accepted, 2 logged in. Calling an operation in the wrong
// state throws ProtocolException and changes nothing. Every reply that is not positive
// closes the session (QUIT, socket closed, state 0) before the operation throws; so does a
// broken connection (ConnectionResetException), after which the old descriptor number is
// never used again. Every wait on the server is bounded by the client's time limit.
//
// Owns its socket: destroying a connected client closes the session. Used by one thread
// at a time.
//
// Limits: a line is at most sock_max_line_length bytes (a longer one fails as a broken
// connection). A retrieved message has no size or total time limit of its own: retrieve()
// copies lines until the end mark, waiting up to the time limit for each one.

#include <cstdint>
#include <ostream>
#include <string>

#include "lar/noncopyable.h"
#include "lar/socket.h"

namespace lar {

class Pop3Client : noncopyable {
public:
    static constexpr sock_time_limit default_time_limit = std::chrono::seconds(60);
    // How long close() waits for the answer to QUIT, at most.
    static constexpr sock_time_limit quit_time_limit = std::chrono::seconds(10);

    explicit Pop3Client(sock_time_limit time_limit = default_time_limit);
    ~Pop3Client();

    // address: dotted IPv4 text. Throws SocketException "Invalid IP Address",
    // UnableToConnectException, InvalidServerPromptException (greeting not "+OK"),
    // ConnectionResetException.
    void connect(const std::string& address, std::uint16_t port);
    // Throws InvalidLoginException when refused, or at once, before anything is sent, when
    // the user or password holds a CR or LF; InvalidServerPromptException when APOP is
    // asked for and the greeting has no "<...>" time stamp (the session stays open).
    void login(const std::string& user, const std::string& password, bool use_apop);
    // The message count. Throws InvalidServerResponseException when refused or when the
    // reply does not hold the count.
    unsigned stat();
    // Copies message number into out with LF line ends, dot-stuffing removed.
    void retrieve(std::uint64_t number, std::ostream& out);
    void remove(std::uint64_t number);
    // Sends QUIT and waits (boundedly) for its answer, then closes. Never throws.
    void close();

    // "APOP <user> <md5 hex of the greeting's <...> stamp followed by the password>", no
    // line end. Throws InvalidServerPromptException when the greeting has no stamp and
    // InvalidLoginException when user holds a CR or LF.
    static std::string apop_command(const std::string& greeting, const std::string& user,
                                    const std::string& password);

    int get_state() const { return state; }
    const std::string& get_greeting() const { return greeting; }
    // The last status reply read (without its line end).
    const std::string& get_last_reply() const { return last_reply; }

private:
    // Reads one reply line into reply (trailing blanks removed with trim); false, after
    // closing the session, when it is not positive.
    bool read_reply(std::string& reply, bool trim);
    void send_command(const std::string& command);
    void read_line(std::string& line);
    void require_state(int wanted) const;
    // Forgets a socket that a failed call has already closed.
    void drop_connection();

    std::string greeting;
    int fd = 0;
    int state = 0;
    std::string last_reply;
    std::string pending;  // bytes received past the last line read
    sock_time_limit time_limit;
};

}  // namespace lar
