// Res0_blocks.cpp - the application's signal conversion blocks: WORD to BOOL
// above or below a threshold, and BOOL to an all-ones or all-zeros WORD.
//
// Each block picks its result from LOW_VALUE or HIGH_VALUE through PICK, so
// that the debugger can force any stage.  The init routines follow the
// declaration order, which puts OUT last, not the record order.
#include "ieclib/iec_cell.h"

void W_TO_B_ON_init__(W_TO_B_ON *data__, IEC_BOOL retain) {
    INIT(data__->EN, IEC_TRUE, retain);
    INIT(data__->ENO, IEC_TRUE, retain);
    INIT(data__->IN, 0, retain);
    INIT(data__->LIMIT, 32753, retain);
    INIT(data__->PICK, IEC_FALSE, retain);
    INIT(data__->LOW_VALUE, IEC_FALSE, retain);
    INIT(data__->HIGH_VALUE, IEC_TRUE, retain);
    INIT(data__->OUT, IEC_FALSE, retain);
}

void W_TO_B_ON_body__(W_TO_B_ON *data__) {
    EN_ENO(data__);

    if (GET(data__->IN) > GET(data__->LIMIT)) {
        SET(data__->PICK, GET(data__->HIGH_VALUE));
    } else {
        SET(data__->PICK, GET(data__->LOW_VALUE));
    }
    SET(data__->OUT, GET(data__->PICK));
}

// W_TO_B_OFF has W_TO_B_ON's record and initial values.
void W_TO_B_OFF_init__(W_TO_B_OFF *data__, IEC_BOOL retain) { W_TO_B_ON_init__(data__, retain); }

void W_TO_B_OFF_body__(W_TO_B_OFF *data__) {
    EN_ENO(data__);

    if (GET(data__->IN) < GET(data__->LIMIT)) {
        SET(data__->PICK, GET(data__->HIGH_VALUE));
    } else {
        SET(data__->PICK, GET(data__->LOW_VALUE));
    }
    SET(data__->OUT, GET(data__->PICK));
}

void B_TO_W_ON_init__(B_TO_W_ON *data__, IEC_BOOL retain) {
    INIT(data__->EN, IEC_TRUE, retain);
    INIT(data__->ENO, IEC_TRUE, retain);
    INIT(data__->IN, IEC_FALSE, retain);
    INIT(data__->PICK, 0, retain);
    INIT(data__->LOW_VALUE, 0, retain);
    INIT(data__->HIGH_VALUE, 0xFFFF, retain);
    INIT(data__->OUT, 0, retain);
}

void B_TO_W_ON_body__(B_TO_W_ON *data__) {
    EN_ENO(data__);

    if (IS_TRUE(data__->IN)) {
        SET(data__->PICK, GET(data__->HIGH_VALUE));
    } else {
        SET(data__->PICK, GET(data__->LOW_VALUE));
    }
    SET(data__->OUT, GET(data__->PICK));
}
