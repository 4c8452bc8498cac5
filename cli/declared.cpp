/*
 * Parses a model's specification ahead of the run to learn which name belongs to each input index.
 * The configuration record gives the path, the parser fills the global engine, and the names are
 * copied out of its node list before the engine is torn down. Since that engine is shared by the
 * process, this must not be called while a run is using it.
 */
#include "cli/declared.hpp"

#include "monitor/engine/node.hpp"
#include "monitor/intervals/elem.hpp"
#include "monitor/lifecycle/config.hpp"
#include "monitor/lifecycle/monitor.hpp"
#include "monitor/spec/parse.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pelidor::cli {

bool read_declared_inputs(const std::string& model, InputNames& names) {
    names = InputNames{};
    // An undefined or unusable installation folder makes the lookup write the error log: leave
    // that to the run.
    const char* folder = std::getenv(INSTALLATION_VARIABLE);
    // A folder of 200 characters passes; 201 is refused.
    if (!folder || std::strcmp(folder, "(null)") == 0 || std::strlen(folder) > 200) return false;
    elem_pools_init();
    if (!find_installation_folder()) return false;
    uint32_t status = 0;
    if (!read_configuration(model.c_str(), status)) return false;
    const std::string path = config_settings().specification_path;
    config_release_numbers();

    // The parser's messages go to this sink, which must stay open until the parse returns.
    std::FILE* sink = std::fopen("/dev/null", "w");
    if (!sink) return false;
    ParseOptions options;
    options.messages = sink;
    options.diagnostics = nullptr;
    const bool parsed = parse_specification_file(path.c_str(), options);
    std::fclose(sink);
    if (parsed) {
        // Sized by the engine's counts, so an input that no atom names keeps an empty string at
        // its index.
        names.propositions.assign(static_cast<std::size_t>(engine.proposition_count), {});
        names.signals.assign(static_cast<std::size_t>(engine.signal_count), {});
        for (mitl_ldc_elem* c = engine.all_nodes ? engine.all_nodes->first : nullptr; c;
             c = c->next) {
            const FormulaNode& n = *c->node;
            if (n.kind != KIND_ATOM || !n.name || n.input_index < 0) continue;
            std::vector<std::string>* list = nullptr;
            // The evaluation function tells the two kinds of input apart; an atom with another one
            // leaves list null and is skipped.
            if (n.eval == eval_proposition || n.eval == eval_event_proposition) {
                list = &names.propositions;
            } else if (n.eval == eval_signal) {
                list = &names.signals;
            }
            const auto index = static_cast<std::size_t>(n.input_index);
            // Several atoms may share an input; the first name met is kept.
            if (list && index < list->size() && (*list)[index].empty()) (*list)[index] = n.name;
        }
    }
    // A specification without inputs is refused by the run itself.
    const bool usable = parsed && (!names.propositions.empty() || !names.signals.empty());
    engine_teardown();
    return usable;
}

} // namespace pelidor::cli
