// The registry of served domains: one DomainData record per domain, created by the first
// request for it, shared by the requests that use it, and emptied on QUIT.

#include <chrono>

#include "app/mervale.h"

Mervale::DomainHold::DomainHold(Mervale& registry, const std::string& name, const server_entry& first)
    : registry(registry) {
    registry.acquire_domain(name, first, handle);
}

Mervale::DomainHold::~DomainHold() { registry.release_domain(handle); }

void Mervale::acquire_domain(const std::string& name, const server_entry& first, ptr<DomainData>& handle) {
    lar::ScopedLock guard(domains_lock);
    if (quitting) {
        // A request still running after QUIT works on a record of its own, which closes its
        // session when the request lets go of it.
        handle = ptr<DomainData>(new DomainData(first));
        return;
    }
    auto found = domains.find(name);
    if (found == domains.end()) found = domains.emplace(name, ptr<DomainData>(new DomainData(first))).first;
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
    domains.clear();
}

bool Mervale::close_idle_session(const DomainData& own) {
    // own's lock is held: the registry may be waited for, other domains' locks only tried.
    lar::ScopedLock map_guard(domains_lock);
    DomainData* oldest = nullptr;
    SmtpSession::clock::time_point oldest_use{};
    for (auto& [name, handle] : domains) {
        DomainData& data = *handle;
        if (&data == &own) continue;
        lar::ScopedLock guard(&data.lock, false);
        if (!guard.lock_within(std::chrono::milliseconds::zero())) continue;  // a request uses it
        if (data.session.is_open() && (oldest == nullptr || data.session.last_used() < oldest_use)) {
            oldest = &data;
            oldest_use = data.session.last_used();
        }
    }
    if (oldest == nullptr) return false;
    lar::ScopedLock guard(&oldest->lock, false);
    // Taken by a request meanwhile: that one is not idle, but the next sweep finds another.
    if (guard.lock_within(std::chrono::milliseconds::zero())) oldest->session.close();
    return true;
}
