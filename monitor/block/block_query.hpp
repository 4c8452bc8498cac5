// Second entry of the PELIDOR block module, for console front ends that drive the block through
// a simulation host and need more than a simulator does: the declared input names, the status
// of the last initialisation, the report paths and the hazard observer. The monitor lives inside
// the module (its state is module-wide and its symbols are hidden), so these queries are handed
// out as one table of function pointers from an extra exported C entry, found with dlsym on the
// loaded module. mexFunction stays the module's entry; simulators never look this one up.
#pragma once

#include "monitor/lifecycle/monitor.hpp"

#include <cstddef>
#include <cstdint>

extern "C" {

#define PELIDOR_BLOCK_QUERY_SYMBOL "pelidor_block_query"
enum : uint32_t { PELIDOR_BLOCK_QUERY_VERSION = 1 };

struct PelidorBlockQuery {
    uint32_t version; // PELIDOR_BLOCK_QUERY_VERSION

    // Status word returned by the monitor_init of the block's last size initialisation.
    uint32_t (*last_status)(void);
    int32_t (*proposition_count)(void);
    int32_t (*signal_count)(void);
    int32_t (*hazard_count)(void);
    // Names by index; null where no declaration reads the entry (see monitor.hpp).
    const char* (*proposition_name)(int32_t index);
    const char* (*signal_name)(int32_t index);
    // Hazard name at a position of the declaration order of the last successful initialisation;
    // null when out of range.
    const char* (*hazard_name)(int32_t position);
    // Observer of detections and closure verdicts; kept across runs.
    void (*set_observer)(pelidor::monitor_observer_fn fn, void* user);

    // Reading the exact numbers handed to the observer (they live in the module's pools).
    double (*number_to_double)(const pelidor::Apf* number);
    // Writes the exact hexadecimal form, NUL-terminated, truncated to capacity; returns its full
    // length (without the NUL).
    std::size_t (*number_to_hex)(const pelidor::Apf* number, char* buffer, std::size_t capacity);

    // Files of the last initialisation that read its configuration ("" otherwise): full report,
    // summary, and the dated copies made when that run closed ("" before).
    const char* (*full_report_path)(void);
    const char* (*summary_path)(void);
    const char* (*dated_full_report_path)(void);
    const char* (*dated_summary_path)(void);
};

using pelidor_block_query_fn = const PelidorBlockQuery* (*)(void);

// Inside the module only: the block records each monitor_init status here.
void pelidor_block_record_status(uint32_t status);

} // extern "C"
