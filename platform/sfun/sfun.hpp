// Block kit: what a block module is written against. The kit is a static library
// (pelidor_sfun) compiled into every block module; it supplies the module's single exported
// entry, mexFunction, and dispatches the host's method calls to the block's methods.
//
// ---- Writing a block ----
//   #include "platform/sfun/sfun.hpp"
//   using namespace pelidor::sfun;
//
//   static void mdl_initialize_sizes(SimBlock* S) {
//       set_num_params(S, 1);
//       if (num_params_given(S) != num_params(S)) return; // the kit reports the mismatch
//       if (!set_num_input_ports(S, 1) || !set_num_output_ports(S, 1)) return;
//       set_input_port_width(S, 0, dynamic_size);
//       set_input_port_direct_feedthrough(S, 0, true);
//       set_output_port_width(S, 0, dynamic_size);
//       set_num_sample_times(S, 1);
//   }
//   static void mdl_initialize_sample_times(SimBlock* S) {
//       set_sample_time(S, 0, inherited_sample_time);
//       set_offset_time(S, 0, 0.0);
//   }
//   static void mdl_outputs(SimBlock* S) { ... }
//   static void mdl_terminate(SimBlock*) {}
//
//   PELIDOR_SFUN_BLOCK("gain", {.initialize_sizes = mdl_initialize_sizes,
//                               .initialize_sample_times = mdl_initialize_sample_times,
//                               .outputs = mdl_outputs,
//                               .terminate = mdl_terminate});
//
// PELIDOR_SFUN_BLOCK(name, methods) may appear once per module, at namespace scope. `name` is
// the block's own name (used as the model name on a direct call). Build the module with the
// CMake function pelidor_add_sfun_module(<name> SOURCES ... [LIBS ...]): a loadable module
// "<name>.so" compiled with hidden visibility, exporting mexFunction only. Tests that load
// modules: pelidor_use_sfun_modules(<test> <module>...) defines <MODULE>_MODULE as its path.
//
// ---- Methods (SfunMethods) ----
// Mandatory: initialize_sizes, initialize_sample_times, outputs, terminate. Optional: start,
// check_parameters (a host call of an absent one is reported as an unexpected call). A run:
//   initialize_sizes -> check_parameters -> initialize_sample_times -> start
//   -> outputs (every step that concerns the block) ... -> terminate.
// terminate runs for every block whose size initialisation succeeded, also when a later
// step of the initialisation failed and start never ran: work slots start zeroed, so check
// pointer slots for null there.
//
// ---- Errors ----
// set_error_status(S, text) marks the running method as failed (the text is copied; the last
// one set wins); the host stops the run after the method returns and reports
// "Block '<model>/<block>' (<method>): <text>". mexErrMsgTxt inside a method has the same
// effect and abandons the method at once. The kit's own checks (bad port, parameter or sample
// time index, wrong data type, a declaration outside the size initialisation, an absent
// method called) show an "errordlg" through mexCallMATLAB, set the error status unless one is
// already set (the earlier one is usually the cause) and abandon the method. After the size
// initialisation the kit compares the declared and the given number of parameters:
// "the block expects N parameter(s) but M were given".
//
// ---- Direct call ----
// When MATLAB calls the module itself (not a host), the kit runs the size initialisation alone,
// with the block's own name as the model name, the call's arguments as dialog parameters, a
// fixed-step solver and time 0. An error status becomes a MATLAB error. Results, when asked:
// plhs[0] = [input ports, output ports, declared parameters, sample times, options word],
// plhs[1] = input port widths, plhs[2] = output port widths (rows; -1 for a dynamic width).
//
// ---- Host behaviour blocks may rely on ----
// - A new port is of width 1, type double, without direct feedthrough, until declared.
// - Dynamic widths: an input takes the width of the output feeding it (or the width the driver
//   gave an unconnected input, else 1); a dynamic output takes the width of input port 0 when
//   the block has inputs, else 1. Connected ports must agree in width and data type.
// - Sample times: none, inherited (-1) or continuous (0) -> the outputs method runs at every
//   step, major and minor; a discrete period p with offset o -> at major steps where
//   t = o + k p. Minor steps exist only with a variable-step solver.
// - Output storage is zero-filled (custom types: their zero value) and stays put for the run;
//   an input reads its source's storage directly, contiguous, so both the element pointers and
//   the one-piece signal are valid for every input.
// - Blocks run in an order where every direct-feedthrough input is computed before it is read.
#pragma once

#include "mex.h"

#include <cstdint>

