/*
 * quendal.h - the public interface of the Quendal soft-PLC run-time library.
 *
 * A host loads the library by path, may set PLC_ID and common_ticktime__,
 * calls startPLC, works through the functions below from threads of its own
 * and finally calls stopPLC.  Every exported function and global is declared
 * here, together with the type codes, the cell flag bits and the instance
 * records as plain C structs (natural alignment, record order), so that a
 * host in C, C++ or Python ctypes can mirror them.
 */
#ifndef QUENDAL_H
#define QUENDAL_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#  if defined(QUENDAL_BUILD)
#    define QUENDAL_API __declspec(dllexport)
#  elif defined(QUENDAL_STATIC)
#    define QUENDAL_API
#  else
#    define QUENDAL_API __declspec(dllimport)
#  endif
#  define QUENDAL_THREADCALL __stdcall
typedef unsigned long quendal_dword;
#else
#  define QUENDAL_API __attribute__((visibility("default")))
#  define QUENDAL_THREADCALL
typedef uint32_t quendal_dword;
#endif

/* ---- Elementary IEC types, as stored in a cell's value ------------------ */

typedef float    IEC_REAL;
typedef double   IEC_LREAL;
typedef int8_t   IEC_SINT;
typedef int16_t  IEC_INT;
typedef int32_t  IEC_DINT;
typedef int64_t  IEC_LINT;
typedef uint8_t  IEC_USINT;
typedef uint16_t IEC_UINT;
typedef uint32_t IEC_UDINT;
typedef uint64_t IEC_ULINT;
typedef uint8_t  IEC_BYTE;
typedef uint16_t IEC_WORD;
typedef uint32_t IEC_DWORD;
typedef uint64_t IEC_LWORD;
typedef uint8_t  IEC_BOOL;   /* FALSE 0, TRUE 1; any non-zero byte tests TRUE */

/* TIME value: seconds, then nanoseconds. DATE, TOD and DT share the form. */
typedef struct quendal_time {
    int32_t sec;
    int32_t nsec;
} quendal_time;
typedef quendal_time IEC_TIME;
typedef quendal_time IEC_DATE;
typedef quendal_time IEC_TOD;
typedef quendal_time IEC_DT;

#define IEC_STRING_LEN 126
/* STRING: a length byte (0 to 126), then 126 bytes of text; 127 bytes. */
typedef struct IEC_STRING {
    uint8_t len;
    uint8_t body[IEC_STRING_LEN];
} IEC_STRING;

/* ---- Value cells --------------------------------------------------------- */

/* Flag bits of a cell's flag byte. */
#define CELL_DEBUG  0x01u  /* watched: the value goes into debug snapshots */
#define CELL_FORCED 0x02u  /* forced: generated code skips assignments */
#define CELL_RETAIN 0x04u  /* saved to and restored from the retain file */
#define CELL_OUTPUT 0x08u  /* reported for output cells; never stored */

/* X-macro over the twenty elementary types, in type-code order. */
#define QUENDAL_ELEMENTARY_TYPES(X) \
    X(REAL) X(LREAL) X(SINT) X(INT) X(DINT) X(LINT) X(USINT) X(UINT) \
    X(UDINT) X(ULINT) X(TIME) X(BYTE) X(WORD) X(DWORD) X(LWORD) X(BOOL) \
    X(STRING) X(DATE) X(TOD) X(DT)

/*
 * For each type T three cell forms:
 *   cell_T  plain cell: the value, immediately followed by the flag byte;
 *   ref_T   reference cell: address of the variable, flag byte, forced value;
 *   out_T   output cell: as ref_T; the debugger also writes forced values
 *           through the pointer into the variable.
 */
#define QUENDAL_DECLARE_CELLS(T) \
    typedef struct cell_##T { IEC_##T value; uint8_t flags; } cell_##T; \
    typedef struct ref_##T { IEC_##T *value; uint8_t flags; IEC_##T forced; } ref_##T; \
    typedef struct out_##T { IEC_##T *value; uint8_t flags; IEC_##T forced; } out_##T;
