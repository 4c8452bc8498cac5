// Dates of a trace in the decimal reading (see dates.hpp).
#include "cli/dates.hpp"

namespace pelidor::cli {

bool read_time_resolution(std::string_view text, DateReading& reading, std::string& why) {
    if (decimal_resolution(text, reading.tick_exponent)) return true;
    why = "--time-resolution takes a power of ten from 1e-18 to 1e9 (such as 1e-9 or 0.001), "
          "not " +
          std::string(text);
    return false;
}

bool set_date_origin(std::string_view text, DateReading& reading, std::string& why) {
    reading.origin_text = std::string(text);
    if (!reading.decimal) return true;
    const DecimalStatus status = decimal_parse(text, reading.origin);
    if (status != DecimalStatus::ok) {
        why = decimal_refusal("time", text, status, nullptr, reading.tick_exponent);
        return false;
    }
    if (!decimal_origin_fits(reading.origin, reading.tick_exponent)) {
        why = decimal_refusal("time", text, DecimalStatus::out_of_range, nullptr,
                              reading.tick_exponent);
        return false;
    }
    return true;
}

bool date_ticks(std::string_view text, double value, const DateReading& reading, double& date,
                std::string& why) {
    if (!reading.decimal) {
        date = value;
        return true;
    }
    Decimal d;
    int64_t ticks = 0;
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
