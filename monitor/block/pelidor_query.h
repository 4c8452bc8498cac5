/* The one interface between the PELIDOR block module and the programs that drive it (the
 * pelidor console program, test harnesses, language bindings). Plain C: fixed-width integers,
 * records of values and NUL-terminated texts, no type of the monitor crosses it.
 *
 * The module exports one entry beside mexFunction, pelidor_block_query, which returns a table
 * of functions. A front end loads the module through the simulation host, which hands out the
 * entry (host::Model::symbol), checks `version` and `size`, and then:
 *   1. declare(model)            the inputs and hazards of the model, from the module's own
 *                                parse of its configuration record, before any run starts
 *   2. set_observer(fn, user)    every verdict, as it is decided, as a PelidorVerdict record
 *   3. runs the model (size initialisation, steps, termination) through the host
 *   4. run_status, report_paths  how the run went and which files it wrote
 *
 * Growth: records only grow at their end, and a record the module fills starts with its size
 * in bytes, so that an older reader can tell what is there. A change that moves or removes a
 * member raises PELIDOR_QUERY_VERSION. Texts and arrays handed out belong to the module: they
 * stay valid until the next call of the table (a verdict record: during the observer call).
 */
#ifndef PELIDOR_QUERY_H
#define PELIDOR_QUERY_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define PELIDOR_QUERY_SYMBOL "pelidor_block_query"
#define PELIDOR_QUERY_VERSION 2u

/* Status bits of an initialisation (0 means success). */
#define PELIDOR_STATUS_NO_INSTALLATION_FOLDER 0x002u /* PELIDOR not defined */
#define PELIDOR_STATUS_NO_CONFIGURATION 0x004u       /* no pelidor.conf, or no record */
#define PELIDOR_STATUS_NO_RECORD 0x008u              /* file found, record missing */
#define PELIDOR_STATUS_PARSE_FAILED 0x100u           /* specification missing or not parsed */
#define PELIDOR_STATUS_NO_INPUTS 0x200u              /* neither proposition nor signal */
#define PELIDOR_STATUS_NO_NAME 0x800u                /* no configuration name */

/* ---- Declarations ------------------------------------------------------------------------ */

enum PelidorInputKind { PELIDOR_INPUT_PROPOSITION = 0, PELIDOR_INPUT_SIGNAL = 1 };

/* One declared input. The block's input element of a proposition is 1 + index, of a signal
 * 1 + proposition_count + index (element 0 is the date). */
typedef struct PelidorInput {
    const char* name; /* as declared, without the "^" of an event proposition */
    int32_t kind;     /* PelidorInputKind */
    int32_t index;    /* input index within its kind */
    int32_t event;    /* 1 for an event proposition (known one step late) */
} PelidorInput;

typedef struct PelidorDeclarations {
    uint32_t size;             /* sizeof(PelidorDeclarations) as the module fills it */
    uint32_t status;           /* status bits of the lookup and parse; 0: what follows holds */
    int32_t proposition_count; /* P: proposition entries, also those no name reads */
    int32_t signal_count;      /* S */
    int32_t input_count;       /* named inputs, propositions first, by index */
    const PelidorInput* inputs;
    int32_t hazard_count; /* H, in declaration order */
    const char* const* hazard_names;
    const char* specification_path; /* as the configuration names it ("" when unknown) */
    /* Decimal reading of time: why a time bound of the specification or the configured sampling
     * period was refused, one line naming the file, line (and column) and the option to use;
     * "" when none was. */
    const char* time_refusal;
    /* The configuration record read (status 0, or a parse that failed after it was read). */
    int32_t fixed_step;               /* 1: the record selects fixed-step mode (FS) */
    const char* configuration_path;   /* the pelidor.conf it was read from */
    int32_t record_line;              /* line of its name in that file */
    int32_t record_field_count;       /* 10 */
    const char* const* record_fields; /* the fields after the name, as written */
} PelidorDeclarations;

/* ---- Run status -------------------------------------------------------------------------- */

enum PelidorRunState {
    PELIDOR_RUN_NONE = 0,     /* no initialisation yet */
    PELIDOR_RUN_INACTIVE = 1, /* the last initialisation failed (status says why) */
    PELIDOR_RUN_WAITING = 2,  /* open, no observation reached the start date yet */
    PELIDOR_RUN_RUNNING = 3,  /* open and evaluating */
    PELIDOR_RUN_STOPPED = 4   /* closed: end_reason says how */
};

enum PelidorEndReason {
    PELIDOR_END_NONE = 0,
    PELIDOR_END_ALL_DETECTED = 1, /* every hazard detected */
    PELIDOR_END_STOP_DATE = 2,    /* the current date reached the stop date */
    PELIDOR_END_CLOSURE = 3,      /* the simulation terminated the run */
    PELIDOR_END_BEFORE_START = 4, /* terminated before an observation reached the start date */
    PELIDOR_END_INVALID_DATE = 5, /* a date did not increase strictly */
    PELIDOR_END_FAILURE = 6,      /* an internal failure stopped the run */
    PELIDOR_END_REPLACED = 7      /* a new initialisation closed the run */
};