QUENDAL_ELEMENTARY_TYPES(QUENDAL_DECLARE_CELLS)
#undef QUENDAL_DECLARE_CELLS

/* ---- Type codes of the debug variable table ------------------------------ */

#define QUENDAL_TYPE_CODE(T) TYPE_##T,
enum quendal_type_code {
    QUENDAL_ELEMENTARY_TYPES(QUENDAL_TYPE_CODE)   /* 0 .. 19 plain cells */
    TYPE_REF_BASE = 20,                           /* TYPE_<T>_REF = code + 20 */
    TYPE_OUT_BASE = 40,                           /* TYPE_<T>_OUT = code + 40 */
    TYPE_NONE = 60                                /* a row every walk skips */
};
#undef QUENDAL_TYPE_CODE
#define QUENDAL_TYPE_REF_CODE(T) TYPE_##T##_REF = TYPE_##T + 20,
#define QUENDAL_TYPE_OUT_CODE(T) TYPE_##T##_OUT = TYPE_##T + 40,
enum quendal_ref_type_code { QUENDAL_ELEMENTARY_TYPES(QUENDAL_TYPE_REF_CODE) };
enum quendal_out_type_code { QUENDAL_ELEMENTARY_TYPES(QUENDAL_TYPE_OUT_CODE) };
#undef QUENDAL_TYPE_REF_CODE
#undef QUENDAL_TYPE_OUT_CODE

/* One row of the debug variable table: the cell's address and its type code. */
typedef struct quendal_dbgrow {
    void *cell;
    uint32_t type;
} quendal_dbgrow;

#define QUENDAL_DEBUG_ROWS 69      /* rows 0 .. 68 */
#define QUENDAL_DEBUG_BUFFER 143   /* the largest snapshot of this table */

/* ---- Instance records ------------------------------------------------------ */

/* windows.h defines IN and OUT as empty macros; a host that includes it first
 * must still get the records' fields of those names. */
#if defined(_WIN32)
#  pragma push_macro("IN")
#  pragma push_macro("OUT")
#  undef IN
#  undef OUT
#endif

typedef struct TOF {
    cell_BOOL EN;
    cell_BOOL ENO;
    cell_BOOL IN;
    cell_TIME PT;
    cell_BOOL Q;
    cell_TIME ET;
    cell_SINT PHASE;      /* 0 idle, 1 timing, 2 elapsed */
    cell_BOOL LAST_IN;
    cell_TIME NOW;
    cell_TIME START;
} TOF;

typedef struct F_TRIG {
    cell_BOOL EN;
    cell_BOOL ENO;
    cell_BOOL CLK;
    cell_BOOL Q;
    cell_BOOL M;          /* declared RETAIN */
} F_TRIG;

/* Record order; the declaration order puts OUT last. */
typedef struct W_TO_B_ON {
    cell_BOOL EN;
    cell_BOOL ENO;
    cell_WORD IN;
    cell_BOOL OUT;
    cell_WORD LIMIT;
    cell_BOOL PICK;
    cell_BOOL LOW_VALUE;
    cell_BOOL HIGH_VALUE;
} W_TO_B_ON;

/* W_TO_B_OFF has the same record as W_TO_B_ON. */
typedef W_TO_B_ON W_TO_B_OFF;

typedef struct B_TO_W_ON {
    cell_BOOL EN;
    cell_BOOL ENO;
    cell_BOOL IN;
    cell_WORD OUT;
    cell_WORD PICK;
    cell_WORD LOW_VALUE;
    cell_WORD HIGH_VALUE;
} B_TO_W_ON;

