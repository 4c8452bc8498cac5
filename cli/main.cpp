// pelidor: console front end of the monitor.
//   pelidor run MODEL TRACE.csv [--solver variable|fixed] [--json FILE] [--junit FILE] ...
//   pelidor check SPECFILE
#include "cli/batch.hpp"
#include "cli/console.hpp"
#include "cli/run.hpp"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace pelidor::cli;

// Goes to standard output when help is asked for and to standard error after a usage message. The
// text is kept by hand beside the dispatch in main, so a new command needs a line in both.
const char* const USAGE =
    "Usage: pelidor <command> [options]\n"
    "\n"
    "Runtime monitor of recorded simulation traces.\n"
    "\n"
    "Commands:\n"
    "  run MODEL TRACE.csv   run the PELIDOR block on a trace; MODEL names the record of\n"
    "                        pelidor.conf in the current folder\n"
    "  batch MODEL TRACE...  run many traces (or --from-dir DIR) in worker processes, each\n"
    "                        in its own folder of --out-dir DIR, with a merged index\n"
    "  check SPECFILE        parse a specification file and print its messages, a summary\n"
    "                        of its declarations and warnings\n"
    "  functions             list the library functions of the specification language\n"
    "\n"
    "Options:\n"
    "  -h, --help            show this help (also after a command)\n"
    "  --version             print the version\n"
    "\n"
    "Exit status of run: 0 every hazard clean, 1 at least one hazard detected, 2 bad usage,\n"
    "bad input or an incomplete run, 3 the monitor could not start, 4 nothing detected but at\n"
    "least one hazard pending or without verdict, 128+N stopped by signal N.\n";

// The options listed here and the chain of comparisons in run_main must be changed together. The
// outcome tests search this text for the lines on status 4 and on signals, line break included, so
// wrapping those lines differently makes them fail.
const char* const RUN_USAGE =
    "Usage: pelidor run MODEL TRACE.csv [--solver variable|fixed] [--json FILE|-]\n"
    "                  [--junit FILE] [--out-dir DIR] [--timeline FILE | --no-timeline]\n"
    "                  [--vcd FILE] [--progress]\n"
    "\n"
    "Runs the PELIDOR block in a one-block model named MODEL, in the current folder (which\n"
    "holds pelidor.conf and the specification), one simulation step per trace row.\n"
    "\n"
    "Trace (\"-\" reads standard input): CSV, JSON Lines (.jsonl, .ndjson), MAT-file (.mat)\n"
    "or value change dump (.vcd), plain or gzip, chosen by content and file name. A CSV\n"
    "header names the time column (time, t, timestamp or ts, in any case and place), every\n"
    "declared proposition (an event proposition with or without its \"^\") and signal, and\n"
    "optionally \"minor\" (1 for a minor time step); other columns are ignored. Cells are\n"
    "numbers; proposition cells may also be true or false.\n"
    "\n"
    "Options:\n"
    "  --format csv|jsonl|mat|vcd  read the trace in this format\n"
    "  --time-column NAME       the column (key, variable) that holds the date\n"
    "  --sep SEP                CSV separator: , ; or tab (default: from the header)\n"
    "  --strict-columns         refuse columns that name no declared input\n"
    "  --same-date error|last   rows with the date of the previous row: refused (default),\n"
    "                           or the last one of them kept\n"
    "  --mat-var NAME           the MAT-file variable to read\n"
    "  --solver variable|fixed  solver of the simulation (default: the record's time mode,\n"
    "                           fixed with FS; a contradiction is refused)\n"
    "  --json FILE              write the verdicts, with exact dates, how the run ended and\n"
    "                           where its inputs came from, to FILE (\"-\": standard output,\n"
    "                           the console lines then go to standard error)\n"
    "  --junit FILE             write the run as a JUnit XML test suite, one case per hazard\n"
    "  --out-dir DIR            write the reports, dated copies and result files into DIR\n"
    "                           (created when missing; relative file names are taken in it)\n"
    "  --time-resolution R      dates and time bounds are whole multiples of R, a power of\n"
    "                           ten (default 1e-9): each is read exactly as written\n"
    "  --binary-time            read dates and time bounds as binary doubles instead\n"
    "  --timeline FILE          write the timeline page to FILE (default: next to the\n"
    "                           reports, <report>_timeline.html)\n"
    "  --no-timeline            write no timeline page\n"
    "  --vcd FILE               write the inputs and the hazards' truth as a value change\n"
    "                           dump (waveform viewers)\n"
    "  --monitor-output         show the monitor's own console output on standard error\n"
    "  --progress, --no-progress\n"
    "                           progress on standard error (default: when it is a terminal)\n"
    "  --block PATH             use this PELIDOR.so instead of the installed one\n"
    "  -h, --help               show this help\n"
    "\n"
    "Prints each DETECTED line (first occurrence, detection date) at the row that detects\n"
    "it, then a line for every other hazard: CLEAN, PENDING <name> from=<date> (not decided\n"
    "on the dates the trace holds) or NO VERDICT (no row reached the start date); a run that\n"
    "stopped early prints INCOMPLETE <reason>; then the paths of the files written. Without\n"
    "the PELIDOR environment variable the program's own data folder is the installation\n"
    "folder.\n"
    "\n"
    "Exit status: 0 every hazard clean, 1 at least one detected, 2 bad usage, bad trace or an\n"
    "incomplete run (a bad row, a file not written whole), 3 the monitor could not start (the\n"
    "status bits and the error log are printed), 4 nothing detected but at least one hazard\n"
    "pending or without verdict, 128+N stopped by signal N (SIGINT 130, SIGTERM 143).\n";

