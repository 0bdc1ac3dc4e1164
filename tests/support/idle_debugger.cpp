// idle_debugger.cpp - do-nothing debugger hooks, for unit tests that link the
// runtime frame without the debugger.
#include "quendal.h"

void __init_debug(void) {}
void __publish_debug(void) {}
void __cleanup_debug(void) {}
