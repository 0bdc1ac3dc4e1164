// Res0.cpp - the resource RES0: its task TASK0, due in every cycle, and the
// one instance of the control program QUENDAL, which turns the fall of each
// input word below the threshold into a 2 s pulse of 16#FFFF on its output.
#include "ieclib/iec_cell.h"
#include "ieclib/iec_std.h"
#include "runtime/shared.h"

QUENDAL RES0__INSTANCE0;
IEC_BOOL TASK0;

void QUENDAL_init__(QUENDAL *data__, IEC_BOOL retain) {
    INIT(data__->OUT_1, 0, retain);
    INIT(data__->OUT_2, 0, retain);
    INIT(data__->POWER_ON, IEC_TRUE, retain);
    INIT(data__->IDLE, IEC_TRUE, retain);
    INIT(data__->IN_2, 0, retain);
    INIT(data__->IN_1, 0, retain);
    W_TO_B_ON_init__(&data__->W_TO_B_ON0, retain);
    TOF_init__(&data__->TOF0, retain);
    F_TRIG_init__(&data__->F_TRIG0, retain);
    B_TO_W_ON_init__(&data__->B_TO_W_ON0, retain);
    TOF_init__(&data__->TOF1, retain);
    F_TRIG_init__(&data__->F_TRIG1, retain);
    B_TO_W_ON_init__(&data__->B_TO_W_ON1, retain);
    W_TO_B_ON_init__(&data__->W_TO_B_ON1, retain);
    INIT(data__->TMP_OR, 0, retain);
    INIT(data__->TMP_NOT, 0, retain);
    INIT(data__->TMP_WORD_TO_BOOL, IEC_FALSE, retain);
}

void QUENDAL_body__(QUENDAL *data__) {
    SET(data__->POWER_ON, IEC_TRUE);

    // IDLE from the outputs as the previous cycle left them.
    SET(data__->TMP_OR,
        OR__WORD__WORD(IEC_TRUE, nullptr, 2, GET(data__->OUT_1), GET(data__->OUT_2)));
    SET(data__->TMP_NOT, IEC_WORD(~GET(data__->TMP_OR)));
    SET(data__->TMP_WORD_TO_BOOL, IEC_BOOL(GET(data__->TMP_NOT) != 0));
    SET(data__->IDLE, GET(data__->TMP_WORD_TO_BOOL));

    // Channel 2.
    SET(data__->W_TO_B_ON1.IN, GET(data__->IN_2));
    W_TO_B_ON_body__(&data__->W_TO_B_ON1);
    SET(data__->F_TRIG1.CLK, GET(data__->W_TO_B_ON1.OUT));
    F_TRIG_body__(&data__->F_TRIG1);
    SET(data__->TOF1.IN, GET(data__->F_TRIG1.Q));
    SET(data__->TOF1.PT, (IEC_TIME{2, 0}));
    TOF_body__(&data__->TOF1);
    SET(data__->B_TO_W_ON1.IN, GET(data__->TOF1.Q));
    B_TO_W_ON_body__(&data__->B_TO_W_ON1);
    SET(data__->OUT_2, GET(data__->B_TO_W_ON1.OUT));

    // Channel 1.
    SET(data__->W_TO_B_ON0.IN, GET(data__->IN_1));
    W_TO_B_ON_body__(&data__->W_TO_B_ON0);
    SET(data__->F_TRIG0.CLK, GET(data__->W_TO_B_ON0.OUT));
    F_TRIG_body__(&data__->F_TRIG0);
    SET(data__->TOF0.IN, GET(data__->F_TRIG0.Q));
    SET(data__->TOF0.PT, (IEC_TIME{2, 0}));
    TOF_body__(&data__->TOF0);
    SET(data__->B_TO_W_ON0.IN, GET(data__->TOF0.Q));
    B_TO_W_ON_body__(&data__->B_TO_W_ON0);
    SET(data__->OUT_1, GET(data__->B_TO_W_ON0.OUT));
}

void RES0_init__(void) {
    shared_store(TASK0, IEC_BOOL(IEC_FALSE));
    QUENDAL_init__(&RES0__INSTANCE0, IEC_FALSE);
}

void RES0_run__(uint32_t) {
    // The task is due in every cycle, whatever the counter says.
    shared_store(TASK0, IEC_BOOL(IEC_TRUE));
    QUENDAL_body__(&RES0__INSTANCE0);
}