namespace pelidor::sfun {

struct SimBlock; // the host's record of one block instance (opaque to blocks)

// ---- constants ----
inline constexpr int dynamic_size = -1;
inline constexpr double inherited_sample_time = -1.0;
inline constexpr double continuous_sample_time = 0.0;

// Built-in data types; custom types get ids from dtype_first_custom on.
enum DataType : int {
    dtype_invalid = -1,
    dtype_double = 0,
    dtype_single,
    dtype_int8,
    dtype_uint8,
    dtype_int16,
    dtype_uint16,
    dtype_int32,
    dtype_uint32,
    dtype_boolean, // one byte, 0 or 1
    dtype_first_custom = 16
};

inline constexpr int max_ports = 4096;         // per direction
inline constexpr int max_work_slots = 1 << 20; // per kind

// ---- the block's methods ----
struct SfunMethods {
    void (*initialize_sizes)(SimBlock* S) = nullptr;
    void (*check_parameters)(SimBlock* S) = nullptr;
    void (*initialize_sample_times)(SimBlock* S) = nullptr;
    void (*start)(SimBlock* S) = nullptr;
    void (*outputs)(SimBlock* S) = nullptr;
    void (*terminate)(SimBlock* S) = nullptr;
};

struct SfunBlockInfo {
    const char* name; // the block's own name
    SfunMethods methods;
};

// ---- model and time ----
const char* root_model_name(const SimBlock* S); // name of the model holding the block
const char* block_path(const SimBlock* S);      // "model/block"
bool is_variable_step_solver(const SimBlock* S);
bool is_major_time_step(const SimBlock* S);
bool is_minor_time_step(const SimBlock* S);
double current_time(const SimBlock* S);

// ---- dialog parameters ----
void set_num_params(SimBlock* S, int count);  // size initialisation only
int num_params(const SimBlock* S);            // declared
int num_params_given(const SimBlock* S);      // given on the dialog
const mxArray* param(SimBlock* S, int index); // kit check: 0 <= index < given

// ---- ports (declarations: size initialisation only; false: refused, error status set) ----
bool set_num_input_ports(SimBlock* S, int count);
bool set_num_output_ports(SimBlock* S, int count);
bool set_input_port_width(SimBlock* S, int port, int width); // width >= 1 or dynamic_size
bool set_output_port_width(SimBlock* S, int port, int width);
bool set_input_port_data_type(SimBlock* S, int port, int type); // built-in or registered id
bool set_output_port_data_type(SimBlock* S, int port, int type);
void set_input_port_direct_feedthrough(SimBlock* S, int port, bool direct);
void set_input_port_contiguous(SimBlock* S, int port, bool contiguous);

int num_input_ports(const SimBlock* S);
int num_output_ports(const SimBlock* S);
int input_port_width(SimBlock* S, int port); // resolved by the host after size init
int output_port_width(SimBlock* S, int port);
int input_port_data_type(SimBlock* S, int port);
int output_port_data_type(SimBlock* S, int port);

// Signal access during start, outputs and terminate (kit checks the index; the typed forms also
// check the data type is dtype_double).
const void* input_port_signal(SimBlock* S, int port);             // elements in one piece
const void* const* input_port_signal_ptrs(SimBlock* S, int port); // one pointer per element
const double* input_port_real_signal(SimBlock* S, int port);
const double* const* input_port_real_signal_ptrs(SimBlock* S, int port);
void* output_port_signal(SimBlock* S, int port);
double* output_port_real_signal(SimBlock* S, int port);

// ---- custom data types (size initialisation; shared by every block of the model) ----
// Registers `name` (or finds it when another block did) and returns its id; dtype_invalid when
// the name is empty or longer than 63 characters.
int register_data_type(SimBlock* S, const char* name);
// Sets the element size; false for a non-custom id, size 0 or a size other than the one the
// type already has.
bool set_data_type_size(SimBlock* S, int type, int size);
// Copies the type's zero value (size bytes); false when the id is not custom or has no size.
bool set_data_type_zero(SimBlock* S, int type, const void* zero);
int data_type_id(const SimBlock* S, const char* name); // dtype_invalid when unknown
int data_type_size(const SimBlock* S, int type);       // 0 when unknown

// ---- sample times ----
void set_num_sample_times(SimBlock* S, int count); // size initialisation only
int num_sample_times(const SimBlock* S);
void set_sample_time(SimBlock* S, int index, double period);
void set_offset_time(SimBlock* S, int index, double offset);
double sample_time(SimBlock* S, int index);
double offset_time(SimBlock* S, int index);

// ---- work slots and other counts (size initialisation only) ----
void set_num_rwork(SimBlock* S, int count);
void set_num_iwork(SimBlock* S, int count);
void set_num_pwork(SimBlock* S, int count);
int num_rwork(const SimBlock* S);
int num_iwork(const SimBlock* S);
int num_pwork(const SimBlock* S);
double* rwork(SimBlock* S); // count slots, zeroed before start; null when count is 0
int* iwork(SimBlock* S);
void** pwork(SimBlock* S);
// Our host integrates no states: a block declaring states is refused at initialisation.
void set_num_cont_states(SimBlock* S, int count);
void set_num_disc_states(SimBlock* S, int count);
void set_num_modes(SimBlock* S, int count);
void set_num_nonsampled_zcs(SimBlock* S, int count);

// ---- options and errors ----
void set_options(SimBlock* S, std::uint32_t options);
std::uint32_t options(const SimBlock* S);
void set_error_status(SimBlock* S, const char* message); // copied; null counts as ""
const char* error_status(const SimBlock* S);             // null while none is set

// ---- registration (used by PELIDOR_SFUN_BLOCK) ----
} // namespace pelidor::sfun

// Supplied by the module (through PELIDOR_SFUN_BLOCK), called by the kit's mexFunction.
const pelidor::sfun::SfunBlockInfo& pelidor_sfun_block_info();

#define PELIDOR_SFUN_BLOCK(block_name, ...)                                                        \
    const pelidor::sfun::SfunBlockInfo& pelidor_sfun_block_info() {                                \
        static const pelidor::sfun::SfunBlockInfo info{block_name,                                 \
                                                       pelidor::sfun::SfunMethods __VA_ARGS__};    \
        return info;                                                                               \
    }                                                                                              \
    /* keeps the kit's entry in the module: nothing else in the block needs to name it */          \
    [[maybe_unused]] __attribute__((used)) static void (*const pelidor_sfun_entry)(                \
        int, mxArray**, int, const mxArray**) = &mexFunction