const char* const CHECK_USAGE =
    "Usage: pelidor check SPECFILE\n"
    "\n"
    "Parses a specification file on its own and prints the parser's messages as plain text,\n"
    "with line and column. Exit status: 0 when it parses, 2 otherwise.\n";

// Matches the whole argument only. Callers ask it about arguments in option position, so in "run
// --json -h" the "-h" is taken as the file name and no help is shown.
bool is_help(const char* a) {
    return std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0;
}

// Returns the exit status so that a caller can leave with one return statement. Message and usage
// are printed through %s, so a percent sign in a user's argument comes out as typed.
int usage_error(const char* message, const char* usage) {
    std::fprintf(stderr, "pelidor: %s\n\n%s", message, usage);
    return EXIT_USAGE;
}

// Expects argv without the program and command names. The whole line is read into options before
// run_command is called, so a usage error ends the program before any run begins. When an option
// is repeated the last one wins: "--solver fixed --solver variable" leaves variable_step true.
int run_main(int argc, char** argv) {
    RunOptions options;
    // Model and trace in the order given; options may stand before, between or after them.
    std::vector<std::string> positional;
    for (int i = 0; i < argc; ++i) {
        const char* a = argv[i];
        // Takes the argument after the current option and moves the loop's own i onto it, so that
        // it is not read again as an option or a positional. With "--json" at index 2, i becomes 3
        // and the loop goes on at 4. Call it once per option. It gives null when the option is the
        // last argument, and accepts a value that starts with a dash, which "--json -" needs.
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) return nullptr;
            (void)name;
            return argv[++i];
        };
        // Arguments are handled from left to right: help ends the parsing here, but a mistake
        // standing before it is reported first.
        if (is_help(a)) {
            std::fputs(RUN_USAGE, stdout);
            return EXIT_CLEAN;
        } else if (std::strcmp(a, "--solver") == 0) {
            const char* v = value(a);
            if (!v) return usage_error("--solver needs a value (variable or fixed)", RUN_USAGE);
            // Records that the user chose a solver, which variable_step alone cannot tell from its
            // default. A choice that contradicts the model's record is refused, while leaving the
            // option out follows the record.
            options.solver_given = true;
            if (std::strcmp(v, "variable") == 0)
                options.variable_step = true;
            else if (std::strcmp(v, "fixed") == 0)
                options.variable_step = false;
            else
                return usage_error("--solver takes variable or fixed", RUN_USAGE);
        } else if (std::strcmp(a, "--format") == 0) {
            const char* v = value(a);
            // The null test must come first, so that parse_format is called only with a real
            // string. A missing value and an unknown format share one message.
            if (!v || !pelidor::trace::parse_format(v, options.read.format))
                return usage_error("--format takes csv, jsonl, mat or vcd", RUN_USAGE);
        } else if (std::strcmp(a, "--time-column") == 0) {
            const char* v = value(a);
            // An empty argument, such as a quoted shell variable that is not set, is refused like
            // a missing one.
            if (!v || !*v) return usage_error("--time-column needs a name", RUN_USAGE);
            options.read.time_column = v;
        } else if (std::strcmp(a, "--sep") == 0) {
            const char* v = value(a);
            // A missing value becomes an empty string, which matches no separator and ends in the
            // error below. Tab can be given as the word, as a backslash followed by t, which is
            // what a shell passes on for a quoted \t, or as the character itself.
            const std::string sep = v ? v : "";
            if (sep == "tab" || sep == "\\t" || sep == "\t")
                options.read.separator = '\t';
            else if (sep == "," || sep == ";")
                options.read.separator = sep[0];
            else
                return usage_error("--sep takes , ; or tab", RUN_USAGE);
        } else if (std::strcmp(a, "--strict-columns") == 0) {
            options.read.strict_columns = true;
        } else if (std::strcmp(a, "--same-date") == 0) {
            const char* v = value(a);
            // A null v fails both tests and reaches the same message as an unknown word.
            if (v && std::strcmp(v, "error") == 0)
                options.read.same_date = pelidor::trace::SameDate::error;
            else if (v && std::strcmp(v, "last") == 0)
                options.read.same_date = pelidor::trace::SameDate::last;
            else
                return usage_error("--same-date takes error or last", RUN_USAGE);
        } else if (std::strcmp(a, "--mat-var") == 0) {
            const char* v = value(a);
            if (!v || !*v) return usage_error("--mat-var needs a variable name", RUN_USAGE);
            options.read.mat_variable = v;
        } else if (std::strcmp(a, "--json") == 0) {
            const char* v = value(a);
            if (!v || !*v) return usage_error("--json needs a file name", RUN_USAGE);
            // "-" is let through and stands for standard output; the clash with --junit can be
            // checked only after the loop.
            options.json = v;
        } else if (std::strcmp(a, "--junit") == 0) {
            const char* v = value(a);
            if (!v || !*v) return usage_error("--junit needs a file name", RUN_USAGE);
            options.junit = v;
        } else if (std::strcmp(a, "--out-dir") == 0) {
            const char* v = value(a);
            if (!v || !*v) return usage_error("--out-dir needs a folder", RUN_USAGE);
            options.out_dir = v;
        } else if (std::strcmp(a, "--timeline") == 0) {
            const char* v = value(a);
            // "-" is refused because this field uses it as the mark for no timeline page.
            if (!v || !*v || std::strcmp(v, "-") == 0)
                return usage_error("--timeline needs a file name", RUN_USAGE);
            options.timeline = v;
        } else if (std::strcmp(a, "--no-timeline") == 0) {
            // Shares the field with --timeline, so the later of the two options wins: "--timeline
            // a.html --no-timeline" writes no page.
            options.timeline = "-";
        } else if (std::strcmp(a, "--vcd") == 0) {
            const char* v = value(a);
            if (!v || !*v) return usage_error("--vcd needs a file name", RUN_USAGE);
            options.vcd = v;
        } else if (std::strcmp(a, "--block") == 0) {
            const char* v = value(a);
            if (!v || !*v) return usage_error("--block needs a path", RUN_USAGE);
            options.block_module = v;
        } else if (std::strcmp(a, "--time-resolution") == 0) {
            const char* v = value(a);
            std::string why;
            if (!v) return usage_error("--time-resolution needs a power of ten", RUN_USAGE);
            // On refusal, why holds the text shown to the user, so the rules for a resolution stay
            // in read_time_resolution.
            if (!read_time_resolution(v, options.dates, why))
                return usage_error(why.c_str(), RUN_USAGE);
        } else if (std::strcmp(a, "--binary-time") == 0) {
            // Clears only the decimal flag and leaves the other date settings as they are.
            options.dates.decimal = false;
        } else if (std::strcmp(a, "--monitor-output") == 0) {
            options.show_monitor_output = true;
        } else if (std::strcmp(a, "--progress") == 0) {
            // 1 and 0 force progress on or off. Without either option the field keeps its initial
            // value, for which the usage text promises progress on a terminal only.
            options.progress = 1;
        } else if (std::strcmp(a, "--no-progress") == 0) {
            options.progress = 0;
        } else if (a[0] == '-' && a[1] != '\0') {
            // A lone "-" does not come here: it is a positional, the trace read from standard
            // input. A trace file whose name starts with a dash has to be written with a folder,
            // as in ./-x.csv.
            std::string m = std::string("unknown option ") + a;
            return usage_error(m.c_str(), RUN_USAGE);
        } else {
            positional.emplace_back(a);
        }
    }
    // Too many names are refused as well, so a shell pattern that expands to several traces does
    // not run just the first.
    if (positional.size() != 2) {
        return usage_error("run takes a model name and a trace file", RUN_USAGE);
    }
    // Checked after the loop because the two options may come in either order. Together they would
    // mix a JSON and an XML document in one stream.
    if (options.json == "-" && options.junit == "-")
        return usage_error("--json - and --junit - cannot both use standard output", RUN_USAGE);
    options.model = positional[0];
    options.trace = positional[1];
    // An empty argument counts as a positional, so the count above does not catch it.
    if (options.model.empty()) return usage_error("the model name is empty", RUN_USAGE);
    // The result is the exit status of the process, which pipelines read as the outcome of the
    // run.
    return run_command(options, stdout, stderr);
}

