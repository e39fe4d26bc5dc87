// Private to the crypto sources: a small per-key pool of keyed OpenSSL contexts. Setting up a
// context costs more than encrypting a short value, so each key keeps a few ready ones; a
// context is used by one thread at a time and is dropped, not returned, after a failure.
#pragma once

#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

namespace korva::engine::crypto::detail {

template <class T, void (*Free)(T*)>
class ContextPool {
public:
    ContextPool() = default;
    ContextPool(const ContextPool&) = delete;
    ContextPool& operator=(const ContextPool&) = delete;
    ~ContextPool() {
        for (T* p : idle_) Free(p);
    }

    // A context from the pool, or null when none is idle (the caller makes a new one).
    T* take() {
        std::lock_guard lock(mutex_);
        if (idle_.empty()) return nullptr;
        T* p = idle_.back();
        idle_.pop_back();
        return p;
    }

    void give(T* p) {
        {
            std::lock_guard lock(mutex_);
            if (idle_.size() < kMaxIdle) {
                idle_.push_back(p);
                return;
            }
        }
        Free(p);
    }

private:
    static constexpr std::size_t kMaxIdle = 16;
    std::mutex mutex_;
    std::vector<T*> idle_;
};

// Holds one context for the length of an operation; returns it to the pool on `done()`,
// frees it otherwise.
template <class T, void (*Free)(T*)>
class Lease {
public:
    Lease(ContextPool<T, Free>& pool, T* ctx) : pool_(pool), ctx_(ctx) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
        if (ctx_ != nullptr) Free(ctx_);
    }
    [[nodiscard]] T* get() const noexcept { return ctx_; }
    explicit operator bool() const noexcept { return ctx_ != nullptr; }
    void done() {
        if (ctx_ != nullptr) pool_.give(std::exchange(ctx_, nullptr));
    }

private:
    ContextPool<T, Free>& pool_;
    T* ctx_;
};

}  // namespace korva::engine::crypto::detail
