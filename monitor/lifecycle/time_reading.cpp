// Configured dates in the decimal reading of time (see time_reading.hpp).
#include "monitor/lifecycle/time_reading.hpp"

#include "monitor/exact/time_scale.hpp"

namespace pelidor {

// Converts the configured start, stop and period into tick counts held as doubles, but only when
// the time setting is decimal; otherwise it succeeds with a freshly reset result. Only the period
// can make it return false, and by then the start and any stop are already filled in.
bool read_configured_times(const std::string& start, const std::string& stop,
                           const std::string& period, bool fixed_step, ConfiguredTimes& out,
                           std::string& why) {
    out = ConfiguredTimes{};
    const TimeScale& setting = time_setting();
    if (!setting.decimal) return true;
    out.decimal = true;
    char text[DECIMAL_TEXT_MAX];
    // Dates read like atof does, but exactly: the longest leading decimal number, else 0.
    Decimal d;
    decimal_parse_leading(start, d);
    out.start =
        static_cast<double>(decimal_date_ceil_ticks(d, setting.origin, setting.tick_exponent));
    decimal_text(d, text);
    out.start_text = text;
    // With "none" or a fixed step, the stop fields keep their reset values.
    if (stop != "none" && !fixed_step) {
        decimal_parse_leading(stop, d);
        out.stop =
            static_cast<double>(decimal_date_ceil_ticks(d, setting.origin, setting.tick_exponent));
        decimal_text(d, text);
        out.stop_text = text;
    }
    if (fixed_step) return true;
    // A period is a length, so no origin is passed. For "12.5s", used is 4 and a refusal quotes
    // just "12.5".
    const std::size_t used = decimal_parse_leading(period, d);
    int64_t ticks = 0;
    const DecimalStatus status = decimal_span_ticks(d, setting.tick_exponent, ticks);
    if (status != DecimalStatus::ok) {
        why = decimal_refusal("sampling period", std::string_view(period).substr(0, used), status,
                              nullptr, setting.tick_exponent);
        return false;
    }
    out.period = static_cast<double>(ticks);
    return true;
}

} // namespace pelidor