typedef struct QUENDAL {
    cell_WORD OUT_1;
    cell_WORD OUT_2;
    cell_BOOL POWER_ON;
    cell_BOOL IDLE;
    cell_WORD IN_2;
    cell_WORD IN_1;
    W_TO_B_ON W_TO_B_ON0;
    TOF TOF0;
    F_TRIG F_TRIG0;
    B_TO_W_ON B_TO_W_ON0;
    TOF TOF1;
    F_TRIG F_TRIG1;
    B_TO_W_ON B_TO_W_ON1;
    W_TO_B_ON W_TO_B_ON1;
    cell_WORD TMP_OR;
    cell_WORD TMP_NOT;
    cell_BOOL TMP_WORD_TO_BOOL;
} QUENDAL;

typedef struct LOGGER {
    cell_BOOL EN;
    cell_BOOL ENO;
    cell_BOOL TRIGGER;
    cell_STRING TEXT;
    cell_DINT LOG_LEVEL;
    cell_BOOL LAST_TRIGGER;
} LOGGER;

/* Request states of a Python block (REQ_STATE). */
#define REQ_IDLE    0
#define REQ_QUEUED  1
#define REQ_TAKEN   2
#define REQ_REPLIED 3

typedef struct PYTHON_EVAL {
    cell_BOOL EN;
    cell_BOOL ENO;
    cell_BOOL REQUEST;
    cell_STRING EXPR;
    cell_BOOL READY;
    cell_STRING ANSWER;
    cell_DWORD REQ_STATE;
    cell_STRING EXCHANGE;
    cell_STRING STAGED;
    cell_BOOL REQUEST_PREV;
    cell_BOOL PENDING;
} PYTHON_EVAL;

/* PYTHON_POLL has the same record as PYTHON_EVAL. */
typedef PYTHON_EVAL PYTHON_POLL;

typedef struct PYTHON_GEAR {
    cell_BOOL EN;
    cell_BOOL ENO;
    cell_UINT CYCLES;
    cell_BOOL REQUEST;
    cell_STRING EXPR;
    cell_BOOL READY;
    cell_STRING ANSWER;
    PYTHON_EVAL EVALUATOR;
    cell_UINT CYCLE_COUNT;
    cell_UINT TMP_ADD;
    cell_BOOL TMP_EQ;
    cell_UINT TMP_SEL;
    cell_BOOL TMP_AND;
} PYTHON_GEAR;

#if defined(_WIN32)
#  pragma pop_macro("IN")
#  pragma pop_macro("OUT")
#endif

/* ---- Platform records -------------------------------------------------------- */

/* Opaque handle of a semaphore, the cycle timer or the cycle thread. */
typedef void *quendal_handle;

/* The platform's critical section; its contents belong to the platform. */
typedef struct quendal_lock {
#if defined(_WIN32)
    void *debug_info;
    long lock_count;
    long recursion_count;
    void *owning_thread;
    void *lock_semaphore;
    uintptr_t spin_count;
#else
    union { unsigned char bytes[64]; long long align_; void *ptr_; } opaque;
#endif
} quendal_lock;

/* A time-of-day reading: whole seconds since 1970 UTC and milliseconds. */
typedef struct quendal_timeb {
    int32_t time;
    uint16_t millitm;
    int16_t timezone;
    int16_t dstflag;
} quendal_timeb;

/* The retain store's description of this program's retain file. */
typedef struct RetainInfo {
    uint32_t retained_bytes;
    uint32_t hash_length;
    uint8_t *hash_bytes;
    uint32_t data_offset;
    uint32_t header_checksum;
} RetainInfo;

/* ---- Runtime lifecycle and cycle ------------------------------------------- */

QUENDAL_API extern char *PLC_ID;
QUENDAL_API extern uint64_t common_ticktime__;
QUENDAL_API extern uint32_t greatest_tick_count__;
QUENDAL_API extern uint32_t __tick;
QUENDAL_API extern quendal_time __CURRENT_TIME;
QUENDAL_API extern int32_t PLC_shutdown;
QUENDAL_API extern quendal_handle PLC_timer;
QUENDAL_API extern quendal_handle PLC_thread;
QUENDAL_API extern quendal_timeb timetmp;
QUENDAL_API extern quendal_lock Atomic64CS;
QUENDAL_API extern quendal_handle debug_sem;
QUENDAL_API extern quendal_handle debug_wait_sem;
QUENDAL_API extern quendal_handle python_sem;
QUENDAL_API extern quendal_handle python_wait_sem;

