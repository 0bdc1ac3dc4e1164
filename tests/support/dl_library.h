// dl_library.h - the built library loaded with dlopen, as a host loads it.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

class DlLibrary {
public:
    explicit DlLibrary(const char *path = QUENDAL_LIBRARY)
        : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {}
    ~DlLibrary() {
        if (handle_) dlclose(handle_);
    }
    DlLibrary(const DlLibrary &) = delete;
    DlLibrary &operator=(const DlLibrary &) = delete;

    bool loaded() const { return handle_ != nullptr; }

    // The address of an exported function or global, typed by the caller.
    template <class T>
    T *get(const char *name) const {
        void *p = handle_ ? dlsym(handle_, name) : nullptr;
        EXPECT_NE(p, nullptr) << "missing export " << name;
        return reinterpret_cast<T *>(p);
    }

private:
    void *handle_;
};
