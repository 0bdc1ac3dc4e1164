// py_ext.cpp - the Python evaluation bridge.
// (The hooks do nothing until the bridge lands.)
#include "quendal.h"

int32_t __init_py_ext(int32_t, char **) { return 0; }
void __retrieve_py_ext(void) {}
void __publish_py_ext(void) {}
void __cleanup_py_ext(void) {}
