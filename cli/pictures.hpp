// The pictures of a run beside its reports: the timeline page and the waveform export.
#pragma once

#include "cli/run.hpp"
#include "cli/run_record.hpp"
#include "monitor/block/pelidor_query.h"

#include <cstdio>
#include <string>
#include <vector>

namespace pelidor::cli {

// Before the first step: records the declared inputs and follows the module's formula trace
// when a picture is asked for. False with the message in error.
bool pictures_begin(RunRecord& record, const PelidorQuery& query,
                    const PelidorDeclarations& declared, const RunOptions& options,
                    std::string& error);

// Stops following the formula trace.
void pictures_end(const PelidorQuery& query);

// After the run: writes the pictures asked for and adds their listing lines to `listed`. False
// (message on err) when one cannot be written.
bool pictures_write(const RunRecord& record, const RunOptions& options, const RunResult& result,
                    std::vector<std::string>& listed, std::FILE* err);

} // namespace pelidor::cli
