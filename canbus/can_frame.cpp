// Frame records are written and read byte by byte, so their layout does not depend on the
// host's byte order or alignment.
#include "canbus/can_frame.hpp"

#include <cmath>
#include <cstring>

namespace pelidor::canbus {

void write_frame_record(std::uint8_t* record, std::int32_t id, const std::uint8_t* data,
                        std::uint16_t counter) {
    // The unsigned copy keeps the bit pattern of a negative identifier, so -2 becomes 0xFFFFFFFE
    // and shifts out as FE FF FF FF.
    const auto bits = static_cast<std::uint32_t>(id);
    record[0] = record[1] = record[2] = 0;
    for (int b = 0; b < 4; ++b)
        record[frame_id_offset + b] = static_cast<std::uint8_t>(bits >> (8 * b));
    std::memcpy(record + frame_data_offset, data, frame_data_size);
    record[frame_length_offset] = 8;
    record[16] = 0;
    record[frame_counter_offset] = static_cast<std::uint8_t>(counter);
    record[frame_counter_offset + 1] = static_cast<std::uint8_t>(counter >> 8);
}

std::int32_t frame_record_id(const std::uint8_t* record) {
    std::uint32_t bits = 0;
    // Each byte is widened to unsigned 32 bits before its shift; as a promoted int, a top byte of
    // 0x80 or more moved up by 24 would run into the sign bit.
    for (int b = 0; b < 4; ++b)
        bits |= static_cast<std::uint32_t>(record[frame_id_offset + b]) << (8 * b);
    return static_cast<std::int32_t>(bits);
}

std::uint16_t frame_record_counter(const std::uint8_t* record) {
    return static_cast<std::uint16_t>(record[frame_counter_offset] |
                                      (record[frame_counter_offset + 1] << 8));
}

std::int32_t can_identifier(double value) {
    if (std::isnan(value)) return 0;
    // The range is tested before the cast, because converting a double that does not fit the
    // integer is undefined.
    if (value >= 2147483647.0) return INT32_MAX;
    if (value <= -2147483648.0) return INT32_MIN;
    return static_cast<std::int32_t>(value);
}

Tick period_tick(double t, double last_tick, double period) {
    constexpr double tolerance = 1e-9;
    // The tolerance shifts both limits alike: a time a hair before the last tick still gives none,
    // while 1.9999999995 periods already count as two and overrun.
    const double periods = (t - last_tick) / period + tolerance;
    if (!(periods >= 0.0) || periods >= 2.0) return Tick::overrun; // also NaN
    return periods >= 1.0 ? Tick::tick : Tick::none;
}

Tick step_tick(double t, double& last_tick, double period) {
    // Once the slot holds a number the first step is over, and a later jump is judged like any
    // other.
    if (!std::isnan(last_tick)) return period_tick(t, last_tick, period);
    // Written before the test, so a first time of NaN also uses up the special case and later
    // steps are measured from 0.
    last_tick = 0.0;
    const Tick tick = period_tick(t, 0.0, period);
    if (tick != Tick::overrun || !std::isfinite(t)) return tick;
    // With a period of 0.25, a first step at 10 is 40 periods from 0: 10 becomes the reference,
    // and the first tick is due at 10.25.
    last_tick = t;
    return Tick::none;
}

double numeric_element(const mxArray* array, std::size_t i) {
    if (array == nullptr || !mxIsNumeric(array) || mxIsSparse(array) ||
        i >= mxGetNumberOfElements(array))
        return 0.0;
    const void* data = mxGetData(array);
    if (data == nullptr) return 0.0;
    switch (mxGetClassID(array)) {
    case mxDOUBLE_CLASS:
        return static_cast<const double*>(data)[i];
    case mxSINGLE_CLASS:
        return static_cast<const float*>(data)[i];
    case mxINT8_CLASS:
        return static_cast<const std::int8_t*>(data)[i];
    case mxUINT8_CLASS:
        return static_cast<const std::uint8_t*>(data)[i];
    case mxINT16_CLASS:
        return static_cast<const std::int16_t*>(data)[i];
    case mxUINT16_CLASS:
        return static_cast<const std::uint16_t*>(data)[i];
    case mxINT32_CLASS:
        return static_cast<const std::int32_t*>(data)[i];
    case mxUINT32_CLASS:
        return static_cast<const std::uint32_t*>(data)[i];
    case mxINT64_CLASS:
        // A 64-bit value beyond 2^53 may be rounded to the nearest double here.
        return static_cast<double>(static_cast<const std::int64_t*>(data)[i]);
    case mxUINT64_CLASS:
        return static_cast<double>(static_cast<const std::uint64_t*>(data)[i]);
    default:
        return 0.0;
    }
}

namespace {

// The common part of every check: a real, dense, non-empty numeric array.
bool plain_numeric(const mxArray* a) {
    return a != nullptr && mxIsNumeric(a) && !mxIsLogical(a) && !mxIsEmpty(a) && !mxIsSparse(a) &&
           !mxIsComplex(a);
}

// A period that never ticks (infinite) or never compares (NaN) is no period.
bool valid_period(const mxArray* a) {
    // Reading before the array is checked is fine, since numeric_element gives 0.0 for a null or
    // empty array.
    const double period = numeric_element(a, 0);
    return plain_numeric(a) && period > 0.0 && std::isfinite(period) &&
           mxGetNumberOfElements(a) <= 1;
}

// Every identifier must fit the record's signed 32-bit field once truncated: NaN, infinities and
// values beyond the range would otherwise all saturate onto the same few identifiers.
bool valid_identifiers(const mxArray* a) {
    if (!plain_numeric(a)) return false;
    const std::size_t n = mxGetNumberOfElements(a);
    for (std::size_t i = 0; i < n; ++i) {
        const double id = numeric_element(a, i);
        // The bounds lie one beyond the limits and are exclusive: 2147483647.9 passes and
        // truncates to INT32_MAX, 2147483648.0 is refused.
        if (!(id > -2147483649.0 && id < 2147483648.0)) return false; // also NaN
    }
    return true;
}

} // namespace

const char* check_send_params(const mxArray* address, const mxArray* ids, const mxArray* period) {
    // The comparison is negated so that NaN, which compares false with everything, is refused too.
    if (!plain_numeric(address) || !(numeric_element(address, 0) >= 1.0))
        return "1st parameter to S-function must be an integer upper to 0!";
    if (!valid_identifiers(ids)) return "2nd parameter to S-function must be an integer array!";
    if (!valid_period(period)) return "3rd parameter to S-function must be a number upper to 0!";
    return nullptr;
}

const char* check_receive_params(const mxArray* ids, const mxArray* period) {
    if (!valid_identifiers(ids)) return "1st parameter to S-function must be an integer array!";
    if (!valid_period(period)) return "2nd parameter to S-function must be a number upper to 0!";
    return nullptr;
}

} // namespace pelidor::canbus
