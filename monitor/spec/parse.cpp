// Whole-file parse entry: sets up what the grammar needs for one parse, runs pars_spec and
// releases the lexer, token stream and symbol table whatever the outcome.
#include "monitor/spec/parse.hpp"

#include "monitor/engine/cycle.hpp"
#include "monitor/engine/node.hpp"
#include "monitor/spec/declarations.hpp"
#include "monitor/spec/library.hpp"
#include "monitor/spec/symtab.hpp"
#include "monitor/stream/html.hpp"
#include "monitor/stream/report_stream.hpp"

#include <cctype>
#include <cstdlib>
#include <new>
#include <string_view>
#include <utility>

namespace pelidor {

namespace {

// The parse whose message stream receives construction failures (one parse at a time).
ParseState* g_active = nullptr;

// Installed as the engine's failure handler while run_parse is active. It only records the failure
// and forwards the message, then returns to the code that failed; run_parse reads the flag after
// pars_spec ends and turns it into a failed parse.
void parse_failure(const char* message, EngineFailure) {
    if (!g_active) return;
    g_active->construction_failed = 1;
    if (g_active->out)
        stream_write(g_active->out, message);
    else
        report_write(message);
}

// Gives the engine a plain function for resolving type names through the current symbol table.
// run_parse uninstalls it before its callers free that table.
const TypeRecord* symtab_type(const char* name) {
    return lib_type_of(symtab_lookup(name));
}

// Runs pars_spec over an opened lexer inside ts, then closes it.
bool run_parse(TokenStream& ts, const char* path, const ParseOptions& options,
               ParseOutcome* outcome = nullptr) {
    ParseState ps;
    ps.ts = &ts;
    ps.out = options.messages;
    ps.diagnostics = options.diagnostics;
    ps.path = path ? path : "";

    // Saved so that a construction failure inside the parse does not leave this flag changed; such
    // a failure is reported through engine.parse_failed instead.
    uint8_t construction_failed = engine.construction_failed;
    // The enclosing value is kept, not assumed null, so that a nested call gives the outer parse
    // its message stream back.
    ParseState* outer = g_active;
    g_active = &ps;
    engine_failure_fn previous_failure = set_engine_failure_handler(parse_failure);
    type_lookup_fn previous_lookup = set_type_lookup(symtab_type);

    int ok = 0;
    try {
        // Opened inside the try so that an allocation failure here takes the same cleanup path as
        // one in the grammar.
        tok_open(ts);
        ok = pars_spec(ps);
    } catch (const std::bad_alloc&) {
        // Out of memory while building the graph: a clear failure, never an abort inside the
        // simulator. The nodes built so far are released by the teardown.
        const char* text = "\n<BR>\n<BR>No memory left to parse the specification !!";
        if (ps.out)
            stream_write(ps.out, text);
        else
            report_write(text);
        ok = 0;
    }
    tok_close(ts);

    // The hooks and g_active must be restored before returning: ps lives on this stack frame, and
    // a later failure would otherwise be written through a dangling pointer.
    set_type_lookup(previous_lookup);
    set_engine_failure_handler(previous_failure);
    g_active = outer;
    // A recorded construction failure overrides the grammar's result, even when pars_spec returned
    // 1.
    if (ps.construction_failed) {
        engine.parse_failed = 1;
        ok = 0;
    }
    engine.construction_failed = construction_failed;
    // Filled after a failed parse too, so the lists may then hold only what was declared before
    // the error; callers must look at ok first.
    if (outcome) {
        outcome->ok = ok == 1;
        outcome->proposition_count = ps.proposition_count;
        outcome->signal_count = ps.signal_count;
        outcome->inputs = std::move(ps.inputs);
        outcome->hazards = std::move(ps.hazards);
        outcome->aliases.clear();
        for (const AliasUse& a : parsed_aliases())
            outcome->aliases.push_back(DeclaredAlias{a.name, a.array, a.used});
    }
    return ok == 1;
}

// Common setup before a lexer is opened. The symbol table is created before the library is
// registered, and every caller must end with symtab_free.
void begin(const ParseOptions& options, Lexer& lex) {
    apf_init();
    elem_pools_init();
    symtab_create();
    lib_register();
    lex.echo = options.diagnostics;
}

void write_message(const ParseOptions& options, const char* text) {
    if (options.messages)
        stream_write(options.messages, text);
    else
        report_write(text);
}

} // namespace

bool parse_opened_stream(TokenStream& ts, const char* path, const ParseOptions& options) {
    ts.lex.echo = options.diagnostics;
    return run_parse(ts, path, options);
}

namespace {

// Both branches close the token stream, and the symbol table is freed on either one. When the file
// cannot be opened, outcome is left untouched, so its default ok of false stands.
bool parse_file(const char* path, const ParseOptions& options, ParseOutcome* outcome) {
    TokenStream ts;
    begin(options, ts.lex);
    bool ok = false;
    if (path && lex_open_path(ts.lex, path)) {
        ok = run_parse(ts, path, options, outcome);
    } else {
        std::string msg = "\n<BR>\n<BR>File ";
        // Messages are HTML, so the path is escaped before it is inserted.
        msg += html_text(path ? path : "");
        msg += " not found !";
        write_message(options, msg.c_str());
        tok_close(ts);
    }
    symtab_free();
    return ok;
}

} // namespace

ParseOutcome parse_specification(const char* path, const ParseOptions& options) {
    ParseOutcome outcome;
    parse_file(path, options, &outcome);
    // run_parse already fails for construction failures of its own; this test also rejects the
    // result when engine.parse_failed was set before the call, since nothing here clears it.
    outcome.ok = outcome.ok && !engine.parse_failed;
    return outcome;
}

bool parse_specification_file(const char* path, const ParseOptions& options) {
    return parse_file(path, options, nullptr);
}

bool parse_specification_file(const char* path, std::FILE* messages) {
    ParseOptions options;
    options.messages = messages;
    return parse_specification_file(path, options);
}

bool parse_specification_text(std::string_view text, const char* path,
                              const ParseOptions& options) {
    TokenStream ts;
    begin(options, ts.lex);
    lex_open_buffer(ts.lex, text);
    bool ok = run_parse(ts, path, options);
    symtab_free();
    return ok;
}

// Scans once, collecting text in line and pushing it at each newline or BR tag. For example,
// "\n<BR>\n<BR>File a&amp;b not found !" gives the single line "File a&b not found !", because the
// empty pieces between breaks are dropped.
std::vector<std::string> parse_messages_plain(std::string_view html) {
    std::vector<std::string> lines;
    std::string line;
    auto flush = [&] {
        std::size_t b = line.find_first_not_of(" \t\r");
        std::size_t e = line.find_last_not_of(" \t\r");
        if (b != std::string::npos) lines.push_back(line.substr(b, e - b + 1));
        line.clear();
    };
    for (std::size_t i = 0; i < html.size(); ++i) {
        char c = html[i];
        if (c == '\n') {
            flush();
        } else if (c == '<') {
            std::size_t close = html.find('>', i);
            // With no '>' left, the remainder cannot hold a tag, so it is kept verbatim and the
            // final flush pushes it.
            if (close == std::string_view::npos) {
                line += html.substr(i);
                break;
            }
            std::string_view tag = html.substr(i + 1, close - i - 1);
            // Only "<" + letter or "/" opens a tag: "<", "<=" in token texts stay text.
            bool is_tag = !tag.empty() &&
                          (std::isalpha(static_cast<unsigned char>(tag[0])) || tag[0] == '/') &&
                          tag.find_first_of("<\n") == std::string_view::npos;
            // Only the '<' is consumed, so a real tag further on is still found. In "x <y<BR>" the
            // first candidate is "y<BR", which is rejected for its inner '<', and the BR is then
            // matched by itself.
            if (!is_tag) {
                line += c;
                continue;
            }
            if (tag.size() == 2 && (tag[0] == 'B' || tag[0] == 'b') &&
                (tag[1] == 'R' || tag[1] == 'r'))
                flush();
            i = close;
        } else if (c == '&') {
            // The character references the messages use for outside text.
            static constexpr std::pair<std::string_view, char> references[] = {
                {"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}};
            // An ampersand that starts none of the listed references stays as it is.
            char decoded = c;
            for (const auto& [reference, character] : references) {
                if (html.substr(i, reference.size()) == reference) {
                    decoded = character;
                    // The loop's own increment supplies the last step: for "&lt;" i moves by 3
                    // here and 1 there. Decoded characters are not scanned again, so "&amp;lt;"
                    // becomes "&lt;" and not "<".
                    i += reference.size() - 1;
                    break;
                }
            }
            line += decoded;
        } else {
            line += c;
        }
    }
    // Text after the last break has no terminator of its own.
    flush();
    return lines;
}

bool check_specification_file(const char* path, std::vector<std::string>& lines) {
    lines.clear();
    // The check ends in engine_teardown, which would release the nodes of an open run, so it must
    // refuse before parsing anything.
    if (engine.all_nodes || engine.prepared) {
        lines.push_back("A monitor run is open: the specification cannot be checked now.");
        return false;
    }
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* mem = open_memstream(&buffer, &size);
    if (!mem) {
        lines.push_back("No memory to collect the messages.");
        return false;
    }
    ParseOptions options;
    options.messages = mem;
    options.diagnostics = nullptr;
    ParseOutcome outcome = parse_specification(path, options);
    // The memory stream's buffer and size are final only after the close, and the buffer is then
    // ours to free once its text has been copied into lines.
    std::fclose(mem);
    lines = parse_messages_plain(std::string_view(buffer, size));
    std::free(buffer);
    // Needed after a failed parse as well. The summary below can still be built because outcome
    // owns its names and lists and does not refer to the nodes.
    engine_teardown();
    if (outcome.ok) {
        for (std::string& line : parse_summary(outcome)) lines.push_back(std::move(line));
    }
    return outcome.ok;
}

std::vector<std::string> parse_summary(const ParseOutcome& outcome) {
    std::vector<std::string> lines;
    // Large enough for the fixed texts: the inputs line has 35 characters besides its numbers, so
    // two 11-character integers and the terminator make 58. Names of any length are appended as
    // strings outside this buffer.
    char buf[64];
    std::snprintf(buf, sizeof buf, "Inputs: %d proposition(s), %d signal(s)",
                  outcome.proposition_count, outcome.signal_count);
    lines.push_back(buf);
    for (const DeclaredInput& in : outcome.inputs) {
        std::snprintf(buf, sizeof buf, "  %s %d: ", in.signal ? "signal" : "proposition", in.index);
        lines.push_back(buf + in.name + (in.event ? " (event)" : ""));
    }
    std::string aliases = "Aliases: " + std::to_string(outcome.aliases.size());
    for (std::size_t i = 0; i < outcome.aliases.size(); ++i) {
        // The first alias follows a colon and later ones a comma, as in "Aliases: 2: a, b
        // (array)"; with none the line ends at "Aliases: 0".
        aliases += i ? ", " : ": ";
        aliases += outcome.aliases[i].name + (outcome.aliases[i].array ? " (array)" : "");
    }
    lines.push_back(aliases);
    lines.push_back("Hazards: " + std::to_string(outcome.hazards.size()));
    for (const HazardDeclaration& h : outcome.hazards) {
        std::string line = "  " + h.name;
        // Descriptions are read with a space at each end.
        std::size_t b = h.description.find_first_not_of(' ');
        // A description that is empty or all spaces leaves just the hazard's name. For " Door open
        // " b is 1 and the last non-space is at 9, so 9 characters are kept.
        if (b != std::string::npos)
            line += ": " + h.description.substr(b, h.description.find_last_not_of(' ') - b + 1);
        lines.push_back(line);
    }
    if (outcome.hazards.empty())
        lines.push_back("Warning: no hazard is declared: a run of this file reports nothing.");
    // A separate pass keeps the warnings behind the whole listing; they do not affect the result
    // of the check.
    for (const DeclaredAlias& a : outcome.aliases)
        if (!a.used) lines.push_back("Warning: alias " + a.name + " is never used.");
    return lines;
}

} // namespace pelidor
