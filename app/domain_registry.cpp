// The registry of served domains: one DomainData record per domain, created by the first
// request for it, shared by the requests that use it, and emptied on QUIT.

#include <string>

#include "app/mervale.h"

Mervale::DomainHold::DomainHold(Mervale& registry, const std::string& name, const server_entry& first)
    : registry(registry) {
    registry.acquire_domain(name, first, handle);
}

Mervale::DomainHold::~DomainHold() { registry.release_domain(handle); }

void Mervale::acquire_domain(const std::string& name, const server_entry& first, ptr<DomainData>& handle) {
    lar::ScopedLock guard(domains_lock);
    // The watch's lock is a leaf: a new record takes its queue's handle under the registry.
    auto made = [&] {
        return ptr<DomainData>(new DomainData(first, sessions, watch.queue_of(PrimaryWatch::queue_name(name))));
    };
    if (quitting) {
        // A request still running after QUIT works on a record of its own, which closes its
        // session when the request lets go of it.
        handle = made();
        return;
    }
    auto found = domains.find(name);
    if (found == domains.end()) found = domains.emplace(name, made()).first;
    handle = found->second;  // joins the handles' ring: only under the lock
}

void Mervale::release_domain(ptr<DomainData>& handle) {
    lar::ScopedLock guard(domains_lock);
    handle.release();
}

void Mervale::on_quit() {
    // Records no request holds die here and close their sessions. A record a request still
    // uses dies when that request lets go of it, before its reply. Nothing here waits for a
    // check of any domain.
    lar::ScopedLock guard(domains_lock);
    quitting = true;
    sessions.shut();
    domains.clear();
}
