// Block kit: the module's exported entry, the dispatch of host calls to the block's methods,
// the direct-call path, and the accessors blocks use. Everything the kit checks on a block's
// behalf (indices, types, declaration phase) ends the method through kit_fail, which leaves
// the reason in the error status; no exception leaves a host call.
#pragma GCC visibility push(default)
#include "mex.h"
#pragma GCC visibility pop

#include "platform/sfun/sfun.hpp"
#include "platform/sfun/sim_block.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>

namespace pelidor::sfun {
namespace {

// Thrown by kit_fail after the error status is set; caught by the dispatch.
struct KitAbort {};

// Indexed by method code, so the order must follow the Method values. The assertion below catches
// a missing or extra name, but not two swapped ones.
const char* const method_names[] = {
    "size initialisation", "parameter check", "sample-time initialisation", "start", "outputs",
    "termination"};
static_assert(sizeof method_names / sizeof method_names[0] == method_count);

// The argument arrays are created and destroyed here, since mexCallMATLAB does not take them over.
// The status is ignored: the error is reported through the block record, and the dialog is only an
// extra.
void show_dialog(const char* text) {
    mxArray* args[2] = {mxCreateString(text), mxCreateString("Block kit error")};
    mexCallMATLAB(0, nullptr, 2, args, "errordlg");
    mxDestroyArray(args[0]);
    mxDestroyArray(args[1]);
}

// Reports a misuse of the kit by the block: dialog, error status, method abandoned.
[[noreturn, gnu::format(printf, 2, 3)]] void kit_fail(SimBlock* S, const char* format, ...) {
    // vsnprintf cuts a longer message to 511 characters plus the terminator. The text is formatted
    // before anything else, because the arguments may point into S->error, which is assigned
    // below.
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // An earlier error status is usually the cause of the misuse: it stays.
    if (!S->has_error) {
        S->error = text;
        S->has_error = true;
    }
    try {
        show_dialog(text);
    } catch (...) { // a failing dialog must not hide the first error
    }
    throw KitAbort{};
}

// Declarations are tied to the size initialisation. in_phase keeps the code of the running method
// in S->phase and sets it to -1 afterwards, so a declaration made outside any method is refused as
// well.
void require_phase(SimBlock* S, const char* what) {
    if (S->phase != method_initialize_sizes)
        kit_fail(S, "%s can only be declared during the size initialisation", what);
}

// Checks the index before every port access: with two ports, 0 and 1 pass, while -1 and 2 end the
// method. The reference points into S->inputs and becomes invalid when set_num_input_ports
// replaces the vector.
SfunPort& input_at(SimBlock* S, int port) {
    if (port < 0 || port >= static_cast<int>(S->inputs.size()))
        kit_fail(S, "input port %d does not exist (the block has %zu)", port, S->inputs.size());
    return S->inputs[static_cast<std::size_t>(port)];
}

// The counterpart for outputs; its reference lasts only until set_num_output_ports is called
// again.
SfunPort& output_at(SimBlock* S, int port) {
    if (port < 0 || port >= static_cast<int>(S->outputs.size()))
        kit_fail(S, "output port %d does not exist (the block has %zu)", port, S->outputs.size());
    return S->outputs[static_cast<std::size_t>(port)];
}

// Must run before a signal is cast to double, since the signal itself is an untyped pointer. dir
// only completes the message.
void require_real(SimBlock* S, const SfunPort& p, const char* dir, int port) {
    if (p.data_type != dtype_double) kit_fail(S, "%s port %d is not of type double", dir, port);
}

// Accepts the built-in range and the custom types registered so far. With two registered types,
// dtype_first_custom and the id after it are valid, and the next one is not. Without a registry
// only built-in types pass.
bool valid_type(const SimBlock* S, int type) {
    if (type >= dtype_double && type <= dtype_boolean) return true;
    return S->types != nullptr && type >= dtype_first_custom &&
           type - dtype_first_custom < static_cast<int>(S->types->types.size());
}

// Turns a type id into its registry entry, or null if the id is built-in, unknown or has no
// registry behind it. The pointer refers to a vector element, so registering another type may
// invalidate it.
CustomType* custom(const SimBlock* S, int type) {
    if (S->types == nullptr || type < dtype_first_custom) return nullptr;
    const auto index = static_cast<std::size_t>(type - dtype_first_custom);
    return index < S->types->types.size() ? &S->types->types[index] : nullptr;
}

// Refusal of a declaration: the block is told (false) and the reason is kept, unless an
// earlier error status already explains the failure.
bool refuse(SimBlock* S, const char* what, int value) {
    // Unlike kit_fail this shows no dialog and does not abandon the method; the block decides how
    // to go on. The error status is set all the same, so the method counts as failed even if the
    // block ignores the false.
    char text[256];
    std::snprintf(text, sizeof text, "invalid %s (%d)", what, value);
    if (!S->has_error) {
        S->error = text;
        S->has_error = true;
    }
    return false;
}

// Shared by the simple count declarations. field is a member of S and is written only after both
// checks, so a refused count leaves the old value. Zero and limit itself are accepted.
void set_count(SimBlock* S, int& field, int count, const char* what, int limit) {
    require_phase(S, what);
    if (count < 0 || count > limit) kit_fail(S, "invalid %s (%d)", what, count);
    field = count;
}

// Lets the size initialisation run again on the same record without adding to earlier
// declarations. Registered data types are not part of this and stay in the registry.
void reset_declarations(SimBlock* S) {
    S->num_params_declared = 0;
    S->inputs.clear();
    S->outputs.clear();
    S->num_sample_times = 0;
    S->sample_periods.clear();
    S->sample_offsets.clear();
    S->num_rwork = S->num_iwork = S->num_pwork = 0;
    S->num_cont_states = S->num_disc_states = S->num_modes = S->num_nonsampled_zcs = 0;
    S->options = 0;
}

using method_fn = void (*)(SimBlock*);

// The single mapping from method code to function pointer. Null means either that the block has no
// such method or that the code is unknown; dispatch rules out the second case beforehand.
method_fn method_of(const SfunMethods& m, int method) {
    switch (method) {
    case method_initialize_sizes:
        return m.initialize_sizes;
    case method_check_parameters:
        return m.check_parameters;
    case method_initialize_sample_times:
        return m.initialize_sample_times;
    case method_start:
        return m.start;
    case method_outputs:
        return m.outputs;
    case method_terminate:
        return m.terminate;
    default:
        return nullptr;
    }
}

// Sets one bit for each method the block supplies, so a record can tell which methods exist
// without access to the module's table.
std::uint32_t present_methods(const SfunMethods& m) {
    std::uint32_t bits = 0;
    for (int i = 0; i < method_count; ++i)
        if (method_of(m, i) != nullptr) bits |= method_bit(static_cast<Method>(i));
    return bits;
}

const Method mandatory[] = {method_initialize_sizes, method_initialize_sample_times, method_outputs,
                            method_terminate};

// Runs one method of the block with S in that method's phase: a kit failure has already set
// the error; any other exception becomes the block's error.
template <class Body>
inline void in_phase(SimBlock* S, int method, Body&& body) {
    // The phase must be set before the body runs, because the declaration checks read it. Every
    // exception is caught below, so the reset to -1 after the handlers is reached on each path.
    S->phase = method;
    try {
        body();
    } catch (const KitAbort&) {
    } catch (const std::exception& e) {
        // Replaces any earlier error text, unlike kit_fail, which keeps the first one.
        S->error = e.what();
        S->has_error = true;
    } catch (...) {
        // Uses method as an index, so callers must pass a valid code; dispatch checks the range
        // before it gets here.
        S->error = std::string("unknown failure in the ") + method_names[method] + " method";
        S->has_error = true;
    }
    S->phase = -1;
}

// Runs one method of the block on S; afterwards S->has_error tells whether it failed.
// The outputs method runs at every step of every block: once the size initialisation has filled
// in the module's name and methods, it goes straight to the block's method.
inline bool dispatch_step(SimBlock* S, int method, const SfunBlockInfo& info) {
    // False means that nothing has run and dispatch has to take its full path. Any method but
    // outputs, a block without an outputs method, and a record not yet carrying this module's name
    // all end up there.
    if (method != method_outputs || info.methods.outputs == nullptr || S->module_name != info.name)
        return false;
    in_phase(S, method, [&] { info.methods.outputs(S); });
    return true;
}

// Fills in the module's identity, checks the method code, then runs the method in its phase.
// Failures are not returned: they are left in S->error and S->has_error for the caller to read.
void dispatch(SimBlock* S, int method) {
    const SfunBlockInfo& info = pelidor_sfun_block_info();
    if (dispatch_step(S, method, info)) return;
    // Set before the method code is checked, so the record names its module even when the call is
    // then refused.
    S->module_name = info.name;
    S->methods_present = present_methods(info.methods);
    // Has to come before in_phase, which would otherwise index method_names with a code outside
    // the table.
    if (method < 0 || method >= method_count) {
        char text[64];
        std::snprintf(text, sizeof text, "unknown method code %d", method);
        S->error = text;
        S->has_error = true;
        return;
    }
    in_phase(S, method, [&] {
        // Old declarations are cleared and the mandatory methods checked before the block's own
        // code runs, so an incomplete block fails at once and not at a later step.
        if (method == method_initialize_sizes) {
            reset_declarations(S);
            for (Method m : mandatory)
                if (method_of(info.methods, m) == nullptr)
                    kit_fail(S, "block '%s' lacks its mandatory %s method", info.name,
                             method_names[m]);
        }
        const method_fn fn = method_of(info.methods, method);
        if (fn == nullptr)
            kit_fail(S, "unexpected call of the %s method, which the block does not have",
                     method_names[method]);
        fn(S);
        // Compared only after the block has declared its count. If it declares 3 and 2 were given,
        // the message reads "the block expects 3 parameter(s) but 2 were given". An error already
        // present skips the comparison, since the block may have returned before declaring
        // anything.
        if (method == method_initialize_sizes && !S->has_error &&
            S->num_params_declared != S->num_params_given)
            kit_fail(S, "the block expects %d parameter(s) but %d were given",
                     S->num_params_declared, S->num_params_given);
    });
}

// Copies the values into a new 1 x n array. An empty vector gives a 1 x 0 array without data, so
// the copy is skipped.
mxArray* row(const std::vector<double>& values) {
    mxArray* a = mxCreateDoubleMatrix(1, values.size(), mxREAL);
    if (!values.empty()) std::memcpy(mxGetPr(a), values.data(), values.size() * sizeof(double));
    return a;
}

// MATLAB called the module itself: size initialisation only, named after the block.
void direct_call(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    const SfunBlockInfo& info = pelidor_sfun_block_info();
    // Registry and record live on the stack, so data types the block registers here vanish with
    // the call and never reach a model.
    TypeRegistry types;
    SimBlock record;
    record.model_name = info.name;
    record.block_path = info.name;
    record.params = prhs;
    // A negative count becomes zero, so param() refuses every index and prhs is never read.
    record.num_params_given = nrhs < 0 ? 0 : nrhs;
    record.types = &types;
    dispatch(&record, method_initialize_sizes);
    // An error ends the call before any result is assigned. An empty text is replaced, so that
    // MATLAB always shows a reason.
    if (record.has_error) {
        const std::string text = record.error.empty() ? "Size initialisation failed" : record.error;
        mexErrMsgTxt(text.c_str());
    }
    // The order is the caller's only key to the numbers: input ports, output ports, declared
    // parameters, sample times, options. A block with one input of width 3 and two outputs of
    // width 1 gives 1 and 2 in front, then the rows {3} and {1, 1}.
    std::vector<double> summary = {
        static_cast<double>(record.inputs.size()), static_cast<double>(record.outputs.size()),
        static_cast<double>(record.num_params_declared),
        static_cast<double>(record.num_sample_times), static_cast<double>(record.options)};
    std::vector<double> in, out;
    // Widths are passed on as declared, so a port left to the host shows up as dynamic_size.
    for (const SfunPort& p : record.inputs) in.push_back(p.width);
    for (const SfunPort& p : record.outputs) out.push_back(p.width);
    // Each result is created only if it was requested, as plhs may have no slot for the others.
    if (nlhs >= 1) plhs[0] = row(summary);
    if (nlhs >= 2) plhs[1] = row(in);
    if (nlhs >= 3) plhs[2] = row(out);
}

} // namespace

// ---- model and time ----
const char* root_model_name(const SimBlock* S) {
    return S->model_name;
}
const char* block_path(const SimBlock* S) {
    return S->block_path;
}
bool is_variable_step_solver(const SimBlock* S) {
    return S->variable_step;
}
bool is_major_time_step(const SimBlock* S) {
    return S->major_step;
}
bool is_minor_time_step(const SimBlock* S) {
    return !S->major_step;
}
double current_time(const SimBlock* S) {
    return S->time;
}

// ---- parameters ----
void set_num_params(SimBlock* S, int count) {
    // Only records what the block expects; the comparison with the parameters given follows in
    // dispatch, once the block's method has returned.
    set_count(S, S->num_params_declared, count, "number of parameters", max_ports);
}
int num_params(const SimBlock* S) {
    return S->num_params_declared;
}
int num_params_given(const SimBlock* S) {
    return S->num_params_given;
}
// Bounded by the parameters given, not those declared, because S->params has only that many
// entries. Indices start at 0 but the message counts from 1: index 2 with two given reports
// "parameter 3 does not exist (2 given)".
const mxArray* param(SimBlock* S, int index) {
    if (index < 0 || index >= S->num_params_given)
        kit_fail(S, "parameter %d does not exist (%d given)", index + 1, S->num_params_given);
    return S->params[index];
}

// ---- ports ----
bool set_num_input_ports(SimBlock* S, int count) {
    // A wrong phase abandons the method, while a bad count is only refused with false.
    require_phase(S, "input ports");
    if (count < 0 || count > max_ports) return refuse(S, "number of input ports", count);
    // Replaces all ports with default ones, so widths and types set before this call are lost.
    // Declare the count first, then the properties of each port.
    S->inputs.assign(static_cast<std::size_t>(count), SfunPort{});
    return true;
}

// Works like the input side: the count comes first, since assigning it resets every output port.
bool set_num_output_ports(SimBlock* S, int count) {
    require_phase(S, "output ports");
    if (count < 0 || count > max_ports) return refuse(S, "number of output ports", count);
    S->outputs.assign(static_cast<std::size_t>(count), SfunPort{});
    return true;
}

bool set_input_port_width(SimBlock* S, int port, int width) {
    require_phase(S, "port widths");
    // A port that does not exist ends the method, whereas a bad width returns false and leaves the
    // old width in place. Valid widths are dynamic_size and anything from 1 up; 0 is refused.
    SfunPort& p = input_at(S, port);
    if (width != dynamic_size && width < 1) return refuse(S, "input port width", width);
    p.width = width;
    return true;
}

bool set_output_port_width(SimBlock* S, int port, int width) {
    require_phase(S, "port widths");
    SfunPort& p = output_at(S, port);
    if (width != dynamic_size && width < 1) return refuse(S, "output port width", width);
    p.width = width;
    return true;
}

bool set_input_port_data_type(SimBlock* S, int port, int type) {
    require_phase(S, "port data types");
    SfunPort& p = input_at(S, port);
    // A custom type must already be registered, because valid_type looks at the registry as it is
    // now.
    if (!valid_type(S, type)) return refuse(S, "input port data type", type);
    p.data_type = type;
    return true;
}

bool set_output_port_data_type(SimBlock* S, int port, int type) {
    require_phase(S, "port data types");
    SfunPort& p = output_at(S, port);
    if (!valid_type(S, type)) return refuse(S, "output port data type", type);
    p.data_type = type;
    return true;
}

void set_input_port_direct_feedthrough(SimBlock* S, int port, bool direct) {
    require_phase(S, "direct feedthrough");
    input_at(S, port).direct_feedthrough = direct;
}

void set_input_port_contiguous(SimBlock* S, int port, bool contiguous) {
    require_phase(S, "port storage");
    input_at(S, port).contiguous = contiguous;
}

int num_input_ports(const SimBlock* S) {
    return static_cast<int>(S->inputs.size());
}
int num_output_ports(const SimBlock* S) {
    return static_cast<int>(S->outputs.size());
}
// The record is not const here, as in the other port readers, because a bad index writes the error
// status.
int input_port_width(SimBlock* S, int port) {
    return input_at(S, port).width;
}
int output_port_width(SimBlock* S, int port) {
    return output_at(S, port).width;
}
int input_port_data_type(SimBlock* S, int port) {
    return input_at(S, port).data_type;
}
int output_port_data_type(SimBlock* S, int port) {
    return output_at(S, port).data_type;
}

// Signals exist once the host has laid out the model; before that (size initialisation,
// direct call) they are null and any access is a kit error.
const void* input_port_signal(SimBlock* S, int port) {
    SfunPort& p = input_at(S, port);
    if (p.signal == nullptr) kit_fail(S, "input port %d has no signal yet", port);
    return p.signal;
}

const void* const* input_port_signal_ptrs(SimBlock* S, int port) {
    // Called only for its checks: it ends the method if the port is missing or has no signal, so
    // the pointer table is not handed out before the host has set up the port.
    input_port_signal(S, port);
    return input_at(S, port).element_ptrs.data();
}

const double* input_port_real_signal(SimBlock* S, int port) {
    // The type check precedes the cast, so a port of another type ends the method and its bytes
    // are never read as doubles.
    require_real(S, input_at(S, port), "input", port);
    return static_cast<const double*>(input_port_signal(S, port));
}

const double* const* input_port_real_signal_ptrs(SimBlock* S, int port) {
    // Repeats the double and signal checks; the returned table belongs to the port and lasts no
    // longer than it does.
    input_port_real_signal(S, port);
    return input_at(S, port).real_ptrs.data();
}

void* output_port_signal(SimBlock* S, int port) {
    SfunPort& p = output_at(S, port);
    if (p.signal == nullptr) kit_fail(S, "output port %d has no signal yet", port);
    return p.signal;
}

double* output_port_real_signal(SimBlock* S, int port) {
    require_real(S, output_at(S, port), "output", port);
    return static_cast<double*>(output_port_signal(S, port));
}

// ---- custom data types ----
int register_data_type(SimBlock* S, const char* name) {
    require_phase(S, "data types");
    // Bad names, those over 63 characters and a missing registry give dtype_invalid without
    // setting an error, so the block must check the result.
    if (S->types == nullptr || name == nullptr || *name == '\0' || std::strlen(name) > 63)
        return dtype_invalid;
    // Registering a known name returns its existing id, so several blocks sharing a registry agree
    // on one type. New names get consecutive ids: the first is dtype_first_custom, the second one
    // higher.
    const int known = data_type_id(S, name);
    if (known != dtype_invalid) return known;
    S->types->types.push_back(CustomType{name, 0, {}});
    return dtype_first_custom + static_cast<int>(S->types->types.size()) - 1;
}

bool set_data_type_size(SimBlock* S, int type, int size) {
    require_phase(S, "data types");
    CustomType* t = custom(S, type);
    if (t == nullptr || size <= 0) return false;
    // A size of 0 means not set yet. Once set, it is fixed: asking for 8 again succeeds, asking
    // for 4 returns false, so blocks that share the type cannot change its layout under each
    // other.
    if (t->size != 0) return t->size == static_cast<std::size_t>(size);
    t->size = static_cast<std::size_t>(size);
    // Gives the type an all-zero initial value of the right length, which set_data_type_zero may
    // overwrite.
    t->zero.assign(t->size, 0);
    return true;
}

bool set_data_type_zero(SimBlock* S, int type, const void* zero) {
    require_phase(S, "data types");
    CustomType* t = custom(S, type);
    // The size must be set first, since it decides how many bytes are copied. The caller's buffer
    // must hold at least that many; it is copied and need not outlive the call.
    if (t == nullptr || t->size == 0 || zero == nullptr) return false;
    std::memcpy(t->zero.data(), zero, t->size);
    return true;
}

int data_type_id(const SimBlock* S, const char* name) {
    if (name == nullptr) return dtype_invalid;
    if (S->types != nullptr)
        for (std::size_t i = 0; i < S->types->types.size(); ++i)
            if (S->types->types[i].name == name) return dtype_first_custom + static_cast<int>(i);
    return dtype_invalid;
}

// Gives the size in bytes. 0 stands both for an unknown type and for a custom type whose size has
// not been set, so callers must not take it for a usable size.
int data_type_size(const SimBlock* S, int type) {
    // Indexed by the type id, so the order must follow the built-in ids; the assertion checks only
    // the length.
    static const int builtin[] = {8, 4, 1, 1, 2, 2, 4, 4, 1};
    static_assert(sizeof builtin / sizeof builtin[0] == dtype_boolean + 1);
    if (type >= dtype_double && type <= dtype_boolean) return builtin[type];
    const CustomType* t = custom(S, type);
    return t != nullptr ? static_cast<int>(t->size) : 0;
}

// ---- sample times ----
void set_num_sample_times(SimBlock* S, int count) {
    // The count is checked first; a refusal throws before the vectors are touched. Both vectors
    // must keep exactly num_sample_times entries, because sample_index checks only against that
    // number.
    set_count(S, S->num_sample_times, count, "number of sample times", max_ports);
    S->sample_periods.assign(static_cast<std::size_t>(count), inherited_sample_time);
    S->sample_offsets.assign(static_cast<std::size_t>(count), 0.0);
}
int num_sample_times(const SimBlock* S) {
    return S->num_sample_times;
}

namespace {
// Guards every access to periods and offsets. Reading is allowed in any phase, writing only in the
// size and sample-time initialisations. With one declared time, index 0 is the only valid one.
std::size_t sample_index(SimBlock* S, int index, bool writing) {
    if (writing && S->phase != method_initialize_sizes &&
        S->phase != method_initialize_sample_times)
        kit_fail(S, "sample times can only be set while they are initialised");
    if (index < 0 || index >= S->num_sample_times)
        kit_fail(S, "sample time %d does not exist (%d declared)", index, S->num_sample_times);
    return static_cast<std::size_t>(index);
}
} // namespace

void set_sample_time(SimBlock* S, int index, double period) {
    // sample_index runs before the element is accessed, so a refused index or phase leaves the
    // vector unchanged.
    S->sample_periods[sample_index(S, index, true)] = period;
}
void set_offset_time(SimBlock* S, int index, double offset) {
    S->sample_offsets[sample_index(S, index, true)] = offset;
}
double sample_time(SimBlock* S, int index) {
    return S->sample_periods[sample_index(S, index, false)];
}
double offset_time(SimBlock* S, int index) {
    return S->sample_offsets[sample_index(S, index, false)];
}

// ---- work slots and counts ----
void set_num_rwork(SimBlock* S, int count) {
    // The work slot and state counts all go through set_count and so share its rules: size
    // initialisation only, from 0 up to max_work_slots.
    set_count(S, S->num_rwork, count, "number of real work slots", max_work_slots);
}
void set_num_iwork(SimBlock* S, int count) {
    set_count(S, S->num_iwork, count, "number of integer work slots", max_work_slots);
}
void set_num_pwork(SimBlock* S, int count) {
    set_count(S, S->num_pwork, count, "number of pointer work slots", max_work_slots);
}
int num_rwork(const SimBlock* S) {
    return S->num_rwork;
}
int num_iwork(const SimBlock* S) {
    return S->num_iwork;
}
int num_pwork(const SimBlock* S) {
    return S->num_pwork;
}
double* rwork(SimBlock* S) {
    return S->rwork;
}
int* iwork(SimBlock* S) {
    return S->iwork;
}
void** pwork(SimBlock* S) {
    return S->pwork;
}

void set_num_cont_states(SimBlock* S, int count) {
    set_count(S, S->num_cont_states, count, "number of continuous states", max_work_slots);
}
void set_num_disc_states(SimBlock* S, int count) {
    set_count(S, S->num_disc_states, count, "number of discrete states", max_work_slots);
}
void set_num_modes(SimBlock* S, int count) {
    set_count(S, S->num_modes, count, "number of modes", max_work_slots);
}
void set_num_nonsampled_zcs(SimBlock* S, int count) {
    set_count(S, S->num_nonsampled_zcs, count, "number of zero crossings", max_work_slots);
}

// ---- options and errors ----
void set_options(SimBlock* S, std::uint32_t word) {
    // Replaces the whole word, so a block that wants several options has to combine them in one
    // call.
    S->options = word;
}
std::uint32_t options(const SimBlock* S) {
    return S->options;
}

// The block's own way to report an error: it overwrites an earlier one and returns, so the method
// runs on until it ends by itself. A null message still counts as an error, with an empty text.
void set_error_status(SimBlock* S, const char* message) {
    S->error = message != nullptr ? message : "";
    S->has_error = true;
}

// Null means no error, while an empty string means an error without text. The pointer refers to
// S->error and is valid only until that string changes or the record goes away.
const char* error_status(const SimBlock* S) {
    return S->has_error ? S->error.c_str() : nullptr;
}

} // namespace pelidor::sfun

// The module's one exported entry. Host calls carry the block record; anything else is MATLAB
// calling the module directly.
extern "C" __attribute__((visibility("default"))) void
mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]) {
    using namespace pelidor::sfun;
    // In a host call the arguments change their meaning: nlhs holds the tag, plhs the block record
    // and nrhs the method code, while prhs is not used.
    if (nlhs != host_call_tag) {
        direct_call(nlhs, plhs, nrhs, prhs);
        return;
    }
    auto* S = reinterpret_cast<SimBlock*>(plhs);
    // A record from another build of the kit cannot be written safely: stay silent, the host
    // notices that calls_seen did not move.
    if (S == nullptr || S->magic != sim_block_magic || S->record_size != sizeof(SimBlock)) return;
    // Counted before the dispatch, so the host sees that the call arrived even if the method then
    // fails.
    ++S->calls_seen;
    dispatch(S, nrhs);
}
