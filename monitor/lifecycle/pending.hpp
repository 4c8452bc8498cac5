// What a run that closes can still say about a hazard it has not detected: the hazard's formula
// read in three values (true, false, unknown) on the dates after its known interval up to the
// last date, with every input unknown after the last date.
//
// The reading starts from what the engine established: on its known interval a node's result
// list is its truth. Beyond it, negation, conjunction, disjunction, implication and the bounded
// future windows F and G combine their operands' readings (a window reaching past the last date
// is true once a witness lies inside the trace, false once a counter-example does); every other
// operator, and a node whose list is not kept, is unknown there.
#pragma once

#include <vector>

namespace pelidor {

struct Apf;
struct FormulaNode;

// One span of dates; a null bound is infinite.
struct DateSpan {
    const Apf* lower = nullptr;
    bool lower_closed = false;
    const Apf* upper = nullptr;
    bool upper_closed = false;
};

struct TailReading {
    enum Verdict { clean, pending, holds } verdict = clean;
    // End of the span the engine decided (the known interval's upper end); null when none.
    const Apf* decided_until = nullptr;
    bool decided_closed = false;
    // pending: the first undecided date (closed or open at it).
    const Apf* pending_from = nullptr;
    bool pending_from_closed = false;
    // holds: the spans of the tail on which the formula is true.
    std::vector<DateSpan> true_spans;
};

// Reads the hazard rooted at `root` on the dates after its known interval up to `last`
// (closed). The numbers it hands out are temporaries of the current step.
TailReading read_tail(const FormulaNode& root, const Apf* last);

} // namespace pelidor
