// shared.h - plain words that the cycle thread and host threads share.
//
// The exported globals are plain C objects so that hosts can mirror them.
// Inside the library every access that may race with another thread goes
// through these relaxed atomic views: whole loads and stores, compiled to
// ordinary moves, with no lock and no ordering beyond what the semaphores
// already give.
#pragma once

#include <atomic>

template <class T>
inline T shared_load(T &word) {
    return std::atomic_ref<T>(word).load(std::memory_order_relaxed);
}

template <class T>
inline void shared_store(T &word, T value) {
    std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
}
