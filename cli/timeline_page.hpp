// The fixed parts of the timeline page; its data goes between them.
#pragma once

namespace pelidor::cli {

extern const char* const TIMELINE_HEAD; // up to the opening of the data element
extern const char* const TIMELINE_TAIL; // from its end

} // namespace pelidor::cli
