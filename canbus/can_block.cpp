/*
 * Registers the frame buffer type in three steps, first the id, then its size and zero value,
 * which both need that id; each failure sets its own message and ends the registration.
 */
#include "canbus/can_block.hpp"

#include "canbus/can_frame.hpp"

namespace pelidor::canbus {

int register_can_datatype(sfun::SimBlock* S) {
    const int type = sfun::register_data_type(S, can_datatype_name);
    if (type == sfun::dtype_invalid) {
        sfun::set_error_status(S, "Impossible to add the datatype for the CAN message array");
        return sfun::dtype_invalid;
    }
    if (!sfun::set_data_type_size(S, type, can_datatype_size)) {
        sfun::set_error_status(S, "Impossible to set the size for the CAN message array");
        // The id exists by now, but the caller still gets only dtype_invalid.
        return sfun::dtype_invalid;
    }
    const unsigned char zero[sizeof(CanFrameBuffer)] = {}; // padding included
    if (!sfun::set_data_type_zero(S, type, zero)) {
        sfun::set_error_status(S, "Impossible to set the zero for the CAN message array");
        return sfun::dtype_invalid;
    }
    return type;
}

} // namespace pelidor::canbus