typedef struct PelidorRunStatus {
    uint32_t size;        /* sizeof(PelidorRunStatus) as the module fills it */
    uint32_t init_status; /* status word of the last initialisation */
    int32_t state;        /* PelidorRunState */
    int32_t end_reason;   /* PelidorEndReason; NONE while open */
    int64_t observations; /* steps evaluated (at or after the start date) */
    int32_t incomplete;   /* 1 when the driver marked the run incomplete (mark_incomplete) */
} PelidorRunStatus;

typedef struct PelidorReportPaths {
    uint32_t size;
    const char* full_report; /* "" before a configuration was read */
    const char* summary;
    const char* dated_full_report; /* the dated copies of the last closed run ("" before) */
    const char* dated_summary;
    const char* error_log; /* where the last failed initialisation wrote ("" when none) */
} PelidorReportPaths;

/* ---- Verdicts ---------------------------------------------------------------------------- */

/* A date or interval bound: as a double and exactly. In the binary reading of time the double
 * is the nearest toward zero and `exact` a hexadecimal binary fraction ("0x1.8p+1"); in the
 * decimal reading (PelidorTimeReading) the double is the nearest and `exact` the decimal text in
 * the user's units ("13.4"), "+oo" for an unbounded end. */
typedef struct PelidorBound {
    double value;
    const char* exact;
} PelidorBound;

typedef struct PelidorInterval {
    int32_t empty; /* 1: no date; the rest is unset */
    int32_t lower_closed;
    int32_t upper_closed;
    PelidorBound lower;
    PelidorBound upper;
} PelidorInterval;

enum PelidorVerdictKind {
    PELIDOR_VERDICT_DETECTED = 1, /* the formula held at some date: sent at the detecting step */
    PELIDOR_VERDICT_CLEAN = 2,    /* never held: sent when the run closes */
    PELIDOR_VERDICT_PENDING = 3   /* not decided on the dates the run saw: sent when it closes */
};

typedef struct PelidorVerdict {
    uint32_t size;    /* sizeof(PelidorVerdict) as the module fills it */
    int32_t position; /* in declaration order */
    int32_t verdict;  /* PelidorVerdictKind */
    const char* name;
    const char* description;           /* null without a description */
    PelidorBound first_occurrence;     /* detected only: the first date it held */
    PelidorBound detection_date;       /* detected only: the date of the detecting step */
    PelidorInterval calculus_interval; /* relative: lower from the origin, upper from now */
    int32_t interval_count;
    const PelidorInterval* intervals; /* the dates on which the formula held */
    /* End of the span of dates the monitor decided for the formula (has_decided_until 0: none
     * yet); decided_closed tells whether that date itself is decided. */
    int32_t has_decided_until;
    int32_t decided_closed;
    PelidorBound decided_until;
    /* Pending only: the first date not decided (pending_from_closed 0: just after it). */
    int32_t pending_from_closed;
    PelidorBound pending_from;
    /* Detected only: 1 when found by the reading at the end of the run (detection date: the
     * last date), 0 when found at a step. */
    int32_t detected_at_end;
} PelidorVerdict;

/* ---- Time ------------------------------------------------------------------------------- */

/* How dates and time bounds are read by the declarations and runs that follow. The binary
 * reading (the default, and a simulator's) takes each as the double of its text. The decimal
 * reading takes them as the decimal numbers written: the dates a front end hands to each step
 * are whole ticks of 10^tick_exponent counted from `origin`, and the specification's time bounds
 * and the configured start date, stop date and sampling period are read in the same ticks, so
 * that every comparison of dates is exact. Fixed-step runs keep counting steps. */
typedef struct PelidorTimeReading {
    uint32_t size;         /* sizeof(PelidorTimeReading) as the front end fills it */
    int32_t decimal;       /* 0 binary, 1 decimal */
    int32_t tick_exponent; /* decimal: a tick is 10^tick_exponent of the date unit (-18 to 9) */
    const char* origin;    /* decimal: the date of tick 0 as written (the trace's first date) */
} PelidorTimeReading;

typedef void (*pelidor_verdict_fn)(const PelidorVerdict* verdict, void* user);

/* ---- Files not written whole ------------------------------------------------------------- */

/* A file of the run that could not be created, written, closed or copied. */
typedef struct PelidorFileFailure {
    const char* path;   /* as the monitor named it */
    const char* reason; /* the system's explanation ("No space left on device", ...) */
} PelidorFileFailure;

typedef struct PelidorFileFailures {
    uint32_t size; /* sizeof(PelidorFileFailures) as the module fills it */
    int32_t count; /* 0: every file of the last initialisation's run was written whole */
    const PelidorFileFailure* failures; /* in the order they happened, one per file */
} PelidorFileFailures;
typedef void (*pelidor_line_fn)(const char* line, void* user);

