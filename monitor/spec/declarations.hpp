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

// One hazard declaration. Two declarations may name one node (a hazard written as the name of
// an earlier hazard, alias or atom): each keeps its own name and description here, while the
// node's own fields hold the last ones given.
struct HazardDeclaration {
    FormulaNode* node;
    std::string name;
    std::string description; // empty without a description
};
// The hazard declarations of the last parse, in declaration order (the same order as
// engine.hazards). Cleared when a parse starts.
std::vector<HazardDeclaration>& parsed_hazards();

// Parses the whole token stream ps.ts: builds the atoms, aliases and hazards (hazard roots are
// appended to engine.hazards in declaration order), writes the success message or, after any
// failure, the fatal parsing error report with the pending tokens. Sets ps.success,
// ps.proposition_count and ps.signal_count; returns ps.success.
int pars_spec(ParseState& ps);

// The fatal parsing error report for the cursor's position (exposed for tests).
void write_fatal_parse_error(ParseState& ps);

} // namespace pelidor
