// The configured dates in the decimal reading of time: the start and stop dates become the tick
// counts that decide every comparison with a date of the run as the written values would, and
// the sampling period a whole number of ticks.
#pragma once

#include <cstdint>
#include <string>

namespace pelidor {

struct ConfiguredTimes {
    bool decimal = false;   // the front end asked for the decimal reading
    double start = 0.0;     // ticks: the first count at or after the written start date
    double stop = 0.0;      // ticks, same rounding; unused for "none" and fixed-step runs
    double period = 0.0;    // ticks of the sampling period; unused in fixed-step runs
    std::string start_text; // the written dates, for the report
    std::string stop_text;  // empty for "none" and fixed-step runs (a step number)
};

// Reads fields 1, 2 and 9 of a record (start, stop, sampling period; `fixed_step` when field 7
// selects step numbers) in the reading the front end asked for. False, with `why` saying what
// to run instead, when the sampling period is not a whole number of ticks.
bool read_configured_times(const std::string& start, const std::string& stop,
                           const std::string& period, bool fixed_step, ConfiguredTimes& out,
                           std::string& why);

} // namespace pelidor
