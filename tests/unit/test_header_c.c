/* test_header_c.c - the public header as a C host sees it: it compiles as
 * C11 with every warning, and its records have the layout hosts mirror. */
#include <stddef.h>

#include "quendal.h"

_Static_assert(sizeof(IEC_STRING) == 127, "STRING is a length byte and 126 characters");
_Static_assert(offsetof(cell_BOOL, flags) == 1, "the flag byte follows the value");
_Static_assert(offsetof(cell_WORD, flags) == 2, "the flag byte follows the value");
_Static_assert(offsetof(cell_TIME, flags) == 8, "the flag byte follows the value");
_Static_assert(offsetof(cell_STRING, flags) == 127, "the flag byte follows the value");
_Static_assert(offsetof(QUENDAL, OUT_1) == 0, "record order");
_Static_assert(offsetof(QUENDAL, IN_1) < offsetof(QUENDAL, W_TO_B_ON0), "record order");
_Static_assert(offsetof(W_TO_B_ON, OUT) < offsetof(W_TO_B_ON, LIMIT), "record order, not declaration order");
_Static_assert(sizeof(quendal_timeb) == 12, "the time-of-day record");
_Static_assert(TYPE_DT == 19 && TYPE_BOOL_REF == 35 && TYPE_STRING_OUT == 56 && TYPE_NONE == 60,
               "type codes");

int main(void) {
    /* Called from C through the header, before any start. */
    if (GenerateCRC32Sum("123456789", 9, 0) != 0xCBF43926u) return 1;
    if (GetLogCount(4) != 0) return 2;
    if (common_ticktime__ != 20000000u || __tick != 0) return 3;
    return 0;
}
