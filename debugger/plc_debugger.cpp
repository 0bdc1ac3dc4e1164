// plc_debugger.cpp - debug snapshots, forcing and the retain traversal.
//
// Once per cycle, after the program has run, one walk over the table copies
// the watched values into debug_buffer (when debugging is on and the host has
// given the previous snapshot back), rewrites forced output variables and
// hands every retained variable to the retain store.  At start a walk reads
// the retained variables back.  The host marks rows from threads of its own
// and collects snapshots with GetDebugData / FreeDebugData; the buffer has
// one owner at a time, passed by a compare-exchange on buffer_state.
#include <string.h>

#include "debugger/debug_table.h"
#include "quendal.h"
#include "runtime/shared.h"

uint8_t debug_buffer[QUENDAL_DEBUG_BUFFER];

namespace {

constexpr int32_t BUF_AVAILABLE = 0;   // the cycle may fill the buffer
constexpr int32_t BUF_HANDED_OUT = 1;  // it holds a snapshot the host owns

uint8_t *const buffer_start = debug_buffer;
uint8_t *const buffer_end = debug_buffer + sizeof debug_buffer;
// Next free byte of the snapshot; host threads read it as the snapshot's end.
uint8_t *buffer_cursor = debug_buffer;
int32_t buffer_state = BUF_AVAILABLE;
uint32_t retain_offset = 0;  // running offset into the retained data

const char kRetainInvalid[] = "RETAIN memory invalid - defaults used";
static_assert(sizeof kRetainInvalid == 38, "the message is logged with its zero byte");

// The bytes one row adds to a snapshot: the type's size, or for a STRING its
// length byte and the characters it counts.  A length byte above 126 is no
// valid STRING; it is taken as 126 so that the entry stays within the value.
uint32_t snapshot_entry_size(uint32_t type, const debug_value &value) {
    if (!debug_type_is_string(type)) return debug_type_size(type);
    uint32_t len = value.bytes[0];
    return (len > IEC_STRING_LEN ? IEC_STRING_LEN : len) + 1;
}

// The retain store reads a copy, so that a host forcing the variable at the
// same time does not race with the save.
// A row without a variable (a reference row handed in from outside the
// table, with a null address) saves zeros, so later rows keep their offsets.
void retain_row(const quendal_dbgrow *row, void *real) {
    uint32_t size = debug_type_size(row->type);
    debug_value copy = {};
    if (real) debug_value_load(row->type, real, &copy);
    Retain(retain_offset, size, copy.bytes);
    retain_offset += size;
}

// A forced output keeps its variable at the forced value.
void reassert_forced_output(const quendal_dbgrow *row, void *real, const void *forced) {
    if (real) debug_value_store(row->type, real, forced);
}

void publish(void) {
    if (AtomicCompareExchange(&buffer_state, BUF_AVAILABLE, BUF_HANDED_OUT) == BUF_AVAILABLE) {
        shared_store(buffer_cursor, buffer_start);
        __for_each_variable_do(DebugIterator);
        InitiateDebugTransfer();
    } else {
        __for_each_variable_do(RetainIterator);  // the host still holds the last one
    }
}

}  // namespace

void RemindIterator(const quendal_dbgrow *row) {
    void *real = nullptr;
    uint8_t flags;
    UnpackVar(row, &real, &flags);
    if (!(flags & CELL_RETAIN)) return;
    uint32_t size = debug_type_size(row->type);
    debug_value restored;
    if (Remind(retain_offset, size, restored.bytes) && real)
        debug_value_store(row->type, real, restored.bytes);
    retain_offset += size;
}

