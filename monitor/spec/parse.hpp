// One whole parse of a specification file: symbol table, library registration, lexer and token
// stream, the declaration sections, then release of everything but the node graph. The nodes,
// the hazard list (engine.hazards) and the input counts (engine.proposition_count,
// engine.signal_count) stay in the engine's run state; the caller releases them with
// engine_teardown(), also after a failed parse.
//
// While the parse runs, construction failures are turned into parse failures: their message is
// written into the parse's message stream (followed by the fatal parsing error report), the
// parse fails and the monitor is not stopped from inside it. engine.parse_failed is set when a
// construction failed; engine.construction_failed keeps the value it had before the parse.
//
// Messages are HTML fragments ("\n<BR>\n<BR>..."). parse_messages_plain turns them into plain
// lines (the fatal report's line keeps its "Line %d Column %d"), for console tools.
#pragma once

#include "monitor/spec/declarations.hpp"
#include "monitor/spec/lexer.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace pelidor {

struct ParseOptions {
    std::FILE* messages = nullptr;   // parser messages; null: the report stream
    std::FILE* diagnostics = stdout; // description echo and "Projection:%d" lines; null: none
};

// One alias as its section declared it, and whether a later formula names it.
struct DeclaredAlias {
    std::string name;
    bool array = false;
    bool used = false;
};

// What one parse established. The nodes stay in the engine's run state (see above).
struct ParseOutcome {
    bool ok = false;                        // a complete parse, no construction failed
    int32_t proposition_count = 0;          // P: proposition input entries
    int32_t signal_count = 0;               // S
    std::vector<DeclaredInput> inputs;      // propositions, then signals
    std::vector<HazardDeclaration> hazards; // declaration order
    std::vector<DeclaredAlias> aliases;     // declaration order
};

// What `pelidor check` adds after a successful parse: the inputs with their index and kind, the
// aliases and the hazards, then warnings (no hazard, an alias that nothing uses). Plain lines.
std::vector<std::string> parse_summary(const ParseOutcome& outcome);

// Parses the file at `path` and returns what it declared (a file that cannot be opened writes
// "\n<BR>\n<BR>File %s not found !" and fails).
ParseOutcome parse_specification(const char* path, const ParseOptions& options);

// Parses the file at `path`. A file that cannot be opened writes "\n<BR>\n<BR>File %s not
// found !" and fails. Returns true after a complete parse.
bool parse_specification_file(const char* path, std::FILE* messages);
bool parse_specification_file(const char* path, const ParseOptions& options);
// Same over an in-memory text; `path` is the name the messages give it.
bool parse_specification_text(std::string_view text, const char* path, const ParseOptions& options);

// For a caller that prepares the parse itself (symbol table created, library registered, lexer
// opened in ts.lex): opens the token stream, runs pars_spec with construction failures turned
// into parse failures, and closes the token stream and lexer. The symbol table is left to the
// caller (symtab_free).
bool parse_opened_stream(TokenStream& ts, const char* path, const ParseOptions& options);

// Plain-text lines of parser messages: "<BR>" breaks lines, other tags are dropped, blank lines
// and surrounding spaces go.
std::vector<std::string> parse_messages_plain(std::string_view html);

// Checks a file without a monitor run: parses it with messages collected in memory (no
// description echo), tears the nodes down again and returns the messages as plain lines,
// followed after a successful parse by the summary and warnings of parse_summary.
// Refuses (false, one line saying why) while a run holds nodes.
bool check_specification_file(const char* path, std::vector<std::string>& lines);

} // namespace pelidor
