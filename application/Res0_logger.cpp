// Res0_logger.cpp - the LOGGER block: IEC code's way into the log rings.
//
// Each rising edge of TRIGGER appends TEXT to the ring of LOG_LEVEL (its low
// eight bits); a level without a ring takes nothing.
#include "ieclib/iec_cell.h"
#include "quendal.h"

void LOGGER_init__(LOGGER *data__, IEC_BOOL retain) {
    INIT(data__->EN, IEC_TRUE, retain);
    INIT(data__->ENO, IEC_TRUE, retain);
    INIT(data__->TRIGGER, IEC_FALSE, retain);
    INIT(data__->TEXT, STRING_EMPTY, retain);
    INIT(data__->LOG_LEVEL, 2, retain);
    INIT(data__->LAST_TRIGGER, IEC_FALSE, retain);
}

void LOGGER_body__(LOGGER *data__) {
    EN_ENO(data__);
    if (IS_TRUE(data__->TRIGGER) && !IS_TRUE(data__->LAST_TRIGGER)) {
        // The length byte reads as a signed number: a length of 128 or more
        // becomes a size no message may have, and is refused.  A length of
        // 127 would reach one byte past the body, so it logs the body alone.
        IEC_STRING text = GET(data__->TEXT);
        uint32_t size = uint32_t(int32_t(int8_t(text.len)));
        if (size == IEC_STRING_LEN + 1) size = IEC_STRING_LEN;
        LogMessage(uint8_t(GET(data__->LOG_LEVEL)), reinterpret_cast<const char *>(text.body), size);
    }
    SET(data__->LAST_TRIGGER, GET(data__->TRIGGER));
}
