// The monitor's entry points: initialise a run for a configuration name, hand over input
// values, step at a date, close. One monitor per loaded module; all state is module-wide.
// The C face is what the simulation block calls; the C++ part adds read-only queries and an
// observer hook for front ends (they cost nothing when unused).
#pragma once

#include "monitor/spec/grammar.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace pelidor {
struct Apf;
struct Elem;
struct ElemList;
} // namespace pelidor

extern "C" {

// Status bits returned by monitor_init (0 means success).
enum : uint32_t {
    MONITOR_NO_INSTALLATION_FOLDER = 0x002, // PELIDOR not defined
    MONITOR_NO_CONFIGURATION = 0x004,       // no configuration file or no record for the name
    MONITOR_NO_RECORD = 0x008,              // file found, record missing (with 0x004)
    MONITOR_PARSE_FAILED = 0x100,           // specification missing or not parsed
    MONITOR_NO_INPUTS = 0x200,              // neither a proposition nor a signal declared
    MONITOR_NO_NAME = 0x800,                // no configuration name given
};

uint32_t monitor_init(const char* configuration_name, int solver_variable_step);
void monitor_set_proposition(int32_t index, int32_t value);
void monitor_set_signal(int32_t index, const double* value);
double monitor_step(double date); // 1.0 when the monitor is not running
void monitor_closure(void);

int32_t monitor_proposition_count(void); // P
int32_t monitor_signal_count(void);      // S
int32_t monitor_hazard_count(void);      // H
const double* monitor_verdicts(void);    // H doubles; valid until the next monitor_init
}

namespace pelidor {

// Declared input names by index, for front ends that map recorded columns to inputs.
// Null for an index no declaration reads (a blank line in the declarations) or out of range.
// Proposition names of event propositions carry their trailing "^".
const char* monitor_proposition_name(int32_t index);
const char* monitor_signal_name(int32_t index);

// What the observer sees of one hazard, at its detection or at closure (not detected).
// Pointers are valid during the call only.
struct HazardReport {
    int32_t position; // in declaration order
    const char* name;
    const char* description; // may be null
    bool detected;
    const Apf* first_occurrence;   // detected only: lower bound of the first interval
    const Apf* detection_date;     // detected only: the current date of the detecting step
    const Elem* calculus_interval; // relative bounds (lower from origin, upper from now)
    const ElemList* result;        // the intervals on which the formula held (exact bounds)
    // Not detected when the run closed, but undecided from this date on (see pending.hpp).
    bool pending;
    const Apf* pending_from;
    bool pending_from_closed;
    // End of the span the engine decided for the hazard's formula; null when none.
    const Apf* decided_until;
    bool decided_closed;
    bool detected_at_end; // detected by the reading at the end of the run
};
using monitor_observer_fn = void (*)(const HazardReport& report, void* user);

// Installs (or with null removes) the observer; kept across runs.
void monitor_set_observer(monitor_observer_fn fn, void* user);

// Called after each detection pass, before the lists are trimmed (final false), and once when
// a running run closes, before its graph is released (final true). Kept across runs.
using monitor_step_observer_fn = void (*)(bool final, void* user);
void monitor_set_step_observer(monitor_step_observer_fn fn, void* user);

// True while a run is open (waiting for the start date or running).
bool monitor_running();

// How a console front end reads time, for the declarations and runs that follow; the
// simulation block never sets it and keeps the binary reading (dates and bounds are the doubles
// of their texts). In the decimal reading (`decimal` non-zero) the dates handed to monitor_step
// are whole ticks of 10^tick_exponent counted from `origin` (a decimal text, the first date of
// the trace), and the specification's time bounds and the configured dates are read as the
// decimals written, in the same ticks. Returns false, keeping the previous setting, when the
// exponent is outside [TICK_EXPONENT_MIN, TICK_EXPONENT_MAX] or the origin is not a decimal
// number ticks can count from.
bool monitor_set_time_setting(int32_t decimal, int32_t tick_exponent, const char* origin);

// What a model declares: its inputs and hazards, from the parse of its specification.
struct DeclaredModel {
    uint32_t status = 0; // status bits of the lookup and parse; 0 when the rest holds
    int32_t proposition_count = 0;
    int32_t signal_count = 0;
    std::vector<DeclaredInput> inputs; // propositions, then signals
    std::vector<std::string> hazard_names;
    std::string specification_path;
    std::string time_refusal; // why a time quantity was refused (time_scale.hpp); "" when none
    bool fixed_step = false;  // the record selects fixed-step mode (FS)
    std::string configuration_path; // the record: its file, the line of its name, its fields
    int record_line = 0;
    std::vector<std::string> record_fields;
};

// Reads the configuration record of `configuration_name` and parses its specification as
// monitor_init does, but writes no file and leaves no run behind. Refused (MONITOR_PARSE_FAILED)
// while a run is open.
uint32_t monitor_declare(const char* configuration_name, DeclaredModel& out);
// The declarations of the last successful monitor_init.
const DeclaredModel& monitor_declarations();

enum class RunState { none, inactive, waiting, running, stopped };
enum class RunEnd {
    none,
    all_detected, // every hazard detected
    stop_date,    // the current date reached the stop date
    closure,      // monitor_closure
    before_start, // monitor_closure before an observation reached the start date
    invalid_date, // a variable-step date did not increase strictly
    failure,      // an internal failure stopped the run
    replaced,     // monitor_init while the run was open
};
RunState monitor_run_state();
RunEnd monitor_end_reason();    // none while open
int64_t monitor_observations(); // detection passes of the last run

// The caller stops the run before its input ended (a refused row, a signal, a failed write):
// the closing reports carry an "incomplete run" notice with this text.
void monitor_mark_incomplete(const char* reason);
bool monitor_incomplete();

} // namespace pelidor