void DebugIterator(const quendal_dbgrow *row) {
    void *real = nullptr;
    uint8_t flags;
    void *value = UnpackVar(row, &real, &flags);
    if (flags & CELL_DEBUG) {
        uint32_t type = row->type;
        bool forced_output = (flags & (CELL_FORCED | CELL_OUTPUT)) == (CELL_FORCED | CELL_OUTPUT) && real != value;
        // Within the table's walk every entry fits; a row handed in from
        // outside that walk never writes past the buffer.
        uint8_t *cursor = shared_load(buffer_cursor);
        uint32_t room = uint32_t(buffer_end - cursor);
        debug_value staged;
        const uint8_t *shown;
        if (!debug_type_is_string(type)) {
            // The value goes straight from its cell into the snapshot, one
            // load of its width; a row without a variable shows as zero.
            uint32_t size = debug_type_size(type);
            uint8_t *entry = size <= room ? cursor : staged.bytes;
            if (value)
                debug_value_load(type, value, entry);
            else
                memset(entry, 0, size);
            if (entry == cursor) shared_store(buffer_cursor, cursor + size);
            shown = entry;
        } else {
            // A STRING is staged first: its length byte decides the entry.
            if (value)
                debug_value_load(type, value, &staged);
            else
                memset(&staged, 0, sizeof staged);
            uint32_t size = snapshot_entry_size(type, staged);
            if (size <= room) {
                memcpy(cursor, staged.bytes, size);
                // A cut STRING entry says how long it is, so the host can
                // still take the snapshot apart.
                cursor[0] = uint8_t(size - 1);
                shared_store(buffer_cursor, cursor + size);
            }
            shown = staged.bytes;
        }
        if (forced_output) reassert_forced_output(row, real, shown);
    }
    if (flags & CELL_RETAIN) retain_row(row, real);
}

void RetainIterator(const quendal_dbgrow *row) {
    void *real = nullptr;
    uint8_t flags;
    void *value = UnpackVar(row, &real, &flags);
    constexpr uint8_t forced_output = CELL_DEBUG | CELL_FORCED | CELL_OUTPUT;
    if ((flags & forced_output) == forced_output && real && real != value) {
        debug_value forced;
        debug_value_load(row->type, value, &forced);
        reassert_forced_output(row, real, forced.bytes);
    }
    if (flags & CELL_RETAIN) retain_row(row, real);
}

void ResetDebugVariablesIterator(const quendal_dbgrow *row) {
    uint8_t *flag_byte = debug_row_flag_byte(row);
    if (flag_byte) shared_store(*flag_byte, uint8_t(shared_load(*flag_byte) & ~(CELL_DEBUG | CELL_FORCED)));
}

void __init_debug(void) {
    shared_store(buffer_cursor, buffer_start);
    shared_store(buffer_state, BUF_AVAILABLE);
    retain_offset = 0;
    InitRetain();
    if (CheckRetainBuffer()) {
        __for_each_variable_do(RemindIterator);
    } else {
        LogMessage(1, kRetainInvalid, sizeof kRetainInvalid);
    }
    retain_offset = 0;
}

void __publish_debug(void) {
    retain_offset = 0;
    InValidateRetainBuffer();
    if (TryEnterDebugSection()) {
        publish();
        LeaveDebugSection();
    } else {
        __for_each_variable_do(RetainIterator);
    }
    ValidateRetainBuffer();
}

void __cleanup_debug(void) {
    shared_store(buffer_cursor, buffer_start);
    InitiateDebugTransfer();  // a host waiting in GetDebugData gets an empty snapshot
    CleanupRetain();
}

void __retrieve_debug(void) {}

void RegisterDebugVariable(uint32_t idx, void *force) {
    const quendal_dbgrow *row = debug_row(idx);
    if (!row || row->type >= TYPE_NONE) return;
    uint8_t *flag_byte = debug_row_flag_byte(row);
    uint8_t bits = force ? CELL_DEBUG | CELL_FORCED : CELL_DEBUG;
    // The forced mark goes in before the value, so that the program does not
    // overwrite a forced value between the two stores.
    shared_store(*flag_byte, uint8_t(shared_load(*flag_byte) | bits));
    if (!force) return;
    void *forced = debug_row_forced_value(row);
    if (!forced) {
        debug_value_store(row->type, row->cell, force);  // a plain cell holds its forced value itself
        return;
    }
    debug_value_store(row->type, forced, force);
    void *variable = *static_cast<void **>(row->cell);
    if (row->type >= TYPE_OUT_BASE && variable) debug_value_store(row->type, variable, force);
}

void ResetDebugVariables(void) { __for_each_variable_do(ResetDebugVariablesIterator); }

int32_t GetDebugData(uint32_t *tick, uint32_t *size, void **buffer) {
    // A host that gives nowhere to put the answer gets a failure at once: no
    // wait, no announcement taken, nothing written.
    if (!tick || !size || !buffer) return 1;
    if (WaitDebugData(tick) != 0) return 1;
    *size = uint32_t(shared_load(buffer_cursor) - buffer_start);
    *buffer = buffer_start;
    return 0;
}

int32_t FreeDebugData(void) {
    return AtomicCompareExchange(&buffer_state, BUF_HANDED_OUT, BUF_AVAILABLE);
}
