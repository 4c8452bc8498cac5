// ccwrap: passes its arguments to gcc, quoted, and names the object file <name>.obj unless an
// output option is given. The process start behaves as on the original platform: the wrapped
// argument list is joined into one command line and split again by the run-time's
// command-line rules. Each argument is quoted for exactly those rules, so gcc receives every
// argument as it was given: quotes, spaces and backslashes inside never split or join words.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace pelidor::ccwrap {

inline constexpr const char* usage_text =
    "ccwrap - passes args to gcc and renames .o file to .obj\n";

// Status of a process start that failed (gcc not found or not runnable). As a process exit
// status it reads 255.
inline constexpr int spawn_failed = -1;

// A path split at its drive ("X:"), folder (up to and including the last '/' or '\'), file
// name and extension (from the last '.' of the name, dot included).
struct PathParts {
    std::string drive, dir, fname, ext;
};
PathParts split_path(const std::string& path);

// The reverse: drive gets its ':' and dir its trailing separator ('\') when missing, ext its
// leading '.'; empty parts are left out.
std::string make_path(const std::string& drive, const std::string& dir, const std::string& fname,
                      const std::string& ext);

// One argument in double quotes, escaped so that split_command_line gives it back unchanged:
// a quote inside becomes \", the backslashes right before it and those at the end are doubled,
// every other backslash stays as it is.
std::string quote_argument(const std::string& arg);

// The argument list handed to the process start: "gcc", every argument quoted by
// quote_argument and, when no argument begins with "-o", the argument -o followed by the quoted
// "<file name of the last argument>.obj".
std::vector<std::string> wrap_arguments(const std::vector<std::string>& args);

// The command line the process start builds: the arguments joined by single spaces, as given.
std::string join_command_line(const std::vector<std::string>& argv);

// The child's view of a command line. The first word is the program name: it ends at the
// first space or tab outside double quotes, and quotes only toggle. The other words follow
// the run-time's rules: spaces and tabs separate words outside quotes; a double quote toggles
// quoting, except that "" inside quotes is one literal quote; 2n backslashes before a quote
// give n backslashes and the quote toggles, 2n+1 give n backslashes and a literal quote;
// other backslashes are literal. An unterminated quote runs to the end of the line.
std::vector<std::string> split_command_line(const std::string& line);

// Starts the program named by the first word of join_command_line(argv), searched along
// PATH, with the words of split_command_line as its arguments, and waits for it. Returns its
// exit status (128 + signal number when a signal ended it), or spawn_failed with a message on
// stderr when it could not be started.
int spawn_wait(const std::vector<std::string>& argv);

// The whole program: usage text on out and 1 without arguments, otherwise gcc's status.
int run(const std::vector<std::string>& args, std::ostream& out);

} // namespace pelidor::ccwrap
