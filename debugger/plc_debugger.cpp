// plc_debugger.cpp - debug publishing, forcing and the retain traversal.
// (The hooks do nothing until the debugger lands.)
#include "quendal.h"

void __init_debug(void) {}
void __publish_debug(void) {}
void __cleanup_debug(void) {}
void __retrieve_debug(void) {}
