// The monitor's entry points: initialise a run for a configuration name, hand over input
// values, step at a date, close. One monitor per loaded module; all state is module-wide.
// The C face is what the simulation block calls; the C++ part adds read-only queries and an
// observer hook for front ends (they cost nothing when unused).
#pragma once

#include <cstdint>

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
};
using monitor_observer_fn = void (*)(const HazardReport& report, void* user);

// Installs (or with null removes) the observer; kept across runs.
void monitor_set_observer(monitor_observer_fn fn, void* user);

// True while a run is open (waiting for the start date or running).
bool monitor_running();

} // namespace pelidor
