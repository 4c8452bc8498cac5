// How the run reads time. The binary reading takes every date and time bound as the double the
// C library makes of its text. The decimal reading takes them as the decimal numbers written:
// whole ticks of a power-of-ten resolution (decimal.hpp), dates counted from an origin, so that
// the exact numbers of the monitor only ever hold integers and compare exactly. Module-wide, set
// by the monitor for each run; the binary reading is the default and keeps every output as it
// always was.
#pragma once

#include "decimal/decimal.hpp"

#include <string>

namespace pelidor {

struct Apf;

struct TimeScale {
    bool decimal = false;   // time quantities are whole ticks
    int tick_exponent = -9; // a tick is 10^tick_exponent of the user's unit
    Decimal origin;         // the date of tick 0
};

// The reading of the current run: what the specification's bounds, the dates of the reports and
// the values measuring time use. Binary in fixed-step runs, whose dates are step numbers.
const TimeScale& time_scale();
void set_time_scale(const TimeScale& scale);

// The reading a front end asked for, kept for the runs that follow: the dates it hands to each
// step are whole ticks from the origin, also in fixed-step runs.
const TimeScale& time_setting();
void set_time_setting(const TimeScale& setting);

// The last refusal of a time quantity in the decimal reading, as one plain line naming where it
// stands and the option to use ("" when none); cleared by time_clear_refusal.
void time_note_refusal(const std::string& line);
const std::string& time_last_refusal();
void time_clear_refusal();

// A date or a span in the user's units, ready to print.
struct TimeText {
    char text[DECIMAL_TEXT_MAX];
};

// Binary reading: "%g" of the value. Decimal reading: the exact text of the date (origin plus the
// ticks) or of the span (the ticks alone); `v` holds whole ticks.
TimeText time_date_text(double v);
// The same, with the double nearest to the date (time_date_value) in `value`.
TimeText time_date_text(double v, double& value);
TimeText time_span_text(double v);
// "%g" of a number that is not a time quantity (a count of samples).
TimeText time_number_text(double v);
// The double nearest to a date or span in the user's units (the value itself in binary reading).
double time_date_value(double v);
double time_span_value(double v);
// The double nearest to a printed date or span (the text of one of the functions above).
double time_text_value(const char* text);
// The double an exact number holds, +0 for zero (a negated zero prints as "0").
double time_number(const Apf* a);

} // namespace pelidor
