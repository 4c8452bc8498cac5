// What the send and receive blocks share on the block kit's side: the registration of the
// frame buffer type with the model.
#pragma once

#include "platform/sfun/sfun.hpp"

namespace pelidor::canbus {

// Registers CAN_DATATYPE_ARRAY with its size and an all-zero value (count 0, no records) and
// returns its id. On failure sets the block's error message and returns sfun::dtype_invalid.
int register_can_datatype(sfun::SimBlock* S);

} // namespace pelidor::canbus
