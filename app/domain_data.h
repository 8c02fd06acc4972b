#pragma once

#include <string>

#include "app/server_entry.h"
#include "lar/mutex.h"
#include "lar/noncopyable.h"

// The connection record of one served domain. Shared through ptr<DomainData> between the
// application's domain map and the request threads (every copy and release of a handle
// under Mervale::domains_lock). Whoever holds `lock` owns every other field: the SMTP
// session and the current server. The descriptor is closed explicitly (on reconnect, on a
// broken dialogue, on QUIT), never by the destructor.
struct DomainData : lar::noncopyable {
    explicit DomainData(const server_entry& first) : current(first) {}

    lar::Mutex lock;
    int socket = 0;          // the open SMTP session; 0 when there is none
    std::string pending;     // bytes of the session received after the last whole reply
    server_entry current;    // the server that last accepted HELO (at first: the first listed)
};
