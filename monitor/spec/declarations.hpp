// Declaration sections of a specification file: propositions, signals, formula aliases and
// arrays, hazards, each ended by "*" (the hazards by end of file). The line on which a
// proposition or signal name begins fixes its input index:
//   proposition index = line - 1 (proposition inputs = largest such line),
//   signal index      = line - (line of the last proposition name, or 0, + 2).
// Every name shares one name space with the library (already registered in the symbol table).
#pragma once

#include "monitor/spec/grammar.hpp"

#include <string>
#include <vector>

namespace pelidor {

// Parses the whole token stream ps.ts: builds the atoms, aliases and hazards (hazard roots are
// appended to engine.hazards in declaration order), writes the success message or, after any
// failure, the fatal parsing error report with the pending tokens. Sets ps.success,
// ps.proposition_count, ps.signal_count, ps.inputs and ps.hazards; returns ps.success.
int pars_spec(ParseState& ps);

// The fatal parsing error report for the cursor's position (exposed for tests).
void write_fatal_parse_error(ParseState& ps);

} // namespace pelidor
