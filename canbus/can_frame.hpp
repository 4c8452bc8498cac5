// The CAN frame buffer shared by the send and receive blocks: the value of one
// CAN_DATATYPE_ARRAY signal, the 19-byte frame record it points at, the period arithmetic both
// blocks use, and their dialog parameter checks. Nothing here depends on the block kit, so the
// record layout can be checked without a host.
//
// Ownership: a buffer's records belong to the send block that wrote them. They stay valid for
// the whole run (the block writes every tick into one array made at start) and are released
// when the block terminates, which also resets the buffer to empty.
#pragma once

#include "mex.h"

#include <cstddef>
#include <cstdint>

namespace pelidor::canbus {

// Name under which both blocks register the buffer type.
inline constexpr const char* can_datatype_name = "CAN_DATATYPE_ARRAY";

// One CAN_DATATYPE_ARRAY value. On a 32-bit build this is 8 bytes; here the pointer is 8 bytes
// wide, so the type is registered with sizeof(CanFrameBuffer) (16) and a zero of that size.
struct CanFrameBuffer {
    std::uint32_t count;         // number of frame records
    const std::uint8_t* records; // first record; null when count is 0
};
inline constexpr int can_datatype_size = static_cast<int>(sizeof(CanFrameBuffer));

// Frame record: 19 bytes, packed, little-endian, records back to back.
inline constexpr std::size_t frame_record_size = 19;
inline constexpr std::size_t frame_id_offset = 3;       // signed 32-bit identifier
inline constexpr std::size_t frame_data_offset = 7;     // eight data bytes
inline constexpr std::size_t frame_length_offset = 15;  // always 8
inline constexpr std::size_t frame_counter_offset = 17; // unsigned 16-bit, wraps
inline constexpr std::size_t frame_data_size = 8;

// Writes a whole record: reserved bytes 0, the identifier, the data, length 8, the counter.
void write_frame_record(std::uint8_t* record, std::int32_t id, const std::uint8_t* data,
                        std::uint16_t counter);
std::int32_t frame_record_id(const std::uint8_t* record);
std::uint16_t frame_record_counter(const std::uint8_t* record);
inline const std::uint8_t* frame_record_data(const std::uint8_t* record) {
    return record + frame_data_offset;
}

// A CAN identifier from a dialog value: truncated toward zero; values beyond the signed
// 32-bit range saturate and NaN gives 0, instead of an undefined conversion.
std::int32_t can_identifier(double value);

// Outcome of one step against a block's own period, from floor((t - last) / period).
enum class Tick { none, tick, overrun };
// A step that lands on a tick up to rounding (0.3 - 0.2 against a period of 0.1) counts as a
// tick: a relative tolerance of 1e-9 of the period absorbs the error of the subtraction. An
// overrun is a step of two periods or more, a time before the last tick, or a NaN time.
Tick period_tick(double t, double last_tick, double period);

// Last tick time of a block that has not run a major step yet.
inline constexpr double no_step_yet = __builtin_nan("");
// period_tick for a block's step, last_tick being its work slot (no_step_yet after start).
// Time 0 is the reference of the first tick. A run whose first step is two periods or more
// away from 0 (a start time of 10 s, or a negative one) takes that first step as the
// reference instead of failing with an overrun no step caused. The caller stores t in
// last_tick at a tick.
Tick step_tick(double t, double& last_tick, double period);

// The message both blocks raise on an overrun.
inline constexpr const char* overrun_message =
    "Simulation step was greater than the S-Function period, ensure max simulation step is "
    "lower than this period !\n";
inline constexpr const char* param_count_message =
    "The number of defined parametres does not match the number of parameters on the dialog "
    "of this S-function!";

// Element i of a numeric array of any numeric class, as a double (0 for anything else).
double numeric_element(const mxArray* array, std::size_t i);

// Dialog checks, in order; each returns the first failure's message or null. Identifiers must be
// finite and fit a signed 32-bit identifier once truncated; the period must be finite.
// Send block: block address, identifiers, period.
const char* check_send_params(const mxArray* address, const mxArray* ids, const mxArray* period);
// Receive block: identifiers, period.
const char* check_receive_params(const mxArray* ids, const mxArray* period);

} // namespace pelidor::canbus
