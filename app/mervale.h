#pragma once

// The address verifier: answers the mail server's NEW requests by asking the primary mail
// server of the address's domain over SMTP whether the address exists, caches the verdict
// in its SQLite database, and routes existing addresses to that server. Fails open: when
// the primary cannot be asked, the address is taken as existing and nothing is cached.
//
// Threads: Mervale::run runs the helper loop on the calling thread; every NEW request runs
// on a request thread of its own. The object must outlive every request thread: run()
// waits for them before it returns.
//
// Locks, in the order they nest: domains_lock (the registry), then a domain's
// DomainData::lock (its SMTP session and current server), then the output lock; a domain's
// published copy of its current server has a lock of its own, a leaf. The one
// SQLite connection is shared by every request thread; SQLite's serialized mode guards it.
//
// Files: mervale.cpp (start-up), options.cpp, database.cpp, domain_data.cpp (the registry),
// new_handler.cpp (NEW), smtp_client.cpp.

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/domain_data.h"
#include "app/server_entry.h"
#include "cgp/engine/ext_auth.h"
#include "lar/mutex.h"
#include "lar/ptr.h"
#include "sqlite3x/sqlite3x.h"

class Mervale : public cgp::ExtAuth {
public:
    // How long the SMTP client waits for a primary server. Users cannot change these; a
    // program built for tests may shorten them.
    struct time_limits {
        unsigned connect_ms = 10000;  // to establish a TCP connection
        unsigned reply_ms = 30000;    // for one whole reply, from the command sent
        // for another request's check of the same domain to end; then the address is
        // taken as existing, unchecked
        unsigned domain_wait_ms = 10000;
    };

    // Exit statuses of run(), besides the parser's own fatal errors (2) and CRASH (3).
    static constexpr int exit_normal = 0;
    static constexpr int exit_usage = 1;
    static constexpr int exit_database = 4;

    Mervale();
    explicit Mervale(time_limits limits);
    ~Mervale() override;

    // Parses the options, prepares the database, serves requests until standard input
    // ends, waits for the requests still running. Returns the exit status.
    int run(int argc, char** argv);

    // True when the program is to run; false after help or a bad command line (written to
    // standard output or standard error).
    bool parse_options(int argc, char** argv, const std::string& banner);

    // The lifetime of a cache row as logged at start-up ("1 weeks, 1 days, 8 hours").
    static std::string lifetime_text(std::uint32_t hours);

    cgp::ext_auth_result on_new(unsigned seq, const std::string& address,
                                const std::string& rest) override;
    void on_quit() override;

    // True when the address is to be taken as existing; route is then the server its mail
    // goes to (the domain's current server). Holds domain->lock throughout, waiting for it
    // at most limits.domain_wait_ms.
    bool verify_address(unsigned seq, const std::pair<std::string, std::string>& address,
                        const std::vector<server_entry>& servers, ptr<DomainData>& domain,
                        server_entry& route);

    // The SMTP client. Every call runs under the domain's lock. fd is the session's
    // descriptor and pending its bytes received after the last whole reply; when the
    // session breaks (peer closed, error, time limit, malformed reply) it is closed, fd
    // becomes 0 and a lar::SocketException is raised.
    unsigned read_reply(unsigned seq, int& fd, std::string& pending);
    // Sends one command and reads its one reply. The dialogue is out of step when bytes
    // were waiting before the command, when more came with its reply, or when the reply is
    // a greeting (220, which answers no command): the session is closed, fd becomes 0 and
    // smtp::OutOfStep is raised.
    unsigned send_command(unsigned seq, int& fd, std::string& pending, const std::string& line);
    // Ends a transaction whose replies decide a verdict: sends RSET, which is only ever
    // answered 2xx with nothing after it. Anything else means the replies lag behind the
    // commands, so the reply read for the command before was another's: the session is
    // closed, fd becomes 0 and smtp::OutOfStep is raised.
    void end_transaction(unsigned seq, int& fd, std::string& pending);
    // Opens and greets a connection, trying each listed server once from the current one.
    // A server that answers out of step becomes current, and smtp::OutOfStep is raised.
    bool connect_server(unsigned seq, ptr<DomainData>& domain, const std::vector<server_entry>& servers);
    // Makes sure the domain has a working connection; at most one pass over the servers.
    // A kept connection with bytes waiting is stale: it is closed and replaced. Raises
    // smtp::OutOfStep when the session it opened or probed answered out of step.
    bool check_connection(unsigned seq, ptr<DomainData>& domain, const std::vector<server_entry>& servers);

private:
    // The database (database.cpp). open_database and purge_cache run at start-up and log
    // their failure; the others throw sqlite3x::database_error.
    bool open_database(const std::string& path);
    bool purge_cache(const std::string& path);
    std::vector<server_entry> servers_of(const std::string& domain);
    bool cached_verdict(const std::string& email, bool& negative);
    void cache_verdict(const std::string& email, bool negative);

    // The registry of served domains (domain_data.cpp): copy and release of a domain's
    // handle, under domains_lock (the handles of one record share a ring that no lock of its
    // own guards). acquire creates the record on the first request for the domain, with
    // first as its current server.
    void acquire_domain(const std::string& name, const server_entry& first, ptr<DomainData>& handle);
    void release_domain(ptr<DomainData>& handle);

    // The SMTP client (smtp_client.cpp), besides the calls above.
    // Sends one command line (logged when verbose); a failed send has closed the session.
    void send_line(unsigned seq, int& fd, std::string& pending, const std::string& line);
    // Reads the greeting whole, with every reply that arrived along with it; its code, or
    // the first refusal among them.
    unsigned read_greeting(unsigned seq, int& fd, std::string& pending);
    // Sends HELO and reads its answer, passing over lines of the greeting that come late;
    // smtp::OutOfStep when more follows an accepting answer.
    unsigned send_helo(unsigned seq, int& fd, std::string& pending);

    sqlite3x::connection db;
    std::string base_dir;
    std::unordered_map<std::string, ptr<DomainData>> domains;
    lar::Mutex domains_lock;  // guards domains and every copy and release of its handles
    std::uint32_t expire_hours = 168;
    std::uint32_t nexpire_hours = 24;
    bool verbose = false;
    bool uncache = false;
    time_limits limits;
    // Set on QUIT: from then on every request closes the session it used before it ends.
    std::atomic<bool> quitting{false};
};
