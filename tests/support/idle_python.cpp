// idle_python.cpp - do-nothing Python bridge hooks, for unit tests that link
// the runtime frame without the bridge.
#include "quendal.h"

int32_t __init_py_ext(int32_t, char **) { return 0; }
void __retrieve_py_ext(void) {}
void __publish_py_ext(void) {}
void __cleanup_py_ext(void) {}
