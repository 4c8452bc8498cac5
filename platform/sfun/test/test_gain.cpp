// Test block: y = k u on vectors of any width (dynamic widths), k a checked dialog parameter.
// Traces every method, and at size initialisation what the kit says about the model.
#include "platform/sfun/test/trace.hpp"

using namespace pelidor::sfun;

// The trace call comes before the parameter count is checked, so a block given the wrong number of
// parameters still leaves its sizes event.
static void mdl_initialize_sizes(SimBlock* S) {
    trace(S, std::string("sizes model=") + root_model_name(S) +
                 " variable=" + (is_variable_step_solver(S) ? "1" : "0"));
    set_num_params(S, 1);
    if (num_params_given(S) != num_params(S)) return;
    if (!set_num_input_ports(S, 1) || !set_num_output_ports(S, 1)) return;
    // Both widths stay open here; mdl_outputs loops over the output width alone and so relies on
    // the input having the same one.
    set_input_port_width(S, 0, dynamic_size);
    set_input_port_direct_feedthrough(S, 0, true);
    set_output_port_width(S, 0, dynamic_size);
    set_num_sample_times(S, 1);
    set_options(S, 0x20080002u);
}

// The value read is dropped: this only vets the parameter, so that mdl_outputs can take element 0
// without testing it again.
static void mdl_check_parameters(SimBlock* S) {
    trace(S, "check");
    double k = 0.0;
    if (!real_scalar(param(S, 0), k)) set_error_status(S, "gain must be a real scalar");
}

static void mdl_initialize_sample_times(SimBlock* S) {
    trace(S, "sample_times");
    set_sample_time(S, 0, inherited_sample_time);
    set_offset_time(S, 0, 0.0);
}

static void mdl_outputs(SimBlock* S) {
    const double k = mxGetPr(param(S, 0))[0];
    // One pointer per element, so the inputs need not lie side by side: k = 2 with inputs 1 and 3
    // gives 2 and 6.
    const double* const* u = input_port_real_signal_ptrs(S, 0);
    double* y = output_port_real_signal(S, 0);
    const int width = output_port_width(S, 0);
    for (int i = 0; i < width; ++i) y[i] = k * *u[i];
}

static void mdl_terminate(SimBlock* S) {
    trace(S, "terminate");
}

PELIDOR_SFUN_BLOCK("test_gain", {.initialize_sizes = mdl_initialize_sizes,
                                 .check_parameters = mdl_check_parameters,
                                 .initialize_sample_times = mdl_initialize_sample_times,
                                 .outputs = mdl_outputs,
                                 .terminate = mdl_terminate});
