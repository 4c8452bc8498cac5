// The send block busout: once per period it packs the eight data bytes of each configured CAN
// identifier into a frame record and outputs them as one CAN_DATATYPE_ARRAY buffer; between
// ticks the buffer is empty. A trigger input mutes one identifier for a delay.
//   inputs 0..n-1: 8 x uint8 data bytes per identifier    input n: [address, identifier, delay]
//   output 0: one CAN_DATATYPE_ARRAY
// Dialog: block address, identifiers, period (seconds).
//
// Work data: rwork[0] last tick time (see step_tick), iwork[0] frame counter, pwork[0] the
// per-identifier tables and the record array (made at start, reused by every tick, freed at
// termination), pwork[1] the trigger seen at the last tick. Only major steps act: a minor step is a
// trial the solver may discard, so it neither ticks nor consumes a trigger; the output holds.
#include "canbus/can_block.hpp"
#include "canbus/can_frame.hpp"

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

using namespace pelidor::sfun;
using namespace pelidor::canbus;

namespace {

constexpr int param_address = 0;
constexpr int param_ids = 1;
constexpr int param_period = 2;
constexpr int trigger_width = 3; // address, identifier, delay

struct SendState {
    std::vector<std::int32_t> ids;     // CAN identifiers, in parameter order
    std::vector<double> next_emission; // identifier i goes out at ticks with t >= this
    std::vector<std::uint8_t> records; // room for one record per identifier
    double address = 0.0;              // block address the trigger must name
    double period = 0.0;               // seconds between ticks
};

void mdl_check_parameters(SimBlock* S) {
    const char* why =
        check_send_params(param(S, param_address), param(S, param_ids), param(S, param_period));
    if (why != nullptr) set_error_status(S, why);
}

void mdl_initialize_sizes(SimBlock* S) {
    if (num_params_given(S) != 3) {
        set_error_status(S, param_count_message);
        return;
    }
    set_num_params(S, 3);
    mdl_check_parameters(S);
    if (error_status(S) != nullptr) return; // sizes would come from a bad parameter
    const std::size_t n = mxGetNumberOfElements(param(S, param_ids));

    const int type = register_can_datatype(S);
    if (type == dtype_invalid) return;

    // The kit refuses more ports than it supports; keep the count in range for it to say so.
    const int inputs = static_cast<int>(std::min<std::size_t>(n + 1, INT_MAX));
    if (!set_num_input_ports(S, inputs) || !set_num_output_ports(S, 1)) return;
    for (int i = 0; i < inputs - 1; ++i) {
        set_input_port_width(S, i, 8);
        set_input_port_data_type(S, i, dtype_uint8);
        set_input_port_direct_feedthrough(S, i, true);
        set_input_port_contiguous(S, i, true);
    }
    const int trigger = inputs - 1;
    set_input_port_width(S, trigger, trigger_width);
    set_input_port_direct_feedthrough(S, trigger, true);
    set_input_port_contiguous(S, trigger, true);
    set_output_port_width(S, 0, 1);
    set_output_port_data_type(S, 0, type);

    set_num_cont_states(S, 0);
    set_num_disc_states(S, 0);
    set_num_sample_times(S, 0);
    set_num_modes(S, 0);
    set_num_nonsampled_zcs(S, 0);
    set_num_rwork(S, 1);
    set_num_iwork(S, 1);
    set_num_pwork(S, 2);
    set_options(S, 0);
}

// No sample time of its own: the block runs at every step and keeps its own period.
void mdl_initialize_sample_times(SimBlock*) {}

void mdl_start(SimBlock* S) {
    const mxArray* ids = param(S, param_ids);
    const std::size_t n = mxGetNumberOfElements(ids);
    auto state = std::make_unique<SendState>();
    state->ids.resize(n);
    for (std::size_t i = 0; i < n; ++i) state->ids[i] = can_identifier(numeric_element(ids, i));
    // Every identifier is due from the first tick on, also in a run at negative times.
    state->next_emission.assign(n, -std::numeric_limits<double>::infinity());
    state->records.assign(n * frame_record_size, 0);
    state->address = numeric_element(param(S, param_address), 0);
    state->period = numeric_element(param(S, param_period), 0);
    auto trigger = std::make_unique<double[]>(trigger_width); // zeroed
    rwork(S)[0] = no_step_yet; // time 0 until the first major step says otherwise
    iwork(S)[0] = 0;
    pwork(S)[0] = state.release();
    pwork(S)[1] = trigger.release();
}

void mdl_outputs(SimBlock* S) {
    if (!is_major_time_step(S)) return;
    auto& state = *static_cast<SendState*>(pwork(S)[0]);
    auto* out = static_cast<CanFrameBuffer*>(output_port_signal(S, 0));
    const double t = current_time(S);
    switch (step_tick(t, rwork(S)[0], state.period)) {
    case Tick::none:
        out->count = 0;
        out->records = nullptr;
        return;
    case Tick::overrun:
        set_error_status(S, overrun_message);
        return;
    case Tick::tick:
        break;
    }

    const std::size_t n = state.ids.size();
    const double* trigger = input_port_real_signal(S, static_cast<int>(n));
    auto* stored = static_cast<double*>(pwork(S)[1]);
    // A trigger acts once, when it changes; it names the identifier as it goes on the bus.
    if (std::memcmp(trigger, stored, trigger_width * sizeof(double)) != 0 &&
        trigger[0] == state.address)
        for (std::size_t i = 0; i < n; ++i)
            if (static_cast<double>(state.ids[i]) == trigger[1])
                state.next_emission[i] = t + trigger[2];

    auto counter = static_cast<std::uint16_t>(iwork(S)[0]);
    std::uint32_t count = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!(t >= state.next_emission[i])) continue;
        const auto* data =
            static_cast<const std::uint8_t*>(input_port_signal(S, static_cast<int>(i)));
        write_frame_record(state.records.data() + count * frame_record_size, state.ids[i], data,
                           counter++);
        ++count;
    }
    out->count = count;
    out->records = count != 0 ? state.records.data() : nullptr;

    rwork(S)[0] = t;
    iwork(S)[0] = counter;
    std::memcpy(stored, trigger, trigger_width * sizeof(double));
}

void mdl_terminate(SimBlock* S) {
    if (pwork(S) == nullptr) return; // sized without work slots: nothing was made
    auto* state = static_cast<SendState*>(pwork(S)[0]);
    if (state != nullptr) {
        // Started, so the output exists: leave no pointer to the freed records behind.
        auto* out = static_cast<CanFrameBuffer*>(output_port_signal(S, 0));
        out->count = 0;
        out->records = nullptr;
    }
    delete state;
    delete[] static_cast<double*>(pwork(S)[1]);
    pwork(S)[0] = nullptr;
    pwork(S)[1] = nullptr;
}

} // namespace

PELIDOR_SFUN_BLOCK("busout", {.initialize_sizes = mdl_initialize_sizes,
                              .check_parameters = mdl_check_parameters,
                              .initialize_sample_times = mdl_initialize_sample_times,
                              .start = mdl_start,
                              .outputs = mdl_outputs,
                              .terminate = mdl_terminate});
