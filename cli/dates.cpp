// Dates of a trace in the decimal reading (see dates.hpp).
#include "cli/dates.hpp"

namespace pelidor::cli {

namespace {

// Keeps the origin in whole ticks when it is one, for the dates written plainly.
void count_origin(DateReading& reading) {
    // ticks stays a local because a failed conversion must leave no partial count in the reading;
    // both fields are then set together.
    int64_t ticks = 0;
    const bool whole = decimal_whole_ticks(reading.origin, reading.tick_exponent, ticks);
    reading.origin_ticks = whole ? ticks : 0;
    // An origin off the tick grid gets an exponent past TICK_EXPONENT_MAX, so the equality test in
    // the inline date_ticks fails and rows are read from their text.
    reading.origin_exponent = whole ? reading.tick_exponent : TICK_EXPONENT_MAX + 1;
}

} // namespace

bool read_time_resolution(std::string_view text, DateReading& reading, std::string& why) {
    if (decimal_resolution(text, reading.tick_exponent)) {
        // The origin's count depends on the tick size, so it is taken again whenever the
        // resolution changes.
        count_origin(reading);
        return true;
    }
    why = "--time-resolution takes a power of ten from 1e-18 to 1e9 (such as 1e-9 or 0.001), "
          "not " +
          std::string(text);
    return false;
}

bool set_date_origin(std::string_view text, DateReading& reading, std::string& why) {
    reading.origin_text = std::string(text);
    // The binary reading keeps the text only; it is not parsed, so it cannot be refused here.
    if (!reading.decimal) return true;
    const DecimalStatus status = decimal_parse(text, reading.origin);
    if (status != DecimalStatus::ok) {
        why = decimal_refusal("time", text, status, nullptr, reading.tick_exponent);
        return false;
    }
    // On this refusal origin and origin_text are already replaced while origin_ticks is still the
    // earlier count, so the reading is not usable after false.
    if (!decimal_origin_fits(reading.origin, reading.tick_exponent)) {
        why = decimal_refusal("time", text, DecimalStatus::out_of_range, nullptr,
                              reading.tick_exponent);
        return false;
    }
    count_origin(reading);
    return true;
}

bool date_ticks(std::string_view text, double value, const DateReading& reading, double& date,
                std::string& why) {
    PlainDecimal plain;
    // A null pointer sends the row to date_ticks_of_text.
    const bool is_plain = reading.decimal && decimal_read_plain(text, plain);
    return date_ticks(text, is_plain ? &plain : nullptr, value, reading, date, why);
}

bool date_ticks_of_text(std::string_view text, double value, const DateReading& reading,
                        double& date, std::string& why) {
    if (!reading.decimal) {
        date = value;
        return true;
    }
    int64_t ticks = 0;
    Decimal d;
    // With tick_exponent -9 and origin 0.5, the text 0.500000002 gives 2 ticks, so date becomes
    // 2.0.
    DecimalStatus status = decimal_parse(text, d);
    if (status == DecimalStatus::ok)
        status = decimal_date_ticks(d, reading.origin, reading.tick_exponent, ticks);
    if (status != DecimalStatus::ok) {
        why = decimal_refusal("time", text, status, &reading.origin, reading.tick_exponent);
        return false;
    }
    date = static_cast<double>(ticks);
    return true;
}

} // namespace pelidor::cli
