// The receive block busin: reads a CAN_DATATYPE_ARRAY buffer at every step, latches the data
// bytes of the last frame of each configured identifier, and once per period copies the bytes
// of the identifiers that received a frame since the last tick to their output ports.
//   input 0: one CAN_DATATYPE_ARRAY          outputs 0..n-1: 8 x uint8 data bytes per identifier
// Dialog: identifiers, period (seconds).
//
// Work data: rwork[0] last tick time (see step_tick), pwork[0] the identifiers and latched bytes,
// pwork[1] the fresh flags (made at start, freed at termination). The buffer's records are read
// during the step only and copied. Only major steps act, as in the send block: a minor step neither
// latches nor ticks, and the outputs hold.
#include "canbus/can_block.hpp"
#include "canbus/can_frame.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

using namespace pelidor::sfun;
using namespace pelidor::canbus;

namespace {

constexpr int param_ids = 0;
constexpr int param_period = 1;

struct ReceiveState {
    std::vector<std::int32_t> ids;     // CAN identifiers, in parameter order
    std::vector<std::uint8_t> latched; // 8 bytes per identifier: its last frame's data
    double period = 0.0;               // seconds between ticks
};

void mdl_check_parameters(SimBlock* S) {
    const char* why = check_receive_params(param(S, param_ids), param(S, param_period));
    if (why != nullptr) set_error_status(S, why);
}

void mdl_initialize_sizes(SimBlock* S) {
    if (num_params_given(S) != 2) {
        set_error_status(S, param_count_message);
        return;
    }
    set_num_params(S, 2);
    mdl_check_parameters(S);
    if (error_status(S) != nullptr) return; // sizes would come from a bad parameter
    const std::size_t n = mxGetNumberOfElements(param(S, param_ids));

    const int type = register_can_datatype(S);
    if (type == dtype_invalid) return;

    const int outputs = static_cast<int>(std::min<std::size_t>(n, INT_MAX));
    if (!set_num_input_ports(S, 1) || !set_num_output_ports(S, outputs)) return;
    set_input_port_width(S, 0, 1);
    set_input_port_data_type(S, 0, type);
    set_input_port_direct_feedthrough(S, 0, true);
    set_input_port_contiguous(S, 0, true);
    for (int i = 0; i < outputs; ++i) {
        set_output_port_width(S, i, 8);
        set_output_port_data_type(S, i, dtype_uint8);
    }

    set_num_cont_states(S, 0);
    set_num_disc_states(S, 0);
    set_num_sample_times(S, 0);
    set_num_modes(S, 0);
    set_num_nonsampled_zcs(S, 0);
    set_num_rwork(S, 1);
    set_num_pwork(S, 2);
    set_options(S, 0);
}

// No sample time of its own: the block runs at every step and keeps its own period.
void mdl_initialize_sample_times(SimBlock*) {}

void mdl_start(SimBlock* S) {
    const mxArray* ids = param(S, param_ids);
    const std::size_t n = mxGetNumberOfElements(ids);
    auto state = std::make_unique<ReceiveState>();
    state->ids.resize(n);
    for (std::size_t i = 0; i < n; ++i) state->ids[i] = can_identifier(numeric_element(ids, i));
    state->latched.assign(n * frame_data_size, 0);
    state->period = numeric_element(param(S, param_period), 0);
    auto fresh = std::make_unique<std::uint8_t[]>(n); // zeroed
    rwork(S)[0] = no_step_yet; // time 0 until the first major step says otherwise
    pwork(S)[0] = state.release();
    pwork(S)[1] = fresh.release();
}

void mdl_outputs(SimBlock* S) {
    if (!is_major_time_step(S)) return;
    auto& state = *static_cast<ReceiveState*>(pwork(S)[0]);
    std::uint8_t* latched = state.latched.data();
    auto* fresh = static_cast<std::uint8_t*>(pwork(S)[1]);
    const double t = current_time(S);
    const Tick tick = step_tick(t, rwork(S)[0], state.period);
    if (tick == Tick::overrun) {
        set_error_status(S, overrun_message);
        return;
    }

    // Every step, tick or not: later frames of an identifier overwrite earlier ones. A buffer
    // without records reads as empty whatever its count says.
    const auto* in = static_cast<const CanFrameBuffer*>(input_port_signal(S, 0));
    const std::size_t n = state.ids.size();
    if (in->records != nullptr) {
        for (std::uint32_t r = 0; r < in->count; ++r) {
            const std::uint8_t* record = in->records + r * frame_record_size;
            const std::int32_t id = frame_record_id(record);
            for (std::size_t i = 0; i < n; ++i) {
                if (state.ids[i] != id) continue;
                fresh[i] = 1;
                std::memcpy(latched + i * frame_data_size, frame_record_data(record),
                            frame_data_size);
            }
        }
    }

    if (tick == Tick::none) return;
    for (std::size_t i = 0; i < n; ++i) {
        if (fresh[i] == 0) continue; // keeps its previous bytes
        std::memcpy(output_port_signal(S, static_cast<int>(i)), latched + i * frame_data_size,
                    frame_data_size);
        fresh[i] = 0;
    }
    rwork(S)[0] = t;
}

void mdl_terminate(SimBlock* S) {
    if (pwork(S) == nullptr) return; // sized without work slots: nothing was made
    delete static_cast<ReceiveState*>(pwork(S)[0]);
    delete[] static_cast<std::uint8_t*>(pwork(S)[1]);
    pwork(S)[0] = nullptr;
    pwork(S)[1] = nullptr;
}

} // namespace

PELIDOR_SFUN_BLOCK("busin", {.initialize_sizes = mdl_initialize_sizes,
                             .check_parameters = mdl_check_parameters,
                             .initialize_sample_times = mdl_initialize_sample_times,
                             .start = mdl_start,
                             .outputs = mdl_outputs,
                             .terminate = mdl_terminate});
