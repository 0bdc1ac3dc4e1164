// Config0.cpp - the configuration: the runtime's only way into the
// application, forwarded to the one resource RES0.
#include "quendal.h"

void config_init__(void) { RES0_init__(); }

void config_run__(uint32_t tick) { RES0_run__(tick); }