QUENDAL_API int32_t startPLC(int32_t argc, char **argv);
QUENDAL_API int32_t stopPLC(void);
QUENDAL_API int32_t __init(int32_t argc, char **argv);
QUENDAL_API void __run(void);
QUENDAL_API void __cleanup(void);
QUENDAL_API quendal_dword QUENDAL_THREADCALL PlcLoop(void *unused);
QUENDAL_API void PLC_timer_notify(void);
QUENDAL_API void PLC_SetTimer(uint64_t next, uint64_t period);
QUENDAL_API void PLC_GetTime(quendal_time *out);
QUENDAL_API int32_t ForceSaveRetainReq(void);
QUENDAL_API int32_t AtomicCompareExchange(int32_t *target, int32_t compared, int32_t exchange);
QUENDAL_API int64_t AtomicCompareExchange64(int64_t *target, int64_t compared, int64_t exchange);

/* ---- Host hand-off locks ------------------------------------------------------ */

QUENDAL_API extern uint8_t __DEBUG;

QUENDAL_API int32_t TryEnterDebugSection(void);
QUENDAL_API int32_t LeaveDebugSection(void);
QUENDAL_API int32_t suspendDebug(int32_t disable);
QUENDAL_API int32_t resumeDebug(void);
QUENDAL_API int32_t InitiateDebugTransfer(void);
QUENDAL_API int32_t WaitDebugData(uint32_t *tick);
QUENDAL_API int32_t TryLockPython(void);
QUENDAL_API int32_t LockPython(void);
QUENDAL_API int32_t UnLockPython(void);
QUENDAL_API int32_t WaitPythonCommands(void);
QUENDAL_API int32_t UnBlockPythonCommands(void);

/* ---- Cycle alignment ---------------------------------------------------------- */

QUENDAL_API void align_tick(int32_t lead_percent);

/* ---- Retain store ------------------------------------------------------------- */

QUENDAL_API extern RetainInfo retain_info;
QUENDAL_API extern FILE *retain_buffer;
QUENDAL_API extern uint32_t retain_crc;
QUENDAL_API extern const char rb_file[];
QUENDAL_API extern const char rb_file_bckp[];

QUENDAL_API uint32_t GenerateCRC32Sum(const void *data, uint32_t length, uint32_t initial);
QUENDAL_API void InitRetain(void);
QUENDAL_API int CheckRetainBuffer(void);
QUENDAL_API int CheckRetainFile(const char *path);
QUENDAL_API int CheckFileCRC(FILE *stream);
QUENDAL_API int CheckFilehash(void);
QUENDAL_API int Remind(uint32_t offset, uint32_t count, void *data);
QUENDAL_API int RetainSaveNeeded(void);
QUENDAL_API void InValidateRetainBuffer(void);
QUENDAL_API void Retain(uint32_t offset, uint32_t count, void *data);
QUENDAL_API void ValidateRetainBuffer(void);
QUENDAL_API void CleanupRetain(void);

/* ---- Log rings ---------------------------------------------------------------- */

QUENDAL_API int LogMessage(uint8_t level, const char *text, uint32_t size);
QUENDAL_API uint32_t GetLogCount(uint8_t level);
QUENDAL_API uint32_t GetLogMessage(uint8_t level, uint32_t index, char *dest, uint32_t dest_size,
                                   uint32_t *tick_out, int32_t *sec_out, int32_t *nsec_out);
QUENDAL_API void ResetLogCount(void);
QUENDAL_API void LOGGER_init__(LOGGER *data__, IEC_BOOL retain);
QUENDAL_API void LOGGER_body__(LOGGER *data__);

