// dl_library.h - the built library loaded by path, as a host loads it:
// dlopen on POSIX systems, LoadLibraryA on Windows.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// windows.h defines IN and OUT as empty macros; tests reach the instance
// records' fields of those names (quendal.h itself copes with either order).
#undef IN
#undef OUT
#else
#include <dlfcn.h>
#endif

#include <gtest/gtest.h>

#include <string>

#if defined(_WIN32)
// The reason of the last failed load or look-up, as dlerror gives it.
inline const char *dlerror() {
    static thread_local char text[64];
    snprintf(text, sizeof text, "Win32 error %lu", static_cast<unsigned long>(GetLastError()));
    return text;
}
#endif

class DlLibrary {
public:
    explicit DlLibrary(const char *path = QUENDAL_LIBRARY) : handle_(open(path)) {}
    ~DlLibrary() {
        if (handle_) close(handle_);
    }
    DlLibrary(const DlLibrary &) = delete;
    DlLibrary &operator=(const DlLibrary &) = delete;

    bool loaded() const { return handle_ != nullptr; }

    // The address of an exported function or global, typed by the caller.
    template <class T>
    T *get(const char *name) const {
        void *p = handle_ ? symbol(handle_, name) : nullptr;
        EXPECT_NE(p, nullptr) << "missing export " << name;
        return reinterpret_cast<T *>(p);
    }

private:
#if defined(_WIN32)
    static void *open(const char *path) { return reinterpret_cast<void *>(LoadLibraryA(path)); }
    static void close(void *h) { FreeLibrary(static_cast<HMODULE>(h)); }
    static void *symbol(void *h, const char *name) {
        return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(h), name));
    }
#else
    static void *open(const char *path) { return dlopen(path, RTLD_NOW | RTLD_LOCAL); }
    static void close(void *h) { dlclose(h); }
    static void *symbol(void *h, const char *name) { return dlsym(h, name); }
#endif

    void *handle_;
};