// Works like run_main, but help is its only option, so no argument ever takes the next one as its
// value.
int check_main(int argc, char** argv) {
    std::vector<std::string> positional;
    for (int i = 0; i < argc; ++i) {
        if (is_help(argv[i])) {
            std::fputs(CHECK_USAGE, stdout);
            return EXIT_CLEAN;
        }
        // The second test lets a lone "-" pass as a file name.
        if (argv[i][0] == '-' && argv[i][1] != '\0') {
            std::string m = std::string("unknown option ") + argv[i];
            return usage_error(m.c_str(), CHECK_USAGE);
        }
        positional.emplace_back(argv[i]);
    }
    // Without a file, or with several, nothing is parsed and the status is that of bad usage.
    if (positional.size() != 1) return usage_error("check takes one file", CHECK_USAGE);
    return check_command(positional[0], {}, stdout, stderr);
}

} // namespace

// Picks the command by its exact, case-sensitive name and returns the status of its handler. Each
// handler gets the arguments after the command: for "pelidor run m t.csv" argc is 4, and run_main
// sees argc 2 with argv[0] equal to "m".
int main(int argc, char** argv) {
    if (argc < 2) return usage_error("no command given", USAGE);
    const char* command = argv[1];
    if (is_help(command)) {
        std::fputs(USAGE, stdout);
        return EXIT_CLEAN;
    }
    // Known only in the place of the command; after "run" it is an unknown option.
    if (std::strcmp(command, "--version") == 0) {
        std::printf("pelidor %s\n", program_version());
        return EXIT_CLEAN;
    }
    if (std::strcmp(command, "run") == 0) return run_main(argc - 2, argv + 2);
    if (std::strcmp(command, "check") == 0) return check_main(argc - 2, argv + 2);
    if (std::strcmp(command, "batch") == 0) return batch_main(argc - 2, argv + 2);
    if (std::strcmp(command, "functions") == 0) {
        // Help is tested before the argument count, or "functions --help" would be refused as an
        // extra argument. Only the first argument is looked at, so "functions x -h" is a usage
        // error.
        if (argc > 2 && is_help(argv[2])) {
            std::fputs("Usage: pelidor functions\n\nLists the library functions of the "
                       "specification language with their use.\n",
                       stdout);
            return EXIT_CLEAN;
        }
        if (argc > 2) return usage_error("functions takes no argument", USAGE);
        return functions_command({}, stdout, stderr);
    }
    // Reached only when no name above matched, since every earlier branch returns.
    std::string m = std::string("unknown command ") + command;
    return usage_error(m.c_str(), USAGE);
}
