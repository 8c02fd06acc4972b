// The registry of served domains: one DomainData record per domain, created by the first
// request for it, shared by the requests that use it, and emptied on QUIT.

#include "app/mervale.h"

void Mervale::acquire_domain(const std::string& name, const server_entry& first, ptr<DomainData>& handle) {
    lar::ScopedLock guard(domains_lock);
    auto found = domains.find(name);
    if (found == domains.end())
        found = domains.emplace(name, ptr<DomainData>(new DomainData(first))).first;
    handle = found->second;  // joins the handles' ring: only under the lock
}

void Mervale::release_domain(ptr<DomainData>& handle) {
    lar::ScopedLock guard(domains_lock);
    handle.release();
}

void Mervale::on_quit() {
    // Requests still running open sessions after this (a record they hold, or one they
    // create once the map is empty): each closes its own when it ends.
    quitting = true;
    lar::ScopedLock map_guard(domains_lock);
    for (auto& [name, handle] : domains) {
        lar::ScopedLock guard(handle->lock);
        handle->close_session();
    }
    domains.clear();
}
