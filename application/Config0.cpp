// Config0.cpp - the configuration: the runtime's only way into the application.
// (The hooks do nothing until the application lands.)
#include "quendal.h"

void config_init__(void) {}
void config_run__(uint32_t) {}
