// thread_state.h - where one of this process's threads is, as Linux shows it
// in /proc: for tests that must know a thread is asleep inside a call (a
// wait under way) rather than guess it from a pause.
//
//     long tid = thread_id();          // on the thread itself
//     thread_state(tid) == 'S'         // elsewhere: asleep in the kernel
#pragma once

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

inline long thread_id() { return long(syscall(SYS_gettid)); }

// The scheduler state of thread `tid` ('S': sleeping), '?' if unreadable.
inline char thread_state(long tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::stringstream ss;
    ss << f.rdbuf();
    std::string s = ss.str();
    size_t close = s.rfind(')');  // the state follows the name
    return close != std::string::npos && close + 2 < s.size() ? s[close + 2] : '?';
}
#endif
