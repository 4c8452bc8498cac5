// `pelidor run --vcd FILE`: the inputs and the truth of every traced formula as a value change
// dump, for waveform viewers. Times are whole multiples of a decimal time unit (1 s down to
// 1 fs) chosen so that every date of the trace, read as the shortest decimal that gives back
// its double, is a whole number of units; interval bounds between two units are rounded to the
// nearest and counted. The value shown from one unit to the next is the truth at the unit's date.
#pragma once

#include "cli/run_record.hpp"

#include <cstdint>
#include <string>

namespace pelidor::cli {

// A date as a decimal: digits * 10^exponent (digits without trailing zeros).
struct Decimal {
    bool negative = false;
    uint64_t digits = 0;
    int exponent = 0;
};

// The shortest decimal that reads back as v (finite v).
Decimal decimal_of(double v);
// A bound's date: its exact text when that is decimal, else the shortest decimal of its double.
// `exact` is false when the bound lies between two doubles and its double was taken.
Decimal decimal_of(const Bound& b, bool& exact);

// Decimal places of the time unit: 0 (1 s) to 15 (1 fs).
struct TimeScale {
    int places = 0;
    const char* text() const; // "1 s", "100 ms", ..., "1 fs"
};

// Whole time units of d at the scale, rounded to the nearest (ties away from zero); `rounded`
// set when d was not a whole number of units. False when it does not fit in 63 bits.
bool ticks_of(const Decimal& d, TimeScale scale, int64_t& ticks, bool& rounded);

struct VcdSummary {
    TimeScale scale;
    long rounded = 0; // dates that were not whole time units (rounded to the nearest)
};

// Writes the dump; false with the reason in error.
bool write_vcd(const std::string& path, const std::string& model, const RunRecord& record,
               VcdSummary& summary, std::string& error);

} // namespace pelidor::cli
