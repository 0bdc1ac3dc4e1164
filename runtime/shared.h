// shared.h - words and values that the cycle thread and host threads share.
//
// The exported globals and the cells of the program are plain C objects so
// that hosts can mirror them.  Inside the library every access that may race
// with another thread goes through these relaxed atomic views: whole loads
// and stores of the value's own width, compiled to ordinary moves, with no
// lock and no ordering beyond what the semaphores already give.  A TIME value
// is two 32-bit words and a STRING 127 bytes; each word or byte is atomic, so
// a value written while it is read may mix old and new parts, as a forced
// value always could.
#pragma once

#include <atomic>
#include <type_traits>

#include "quendal.h"

template <class T>
    requires std::is_scalar_v<T>
inline T shared_load(T &word) {
    return std::atomic_ref<T>(word).load(std::memory_order_relaxed);
}

template <class T>
    requires std::is_scalar_v<T>
inline void shared_store(T &word, T value) {
    std::atomic_ref<T>(word).store(value, std::memory_order_relaxed);
}

inline quendal_time shared_load(quendal_time &t) { return {shared_load(t.sec), shared_load(t.nsec)}; }

inline void shared_store(quendal_time &t, quendal_time value) {
    shared_store(t.sec, value.sec);
    shared_store(t.nsec, value.nsec);
}

inline IEC_STRING shared_load(IEC_STRING &s) {
    IEC_STRING copy;
    copy.len = shared_load(s.len);
    for (size_t i = 0; i < sizeof s.body; i++) copy.body[i] = shared_load(s.body[i]);
    return copy;
}

inline void shared_store(IEC_STRING &s, const IEC_STRING &value) {
    shared_store(s.len, value.len);
    for (size_t i = 0; i < sizeof s.body; i++) shared_store(s.body[i], value.body[i]);
}