/* ---- Debug variable table ----------------------------------------------------- */

typedef void (*quendal_row_fn)(const quendal_dbgrow *row);

QUENDAL_API extern uint32_t retain_size;
QUENDAL_API void *UnpackVar(const quendal_dbgrow *row, void **real_value, uint8_t *flags);
QUENDAL_API void __for_each_variable_do(quendal_row_fn fn);
QUENDAL_API uint32_t GetRetainSize(void);
QUENDAL_API void GetRetainSizeIterator(const quendal_dbgrow *row);

/* ---- Debugger ----------------------------------------------------------------- */

QUENDAL_API extern uint8_t debug_buffer[QUENDAL_DEBUG_BUFFER];

QUENDAL_API void __init_debug(void);
QUENDAL_API void __publish_debug(void);
QUENDAL_API void __cleanup_debug(void);
QUENDAL_API void __retrieve_debug(void);
QUENDAL_API void RegisterDebugVariable(uint32_t idx, void *force);
QUENDAL_API void ResetDebugVariables(void);
QUENDAL_API int32_t GetDebugData(uint32_t *tick, uint32_t *size, void **buffer);
QUENDAL_API int32_t FreeDebugData(void);
QUENDAL_API void RemindIterator(const quendal_dbgrow *row);
QUENDAL_API void DebugIterator(const quendal_dbgrow *row);
QUENDAL_API void RetainIterator(const quendal_dbgrow *row);
QUENDAL_API void ResetDebugVariablesIterator(const quendal_dbgrow *row);

/* ---- Python bridge and blocks ------------------------------------------------- */

QUENDAL_API int32_t __init_py_ext(int32_t argc, char **argv);
QUENDAL_API void __retrieve_py_ext(void);
QUENDAL_API void __publish_py_ext(void);
QUENDAL_API void __cleanup_py_ext(void);
QUENDAL_API void __PythonEvalFB(int poll, PYTHON_EVAL *data__);
QUENDAL_API char *PythonIterator(char *result, void **id);

QUENDAL_API void PYTHON_EVAL_init__(PYTHON_EVAL *data__, IEC_BOOL retain);
QUENDAL_API void PYTHON_EVAL_body__(PYTHON_EVAL *data__);
QUENDAL_API void PYTHON_POLL_init__(PYTHON_POLL *data__, IEC_BOOL retain);
QUENDAL_API void PYTHON_POLL_body__(PYTHON_POLL *data__);
QUENDAL_API void PYTHON_GEAR_init__(PYTHON_GEAR *data__, IEC_BOOL retain);
QUENDAL_API void PYTHON_GEAR_body__(PYTHON_GEAR *data__);

/* ---- Application ---------------------------------------------------------------- */

QUENDAL_API extern QUENDAL RES0__INSTANCE0;
QUENDAL_API extern IEC_BOOL TASK0;

QUENDAL_API void config_init__(void);
QUENDAL_API void config_run__(uint32_t tick);
QUENDAL_API void RES0_init__(void);
QUENDAL_API void RES0_run__(uint32_t tick);
QUENDAL_API void QUENDAL_init__(QUENDAL *data__, IEC_BOOL retain);
QUENDAL_API void QUENDAL_body__(QUENDAL *data__);
QUENDAL_API void W_TO_B_ON_init__(W_TO_B_ON *data__, IEC_BOOL retain);
QUENDAL_API void W_TO_B_ON_body__(W_TO_B_ON *data__);
QUENDAL_API void W_TO_B_OFF_init__(W_TO_B_OFF *data__, IEC_BOOL retain);
QUENDAL_API void W_TO_B_OFF_body__(W_TO_B_OFF *data__);
QUENDAL_API void B_TO_W_ON_init__(B_TO_W_ON *data__, IEC_BOOL retain);
QUENDAL_API void B_TO_W_ON_body__(B_TO_W_ON *data__);

#ifdef __cplusplus
}
#endif

#endif /* QUENDAL_H */