/* ---- Formula trace ----------------------------------------------------------------------- */

/* A formula whose truth is traced step by step: every hazard, and with Verbose every boolean
 * alias (a named formula the configuration keeps a result list of). */
typedef struct PelidorFormula {
    const char* name;
    int32_t alias;  /* 0 a hazard, 1 an alias */
    int32_t hazard; /* a hazard: its position; an alias: the first hazard that reads it */
} PelidorFormula;

/* An interval on which a traced formula holds, new or grown since the step before. Before the
 * trimming of a step, every interval of the formula's result list that reaches past what was
 * already established is sent again whole; a reader keeps its intervals in date order and lets
 * one with the lower bound of its last replace that last. */
typedef struct PelidorPiece {
    int32_t formula; /* index into the step's formulas */
    PelidorInterval interval;
} PelidorPiece;

typedef struct PelidorStep {
    uint32_t size; /* sizeof(PelidorStep) as the module fills it */
    int32_t final; /* 1: the run is closing, no evaluation follows; 0: after a detection pass */
    int32_t fixed_step; /* 1: dates are step numbers (fixed-step mode) */
    /* The current date of the evaluation. Its exact text is given on the final record and on
     * records that carry pieces, "" on the others (dates are printed only where they are
     * shown); its value always. */
    PelidorBound date;
    int32_t formula_count;
    const PelidorFormula* formulas;
    /* Final record only (null otherwise), per formula: the span of dates its last evaluation
     * established (empty when none); its upper bound is how far the formula is decided. */
    const PelidorInterval* decided;
    int32_t piece_count;
    const PelidorPiece* pieces;
} PelidorStep;

typedef void (*pelidor_step_fn)(const PelidorStep* step, void* user);

/* ---- The table --------------------------------------------------------------------------- */

typedef struct PelidorQuery {
    uint32_t version; /* PELIDOR_QUERY_VERSION */
    uint32_t size;    /* sizeof(PelidorQuery) */

    /* Reads the configuration record of `model` and parses its specification as an
     * initialisation would, writing no file and opening no run; fills *out. Returns out->status.
     * Refused (PELIDOR_STATUS_PARSE_FAILED) while a run is open. */
    uint32_t (*declare)(const char* model, PelidorDeclarations* out);
    /* The declarations of the last successful initialisation (status 0), or of none. */
    void (*run_declarations)(PelidorDeclarations* out);
    void (*run_status)(PelidorRunStatus* out);
    void (*report_paths)(PelidorReportPaths* out);
    /* Installs (null removes) the verdict observer; kept across runs. */
    void (*set_observer)(pelidor_verdict_fn fn, void* user);
    /* Parses a specification file on its own and hands each message as a plain line (with line
     * and column); returns 1 when it parses. Refused (0) while a run is open. */
    int32_t (*check)(const char* path, pelidor_line_fn fn, void* user);
    /* The files of the last initialisation that were not written whole (reports, description
     * file, dated copies): a run with any is incomplete, and those paths hold no whole report. */
    void (*file_failures)(PelidorFileFailures* out);
    /* Sets the reading of time (null: binary); returns 1, or 0 keeping the previous reading when
     * the exponent is out of range or the origin is not a decimal number ticks count from. */
    int32_t (*set_time_reading)(const PelidorTimeReading* reading);
    /* Installs (null removes) the formula trace observer, called after every detection pass
     * and once more when the run closes; kept across runs. Present when `size` reaches it. */
    void (*set_step_observer)(pelidor_step_fn fn, void* user);
    /* The driver stops the run before its input ended: the reports it closes carry an
     * "incomplete run" notice with `reason` (plain text). Call before termination. */
    void (*mark_incomplete)(const char* reason);
    /* Hands each line of the library listing (every function of the specification language
     * with its use and meaning), UTF-8 text. A table whose size stops before it lacks it. */
    void (*functions)(pelidor_line_fn fn, void* user);
    /* The folder the following runs write their reports, dated copies and hazard description
     * file to (null or "": the working folder). Returns 1; 0 while a run is open or when the
     * folder name is longer than the paths allow. */
    int32_t (*set_output_folder)(const char* folder);
    /* As set_step_observer (and replacing it), for a driver that dates its steps itself: the
     * observer is called after the first detection pass of each run, after the passes that bring
     * pieces and when the run closes, not after the other passes. From the first record on,
     * every major step of the open run is a pass; its date is the one after the last in
     * fixed-step mode (step numbers), else the date of the step in the user's units: the double
     * handed over in the binary reading of time, the double nearest to the decimal date in the
     * decimal reading, +0 for a zero. Present when `size` reaches it. */
    void (*set_sparse_step_observer)(pelidor_step_fn fn, void* user);
} PelidorQuery;

typedef const PelidorQuery* (*pelidor_query_fn)(void);

#ifdef __cplusplus
} /* extern "C" */
#endif

#endif /* PELIDOR_QUERY_H */
