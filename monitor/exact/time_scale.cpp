// The run's time reading and the texts of dates and spans in the user's units.
#include "monitor/exact/time_scale.hpp"

#include "monitor/exact/apf.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pelidor {
namespace {

TimeScale scale;   // the current run's
TimeScale setting; // asked for by the front end
std::string refusal;

// Whole tick counts that convert to int64 exactly.
bool whole_ticks(double v) {
    return v == std::floor(v) && std::fabs(v) <= 4.0 * static_cast<double>(TICKS_EXACT_MAX);
}

TimeText printed(double v) {
    TimeText t;
    std::snprintf(t.text, sizeof t.text, "%g", v);
    return t;
}

TimeText ticks_text(double v, bool date) {
    if (!scale.decimal) return printed(v);
    if (!whole_ticks(v)) return printed(date ? time_date_value(v) : time_span_value(v));
    TimeText t;
    decimal_tick_text(static_cast<int64_t>(v), scale.tick_exponent, date ? &scale.origin : nullptr,
                      t.text);
    return t;
}

} // namespace

const TimeScale& time_scale() {
    return scale;
}

void set_time_scale(const TimeScale& s) {
    scale = s;
}

void time_note_refusal(const std::string& line) {
    refusal = line;
}

const std::string& time_last_refusal() {
    return refusal;
}

void time_clear_refusal() {
    refusal.clear();
}

const TimeScale& time_setting() {
    return setting;
}

void set_time_setting(const TimeScale& s) {
    setting = s;
}

TimeText time_number_text(double v) {
    return printed(v);
}

TimeText time_date_text(double v) {
    return ticks_text(v, true);
}

TimeText time_date_text(double v, double& value) {
    if (!scale.decimal) {
        value = v;
        return printed(v);
    }
    if (!whole_ticks(v)) {
        value = time_date_value(v);
        return printed(value);
    }
    TimeText t;
    decimal_tick_text(static_cast<int64_t>(v), scale.tick_exponent, &scale.origin, t.text, value);
    return t;
}

TimeText time_span_text(double v) {
    return ticks_text(v, false);
}

double time_date_value(double v) {
    if (!scale.decimal) return v;
    if (whole_ticks(v)) {
        // The double nearest to the exact date.
        return decimal_tick_value(static_cast<int64_t>(v), scale.tick_exponent, &scale.origin);
    }
    char origin[DECIMAL_TEXT_MAX];
    decimal_text(scale.origin, origin);
    return time_text_value(origin) + decimal_ticks_to_double(v, scale.tick_exponent);
}

double time_span_value(double v) {
    return scale.decimal ? decimal_ticks_to_double(v, scale.tick_exponent) : v;
}

double time_text_value(const char* text) {
    // from_chars rounds to nearest as strtod does, at a fraction of its cost; "+oo" and the
    // like are left to strtod.
    double v = 0.0;
    const char* end = text + std::strlen(text);
    const auto r = std::from_chars(text, end, v);
    if (r.ec == std::errc() && r.ptr == end) return v;
    return std::strtod(text, nullptr);
}

double time_number(const Apf* a) {
    if (a == nullptr || apf_is_zero(a)) return 0.0;
    return apf_to_double(a);
}

} // namespace pelidor
