#pragma once

// Reference-linked smart pointers: the handles that share one object form a doubly
// linked ring instead of sharing an allocated counter. The last handle to leave the ring
// destroys the object.
//
// ptr<T> takes no lock: its owner serialises every copy, assignment and release of the
// handles of one ring. thread_safe_ptr<T> serialises them itself with one process-wide
// recursive lock per instantiation.

#include "lar/mutex.h"

template <class T>
class ptr_interface {
public:
    using deleter_type = void (*)(T*);

    virtual void hook() = 0;
    virtual ~ptr_interface() = default;
    virtual bool is_unique() const { return prev == nullptr || prev == this; }
    virtual bool is_null() const { return pointee == nullptr; }

    T* get() const { return pointee; }
    T& operator*() const { return *pointee; }
    T* operator->() const { return pointee; }

protected:
    ptr_interface() : prev(this), next(this) {}
    explicit ptr_interface(T* adopted, deleter_type deleter = nullptr)
        : pointee(adopted), deleter(deleter), prev(this), next(this) {}

    // Takes the pointee and deleter of source and joins its ring right after it.
    void join(const ptr_interface& source) {
        pointee = source.pointee;
        deleter = source.deleter;
        if (pointee == nullptr) {
            prev = next = nullptr;
            return;
        }
        auto& src = const_cast<ptr_interface&>(source);
        next = src.next;
        next->prev = this;
        prev = &src;
        src.next = this;
    }

    // Leaves the ring; the last handle destroys the pointee. The deleter is kept.
    void leave() {
        if (pointee != nullptr) {
            if (ptr_interface::is_unique()) {
                if (deleter != nullptr)
                    deleter(pointee);
                else
                    delete pointee;
            } else {
                prev->next = next;
                next->prev = prev;
            }
        }
        pointee = nullptr;
        prev = next = nullptr;
    }

private:
    T* pointee = nullptr;
    deleter_type deleter = nullptr;
    ptr_interface* prev;
    ptr_interface* next;
};

template <class T>
class ptr : public ptr_interface<T> {
public:
    using typename ptr_interface<T>::deleter_type;

    ptr() = default;
    explicit ptr(T* adopted, deleter_type deleter = nullptr) : ptr_interface<T>(adopted, deleter) {}
    ptr(const ptr& other) : ptr_interface<T>() { this->join(other); }
    ptr& operator=(const ptr& other) {
        if (this != &other) {
            this->leave();
            this->join(other);
        }
        return *this;
    }
    ~ptr() override { this->leave(); }

    void hook() override {}
    void release() { this->leave(); }
};

template <class T>
class thread_safe_ptr : public ptr_interface<T> {
public:
    using typename ptr_interface<T>::deleter_type;

    thread_safe_ptr() = default;
    explicit thread_safe_ptr(T* adopted, deleter_type deleter = nullptr) : ptr_interface<T>(adopted, deleter) {}
    thread_safe_ptr(const thread_safe_ptr& other) : ptr_interface<T>() {
        lar::ScopedLock guard(&get_mutex());
        this->join(other);
    }
    thread_safe_ptr& operator=(const thread_safe_ptr& other) {
        if (this != &other) {
            lar::ScopedLock guard(&get_mutex());
            this->leave();
            this->join(other);
        }
        return *this;
    }
    ~thread_safe_ptr() override { release(); }

    void hook() override {}
    void release() {
        lar::ScopedLock guard(&get_mutex());
        this->leave();
    }
    bool is_unique() const override {
        lar::ScopedLock guard(&get_mutex());
        return ptr_interface<T>::is_unique();
    }
    bool is_null() const override {
        lar::ScopedLock guard(&get_mutex());
        return ptr_interface<T>::is_null();
    }

    // The lock of this instantiation's rings. The pointee is destroyed while it is held, so
    // a destructor that releases further handles of the same type relies on it being
    // recursive. It is never destroyed: handles of static duration may outlive any order
    // of static destruction.
    static lar::SimpleMutex& get_mutex() {
        static lar::SimpleMutex* const mutex = new lar::SimpleMutex;
        return *mutex;
    }
};
