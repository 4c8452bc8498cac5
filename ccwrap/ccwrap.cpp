// ccwrap's argument wrapping, path splitting and process start. Strings throughout: no
// argument, path part or command line has a length limit.
#include "ccwrap/ccwrap.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>

#include <spawn.h>
#include <sys/wait.h>

// Turns ccwrap's arguments into one gcc run and gives back its status. run passes them to
// wrap_arguments, which quotes each one and may add an output option; spawn_wait then joins the
// list into a single line, splits that line again and starts the child with the resulting words.
// Quoting and splitting are two halves of one contract, so a change to the escaping in
// quote_argument needs the matching change in split_command_line. The child inherits the
// environment through environ.
extern char** environ;

namespace pelidor::ccwrap {
namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}
bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

PathParts split_path(const std::string& path) {
    PathParts parts;
    std::size_t start = 0;
    // The character before the colon is not checked, so "a:b.c" also splits into drive "a:" and
    // name "b".
    if (path.size() >= 2 && path[1] == ':') {
        parts.drive = path.substr(0, 2);
        start = 2;
    }
    // Index just past the last separator; without one it stays at start and dir comes out empty.
    std::size_t name = start;
    for (std::size_t i = start; i < path.size(); ++i) {
        if (is_separator(path[i])) name = i + 1;
    }
    parts.dir = path.substr(start, name - start);
    const std::size_t dot = path.find_last_of('.');
    // The dot is searched in the whole path, so one inside a folder must be rejected: in
    // "dir.d/name" dot is 3 and name is 6, which leaves ext empty.
    if (dot != std::string::npos && dot >= name) {
        parts.fname = path.substr(name, dot - name);
        parts.ext = path.substr(dot);
    } else {
        parts.fname = path.substr(name);
    }
    return parts;
}

std::string make_path(const std::string& drive, const std::string& dir, const std::string& fname,
                      const std::string& ext) {
    std::string path;
    if (!drive.empty()) {
        // Just the first character is used, so "c" and "C:" both give "c:" or "C:" with a single
        // colon.
        path += drive[0];
        path += ':';
    }
    if (!dir.empty()) {
        path += dir;
        if (!is_separator(dir.back())) path += '\\';
    }
    path += fname;
    if (!ext.empty()) {
        if (ext[0] != '.') path += '.';
        path += ext;
    }
    return path;
}

std::string quote_argument(const std::string& arg) {
    std::string quoted = "\"";
    std::size_t backslashes = 0; // pending run of backslashes
    // Backslashes are held back until the next character shows whether they must be doubled. For
    // a\\"b the run is 2 at the quote, so 5 backslashes go out before it.
    for (const char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            // 2n+1 backslashes before a quote read back as n backslashes and a literal quote.
            quoted.append(backslashes * 2 + 1, '\\');
        } else {
            quoted.append(backslashes, '\\');
        }
        quoted += c;
        backslashes = 0;
    }
    // The closing quote must stay a delimiter: 2n backslashes before it read back as n.
    quoted.append(backslashes * 2, '\\');
    quoted += '"';
    return quoted;
}

std::vector<std::string> wrap_arguments(const std::vector<std::string>& args) {
    std::vector<std::string> argv;
    argv.reserve(args.size() + 2);
    // Stays unquoted because the splitter reads the first word by its program rule, which does not
    // undo backslash escapes.
    argv.emplace_back("gcc");
    bool has_output = false;
    for (const std::string& arg : args) {
        argv.push_back(quote_argument(arg));
        // A prefix test, so "-objc" counts and "-O2" does not. Arguments shorter than two
        // characters, even empty ones, simply compare unequal.
        if (arg.compare(0, 2, "-o") == 0) has_output = true;
    }
    if (!has_output && !args.empty()) {
        // The object file lands in the current folder, whatever folder the source is in.
        const PathParts last = split_path(args.back());
        // One entry that holds two words: the blank outside the quotes makes the splitter yield -o
        // and the name separately. The list therefore cannot serve as the child's argv without the
        // join and split.
        argv.push_back("-o " + quote_argument(make_path("", "", last.fname, "obj")));
    }
    return argv;
}

std::string join_command_line(const std::vector<std::string>& argv) {
    std::string line;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i != 0) line += ' ';
        line += argv[i];
    }
    return line;
}

std::vector<std::string> split_command_line(const std::string& line) {
    std::vector<std::string> words;
    const std::size_t n = line.size();
    std::size_t i = 0;

    // Program name: quotes toggle, backslashes are plain characters.
    std::string program;
    bool quoted = false;
    for (; i < n && (quoted || !is_blank(line[i])); ++i) {
        if (line[i] == '"')
            quoted = !quoted;
        else
            program += line[i];
    }
    // Pushed even for an empty line, so words[0] exists for spawn_wait.
    words.push_back(program);

    for (;;) {
        while (i < n && is_blank(line[i])) ++i;
        // Ends the loop before a word is begun, so trailing blanks add no empty word, while a
        // quoted "" still does.
        if (i >= n) break;
        std::string word;
        quoted = false;
        while (i < n && (quoted || !is_blank(line[i]))) {
            const char c = line[i];
            if (c == '\\') {
                std::size_t run = 0;
                while (i < n && line[i] == '\\') ++run, ++i;
                if (i < n && line[i] == '"') {
                    // A run of 3 before a quote gives one backslash and a literal quote; a run of
                    // 4 gives two backslashes and leaves the quote unread.
                    word.append(run / 2, '\\');
                    if (run % 2 == 1) {
                        word += '"'; // escaped quote
                        ++i;
                    }
                    // Even run: the quote is handled as a delimiter on the next turn.
                } else {
                    word.append(run, '\\');
                }
            } else if (c == '"') {
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    word += '"'; // "" inside quotes: a literal quote, still quoted
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                word += c;
                ++i;
            }
        }
        words.push_back(word);
    }
    return words;
}

int spawn_wait(const std::vector<std::string>& argv) {
    const std::vector<std::string> words = split_command_line(join_command_line(argv));
    std::vector<char*> child_argv;
    // The pointers refer into words, which must stay alive and unchanged until the child has been
    // started.
    for (const std::string& w : words) child_argv.push_back(const_cast<char*>(w.c_str()));
    child_argv.push_back(nullptr);

    pid_t pid = 0;
    const int rc =
        posix_spawnp(&pid, words[0].c_str(), nullptr, nullptr, child_argv.data(), environ);
    // posix_spawnp returns the error number itself, so the message is made from rc and not from
    // errno.
    if (rc != 0) {
        std::fprintf(stderr, "ccwrap: cannot start %s: %s\n", words[0].c_str(), std::strerror(rc));
        return spawn_failed;
    }
    int status = 0;
    // A signal can interrupt the wait with EINTR; trying again keeps the child from being left
    // unreaped and its status lost.
    while (waitpid(pid, &status, 0) != pid) {
        if (errno != EINTR) {
            std::fprintf(stderr, "ccwrap: lost %s: %s\n", words[0].c_str(), std::strerror(errno));
            return spawn_failed;
        }
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

int run(const std::vector<std::string>& args, std::ostream& out) {
    if (args.empty()) {
        out << usage_text;
        out.flush();
        return 1;
    }
    return spawn_wait(wrap_arguments(args));
}

} // namespace pelidor::ccwrap
