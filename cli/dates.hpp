// How `pelidor run` reads the dates of a trace. The decimal reading (the default) takes each
// date as the decimal number written and hands the monitor whole ticks of a power-of-ten
// resolution counted from the trace's first date; the monitor reads the specification's time
// bounds and the configured dates in the same ticks (PelidorTimeReading), so that every
// comparison of dates is exact. --binary-time hands over the doubles, as a simulator does.
#pragma once

#include "decimal/decimal.hpp"

#include <string>
#include <string_view>

namespace pelidor::cli {

struct DateReading {
    bool decimal = true;
    int tick_exponent = -9; // a tick is 10^tick_exponent of the trace's date unit
    Decimal origin;         // the first date: tick 0
    std::string origin_text;
    // The origin in whole ticks of 10^origin_exponent, for dates written plainly; another
    // exponent than tick_exponent: the origin is not a whole number of ticks (or not yet read).
    int64_t origin_ticks = 0;
    int origin_exponent = -9;
};

// Reads the --time-resolution value ("1e-9", "0.001"): false with `why` when it is not a power
// of ten from 1e-18 to 1e9.
bool read_time_resolution(std::string_view text, DateReading& reading, std::string& why);

// Makes the first date of the trace, as written, the origin. False with `why` when it is not a
// decimal number that ticks can count from.
bool set_date_origin(std::string_view text, DateReading& reading, std::string& why);

// The date of one row as the monitor takes it: whole ticks from the origin (decimal reading),
// else `value`, the double the reader made of the text. False with `why` (what is wrong and the
// option that reads the date) when the text is not a whole number of ticks or lies beyond their
// exact range.
bool date_ticks(std::string_view text, double value, const DateReading& reading, double& date,
                std::string& why);
// The same, reading the text as a Decimal whatever it holds.
bool date_ticks_of_text(std::string_view text, double value, const DateReading& reading,
                        double& date, std::string& why);

// The same, with the text already read when it is written plainly (plain not null): whole
// ticks in range from an origin on the tick grid are counted from its digits, here, once per
// row; anything else (a fraction of a tick, out of range, refusals) is read from the text.
inline bool date_ticks(std::string_view text, const PlainDecimal* plain, double value,
                       const DateReading& reading, double& date, std::string& why) {
    int64_t ticks = 0;
    if (reading.decimal && plain && reading.origin_exponent == reading.tick_exponent &&
        decimal_plain_date_ticks(*plain, reading.origin_ticks, reading.tick_exponent, ticks)) {
        date = static_cast<double>(ticks);
        return true;
    }
    return date_ticks_of_text(text, value, reading, date, why);
}

} // namespace pelidor::cli
