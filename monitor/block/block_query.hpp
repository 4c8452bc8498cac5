// Inside the PELIDOR module: what the block adapter tells the query table (pelidor_query.h).
#pragma once

#include "monitor/block/pelidor_query.h"

#include <cstdint>

extern "C" {

// The block records each monitor_init status here.
void pelidor_block_record_status(uint32_t status);

} // extern "C"
