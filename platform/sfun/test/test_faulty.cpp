// Test block that misbehaves on request. Dialog parameter: the fault mode; the block passes
// its input through (width 1) until its fault strikes at t >= 1 (outputs faults) or at once
// (initialisation faults). No start and no parameter check: calls of them are unexpected.
#include "platform/sfun/test/trace.hpp"

#include <cstdio>

using namespace pelidor::sfun;

namespace {
enum Fault {
    none = 0,
    status_in_outputs,      // set_error_status at t >= 1
    raise_in_outputs,       // mexErrMsgTxt at t >= 1
    bad_port_in_outputs,    // reads input port 5
    status_in_sizes,        // set_error_status during the size initialisation
    param_mismatch,         // declares 2 parameters (1 given)
    declares_states,        // one continuous state
    late_declaration,       // declares ports during outputs
    fixed_width_3,          // input and output of width 3
    refused_ports,          // asks for -2 input ports and gives up
    bad_type_in_outputs,    // declares a uint8 input and reads it as double at t >= 1
    status_in_sample_times, // set_error_status during the sample-time initialisation
    status_then_refusal     // sets an error status, then asks for -1 input ports
};

int mode_of(SimBlock* S) {
    double mode = 0.0;
    real_scalar(param(S, 0), mode);
    return static_cast<int>(mode);
}
} // namespace

static void mdl_initialize_sizes(SimBlock* S) {
    trace(S, "sizes");
    const int mode = num_params_given(S) == 1 ? mode_of(S) : none;
    if (mode == status_in_sizes) {
        set_error_status(S, "cannot size this block");
        return;
    }
    set_num_params(S, mode == param_mismatch ? 2 : 1);
    if (mode == status_then_refusal) {
        set_error_status(S, "first cause");
        set_num_input_ports(S, -1);
        return;
    }
    if (mode == refused_ports) {
        if (!set_num_input_ports(S, -2)) return;
    }
    if (!set_num_input_ports(S, 1) || !set_num_output_ports(S, 1)) return;
    const int width = mode == fixed_width_3 ? 3 : 1;
    set_input_port_width(S, 0, width);
    set_output_port_width(S, 0, width);
    if (mode == bad_type_in_outputs) set_input_port_data_type(S, 0, dtype_uint8);
    set_input_port_direct_feedthrough(S, 0, true);
    set_num_sample_times(S, 1);
    if (mode == declares_states) set_num_cont_states(S, 1);
}

static void mdl_initialize_sample_times(SimBlock* S) {
    trace(S, "sample_times");
    set_sample_time(S, 0, inherited_sample_time);
    if (mode_of(S) == status_in_sample_times) set_error_status(S, "no sample time for me");
}

static void mdl_outputs(SimBlock* S) {
    const double t = current_time(S);
    const int mode = mode_of(S);
    if (t >= 1.0) {
        char text[64];
        switch (mode) {
        case status_in_outputs:
            std::snprintf(text, sizeof text, "fault at t=%g", t);
            set_error_status(S, text);
            return;
        case raise_in_outputs:
            mexErrMsgTxt("raised in outputs");
        case bad_port_in_outputs:
            input_port_real_signal(S, 5);
            break;
        case late_declaration:
            set_num_input_ports(S, 2);
            break;
        case bad_type_in_outputs:
            input_port_real_signal(S, 0);
            break;
        default:
            break;
        }
    }
    if (mode == bad_type_in_outputs) return;
    const double* u = input_port_real_signal(S, 0);
    double* y = output_port_real_signal(S, 0);
    for (int i = 0; i < output_port_width(S, 0); ++i) y[i] = u[i];
}

static void mdl_terminate(SimBlock* S) {
    trace(S, "terminate");
}

PELIDOR_SFUN_BLOCK("test_faulty", {.initialize_sizes = mdl_initialize_sizes,
                                   .initialize_sample_times = mdl_initialize_sample_times,
                                   .outputs = mdl_outputs,
                                   .terminate = mdl_terminate});
