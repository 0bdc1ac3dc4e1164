// bench_library.h - the built library loaded as a host loads it, and a
// working directory of the program's own for its retain files.
#pragma once

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

// The library's exports by name; a missing one ends the program.
class Library {
public:
    Library() : handle_(dlopen(QUENDAL_LIBRARY, RTLD_NOW | RTLD_LOCAL)) {
        if (!handle_) {
            fprintf(stderr, "cannot load %s: %s\n", QUENDAL_LIBRARY, dlerror());
            exit(1);
        }
    }
    ~Library() { dlclose(handle_); }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    template <class T>
    T *get(const char *name) const {
        void *p = dlsym(handle_, name);
        if (!p) {
            fprintf(stderr, "missing export %s\n", name);
            exit(1);
        }
        return reinterpret_cast<T *>(p);
    }

private:
    void *handle_;
};

// The library writes its retain files into the current directory.
inline void enter_scratch_dir(const char *tag) {
    std::string pattern = std::string("/tmp/quendal-") + tag + "-XXXXXX";
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (!mkdtemp(dir.data()) || chdir(dir.data()) != 0) {
        perror("scratch directory");
        exit(1);
    }
}

