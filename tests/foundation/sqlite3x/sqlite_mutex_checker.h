#pragma once

// A mutex implementation for SQLite that checks how its mutexes are used: a mutex freed while
// some thread still holds it, and any use of a mutex after it was freed, are counted as
// faults. A mutex freed while held is kept (not destroyed) so that the late uses are seen
// and counted rather than touching freed memory. Installed in place of SQLite's own
// implementation, before anything else in the process uses SQLite.

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace sqlite_mutex_checker {

struct checked_mutex {
    std::recursive_mutex lock;
    std::atomic<int> depth{0};  // entries not yet left
    std::atomic<std::thread::id> owner{};
    std::atomic<bool> freed{false};
};

// SQLite's static mutexes, by their id (SQLITE_MUTEX_STATIC_MAIN and up).
inline std::array<checked_mutex, 16> static_mutexes;
inline std::atomic<int> fault_count{0};
inline std::atomic<checked_mutex*> last_recursive{nullptr};
inline std::mutex graveyard_lock;
inline std::vector<std::unique_ptr<checked_mutex>> graveyard;

inline checked_mutex* of(sqlite3_mutex* mutex) { return reinterpret_cast<checked_mutex*>(mutex); }

inline bool is_static(const checked_mutex* mutex) {
    return mutex >= static_mutexes.data() && mutex < static_mutexes.data() + static_mutexes.size();
}

inline int init() { return SQLITE_OK; }
inline int end() { return SQLITE_OK; }

inline sqlite3_mutex* alloc(int id) {
    if (id == SQLITE_MUTEX_FAST || id == SQLITE_MUTEX_RECURSIVE) {
        auto* mutex = new checked_mutex;
        if (id == SQLITE_MUTEX_RECURSIVE) last_recursive = mutex;
        return reinterpret_cast<sqlite3_mutex*>(mutex);
    }
    if (id < 0 || static_cast<std::size_t>(id) >= static_mutexes.size()) return nullptr;
    return reinterpret_cast<sqlite3_mutex*>(&static_mutexes[static_cast<std::size_t>(id)]);
}

inline void free_mutex(sqlite3_mutex* handle) {
    checked_mutex* mutex = of(handle);
    if (is_static(mutex)) return;
    if (mutex->freed) {  // freed twice: it was kept after the first time
        ++fault_count;
        return;
    }
    if (mutex->depth != 0) {
        ++fault_count;
        mutex->freed = true;
        std::lock_guard guard(graveyard_lock);
        graveyard.emplace_back(mutex);
        return;
    }
    delete mutex;
}

inline void entered(checked_mutex* mutex) {
    if (mutex->freed) ++fault_count;
    if (mutex->depth++ == 0) mutex->owner = std::this_thread::get_id();
}

inline void enter(sqlite3_mutex* handle) {
    checked_mutex* mutex = of(handle);
    mutex->lock.lock();
    entered(mutex);
}

inline int try_enter(sqlite3_mutex* handle) {
    checked_mutex* mutex = of(handle);
    if (!mutex->lock.try_lock()) return SQLITE_BUSY;
    entered(mutex);
    return SQLITE_OK;
}

inline void leave(sqlite3_mutex* handle) {
    checked_mutex* mutex = of(handle);
    if (mutex->freed) ++fault_count;
    if (--mutex->depth == 0) mutex->owner = std::thread::id();
    mutex->lock.unlock();
}

inline int held(sqlite3_mutex* handle) {
    return handle == nullptr || of(handle)->owner.load() == std::this_thread::get_id();
}

inline int not_held(sqlite3_mutex* handle) {
    return handle == nullptr || of(handle)->owner.load() != std::this_thread::get_id();
}

// True when SQLite took the implementation; call before SQLite is used.
inline bool install() {
    static sqlite3_mutex_methods methods{init, end, alloc, free_mutex, enter, try_enter, leave, held, not_held};
    sqlite3_shutdown();
    return sqlite3_config(SQLITE_CONFIG_MUTEX, &methods) == SQLITE_OK && sqlite3_initialize() == SQLITE_OK;
}

// True while a thread other than the caller holds the mutex.
inline bool held_elsewhere(const checked_mutex* mutex) {
    const std::thread::id owner = mutex->owner.load();
    return owner != std::thread::id() && owner != std::this_thread::get_id();
}

}  // namespace sqlite_mutex_checker
