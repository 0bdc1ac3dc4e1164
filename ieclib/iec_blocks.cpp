// iec_blocks.cpp - the standard blocks the program uses: the off-delay timer
// TOF, driven by the cycle's time stamp, and the falling-edge detector F_TRIG.
#include "ieclib/iec_cell.h"
#include "ieclib/iec_std.h"

// Holds TOF's Q TRUE until PT has passed after IN falls, and pulses F_TRIG's Q on a falling CLK.
// Both compare the input with state stored by the previous call, so every instance needs its own
// record, initialised first. A call with EN FALSE leaves that state untouched.
void TOF_init__(TOF *data__, IEC_BOOL retain) {
    INIT(data__->EN, IEC_TRUE, retain);
    INIT(data__->ENO, IEC_TRUE, retain);
    INIT(data__->IN, IEC_FALSE, retain);
    INIT(data__->PT, TIME_ZERO, retain);
    INIT(data__->Q, IEC_FALSE, retain);
    INIT(data__->ET, TIME_ZERO, retain);
    INIT(data__->PHASE, 0, retain);
    INIT(data__->LAST_IN, IEC_FALSE, retain);
    INIT(data__->NOW, TIME_ZERO, retain);
    INIT(data__->START, TIME_ZERO, retain);
}

void TOF_body__(TOF *data__) {
    EN_ENO(data__);

    SET(data__->NOW, __CURRENT_TIME);
    if (GET(data__->PHASE) == 0 && IS_TRUE(data__->LAST_IN) && !IS_TRUE(data__->IN)) {
        // IN has just fallen: the delay starts now.
        SET(data__->PHASE, 1);
        // The PT test first runs on the next call, so even a zero PT keeps Q TRUE for this one.
        SET(data__->START, GET(data__->NOW));
    } else if (IS_TRUE(data__->IN)) {
        SET(data__->ET, TIME_ZERO);
        SET(data__->PHASE, 0);
    } else if (GET(data__->PHASE) == 1) {
        // The bound is inclusive: START 10.8 s plus PT 0.5 s carries to 11.3 s, and NOW at 11.3 s
        // ends the delay.
        if (LE_TIME(IEC_TRUE, nullptr, 2, time_add(GET(data__->START), GET(data__->PT)),
                    GET(data__->NOW))) {
            SET(data__->PHASE, 2);
            SET(data__->ET, GET(data__->PT));
        } else {
            SET(data__->ET, time_sub(GET(data__->NOW), GET(data__->START)));
        }
    }
    SET(data__->Q, IS_TRUE(data__->IN) ? IEC_TRUE : IEC_BOOL(GET(data__->PHASE) == 1));
    // Stored last, because the edge test above needs the previous call's input.
    SET(data__->LAST_IN, GET(data__->IN));
}

void F_TRIG_init__(F_TRIG *data__, IEC_BOOL retain) {
    INIT(data__->EN, IEC_TRUE, retain);
    INIT(data__->ENO, IEC_TRUE, retain);
    INIT(data__->CLK, IEC_FALSE, retain);
    INIT(data__->Q, IEC_FALSE, retain);
    INIT_RETAINED(data__->M, IEC_FALSE);
}

void F_TRIG_body__(F_TRIG *data__) {
    EN_ENO(data__);

    // M is the inverse of the previous CLK, so Q must be computed before M is updated.
    SET(data__->Q, IEC_BOOL(!IS_TRUE(data__->CLK) && !IS_TRUE(data__->M)));
    SET(data__->M, IEC_BOOL(!IS_TRUE(data__->CLK)));
}
