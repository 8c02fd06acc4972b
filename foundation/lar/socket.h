#pragma once

// TCP and UDP over IPv4 on plain descriptors, as free functions of the global namespace.
//
// Ownership: a connection is nothing but its int descriptor, owned by the caller; the
// functions keep no state between calls. 0 means no socket, and descriptors 0 to 2 are
// never closed here. Calls on one descriptor must not overlap: its owner serialises them.
//
// Failures: most calls take a final throw_flag. Set, a failure throws the matching
// lar::SocketException-family exception (code 0); clear, it is reported by the result
// (false or -1) and nothing is thrown.
//
// A failed sock_send, sock_recv, sock_read_line or sock_peek has already closed the socket:
// the caller sets its variable to 0 and never passes the old number to another call (it
// may already belong to another socket or file).
//
// Time limits: every call that waits on the peer (connect, send, receive, line, peek)
// takes a time limit as its last parameter. The default, sock_default_time_limit, bounds
// callers that pass none; protocol clients pass their own. A limit that runs out is a
// failure of that call, reported as any other failure of it. A limit of 0 tries once
// without waiting.
//
// No call raises SIGPIPE: a send on a connection the peer has closed fails instead.

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

// How long a call may wait on its peer.
using sock_time_limit = std::chrono::milliseconds;
inline constexpr sock_time_limit sock_default_time_limit = std::chrono::minutes(2);

// At most this many bytes are taken by one receive.
inline constexpr std::size_t sock_chunk_size = 4096;

// A line longer than this (line feed not counted) fails sock_read_line.
inline constexpr std::size_t sock_max_line_length = 1 << 20;

// Nothing needs preparing on this platform; always true.
bool sock_startup();

// A new IPv4 socket: TCP, or UDP when udp is set. Failure: lar::SocketException
// "SocketException", or -1.
int sock_create(bool udp, bool throw_flag);

// Connects, waiting at most limit for the connection to be set up. Failure (refused,
// unreachable, time limit): lar::UnableToConnectException "UnableToConnectException", or
// false. The socket is left open either way; the caller closes it.
bool sock_connect(int fd, const sockaddr_in& address, bool throw_flag,
                  sock_time_limit limit = sock_default_time_limit);

// Connects as sock_connect does, and asks keep_waiting every step while the connection is
// being set up: once it answers false, the attempt ends. Returns 0 when connected, else the
// errno value of the failure: ETIMEDOUT when the limit ran out, ECANCELED when keep_waiting
// ended it, ECONNREFUSED when the peer refused. Never throws. The socket is left open either
// way; the caller closes it.
int sock_connect_stoppable(int fd, const sockaddr_in& address, sock_time_limit limit, sock_time_limit step,
                           const std::function<bool()>& keep_waiting);

// Dotted text of the address of the socket's own end (a connected socket's local address);
// empty when it has none (not bound, not IPv4, not a socket). Never throws.
std::string sock_local_address(int fd);

// Closes fd when it is greater than 2 and sets it to 0. Never throws.
void sock_close(int& fd);

// Tells the peer that this end sends nothing more (a half close): the peer reads the end of
// the stream, and this end may still receive. False when fd is not a connected socket of
// this process's (2 or less, or the call failed). Never throws.
bool sock_end_sending(int fd);

// Sends data, followed by CR LF when crlf is set (data itself is not changed), waiting at
// most limit in all for the peer to take it. Success means every byte was sent.
// Failure: the socket is closed, then lar::ConnectionResetException
// "ConnectionResetException", or false.
bool sock_send(int fd, const std::string& data, bool crlf, bool throw_flag,
               sock_time_limit limit = sock_default_time_limit);

// One receive of at most sock_chunk_size bytes, waiting at most limit for the first byte.
// Success: out holds exactly the bytes received (binary). The peer closed, an error or the
// time limit: the socket is closed, then lar::ConnectionResetException with out untouched,
// or false with out emptied.
bool sock_recv(int fd, std::string& out, bool throw_flag, sock_time_limit limit = sock_default_time_limit);

// The same into a buffer of length bytes; length becomes the count received (0 on failure).
bool sock_recv(int fd, char* buffer, int& length, bool throw_flag, sock_time_limit limit = sock_default_time_limit);

// One line ending at LF (the LF dropped, one CR right before it dropped too, even when the
// two came in different chunks). pending holds bytes received past the last line; the
// caller keeps it per connection from one call to the next and starts with it empty.
// limit bounds the whole call, however many chunks the line takes. Failure (receive
// failed, time limit, or the line grew past sock_max_line_length): the socket is closed,
// line holds the text gathered so far, then lar::ConnectionResetException (pending then
// holds the last chunk, already in line), or false (pending emptied).
bool sock_read_line(int fd, std::string& line, std::string& pending, bool throw_flag,
                    sock_time_limit limit = sock_default_time_limit);

// Looks at up to max_length queued bytes without taking them, waiting at most limit for
// one. Success: out holds the bytes seen. Failure: the socket is closed, then
// lar::ConnectionResetException, or false with out unchanged.
bool sock_peek(int fd, std::string& out, std::uint8_t max_length, bool throw_flag,
               sock_time_limit limit = sock_default_time_limit);

// Sets SO_REUSEADDR, binds to port on every local address and listens (backlog 5).
// Failure: lar::PortAlreadyUsedException "PortAlreadyUsedException", or false.
bool sock_listen(int fd, std::uint16_t port, bool throw_flag);

// Accepts one connection; peer (when not null) receives its address. Returns the new
// descriptor or -1. Never throws.
int sock_accept(int fd, sockaddr_in* peer);
