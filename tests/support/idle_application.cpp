// idle_application.cpp - do-nothing application hooks, for unit tests that
// link the runtime frame without the application.
#include "quendal.h"

void config_init__(void) {}
void config_run__(uint32_t) {}
