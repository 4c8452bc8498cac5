// Shell stand-ins: the folder browser is an external chooser program run with posix_spawn
// (argv-style, so a title is never interpreted by a shell); the short-path conversion only
// checks that the path exists.
#include "pathutil/shell.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace pelidor {

void ShellMalloc::free_item(ShellItem* item) {
    delete item;
}
void ShellMalloc::release() {}

int shell_get_malloc(ShellMalloc** out) {
    static ShellMalloc allocator; // stateless: one for every caller
    *out = &allocator;
    return 0;
}

int run_program_capture(const std::string& program, const std::string* args, std::size_t nargs,
                        std::string& output, std::size_t output_limit, int& errno_out) {
    output.clear();
    errno_out = 0;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        errno_out = errno;
        return -1;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (std::size_t i = 0; i < nargs; ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (rc != 0) {
        close(pipe_fds[0]);
        errno_out = rc;
        return -1;
    }
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(pipe_fds[0], chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        const std::size_t room = output_limit - std::min(output_limit, output.size());
        output.append(chunk, std::min(room, static_cast<std::size_t>(got)));
    }
    close(pipe_fds[0]);
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) break;
        if (errno == EINTR) continue;
        return -2; // ECHILD: the host's own child handler took the status
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

ShellItem* shell_browse_for_folder(const BrowseInfo& info) {
    const char* configured = std::getenv(folder_chooser_variable);
    const std::string program =
        configured != nullptr && *configured != '\0' ? configured : default_folder_chooser;
    const std::string args[] = {"--file-selection", "--directory",
                                std::string("--title=") + (info.title ? info.title : "")};
    std::string output;
    int error = 0;
    // A path has at most a few thousand bytes; anything longer cannot be one.
    const int status = run_program_capture(program, args, 3, output, 65536, error);
    if (status == -1) {
        std::fprintf(stderr, "folderpick: cannot run the folder chooser \"%s\": %s\n",
                     program.c_str(), std::strerror(error));
        return nullptr;
    }
    if (!output.empty() && output.back() == '\n') output.pop_back();
    // Cancel: non-zero status, or nothing chosen when the status was lost to the host.
    if (status > 0 || output.empty()) return nullptr;

    if (info.display_name != nullptr) {
        const std::size_t slash = output.find_last_of('/');
        std::string name = slash == std::string::npos ? output : output.substr(slash + 1);
        if (name.empty()) name = output; // the root folder
        const std::size_t n = std::min(name.size(), max_path - 1);
        std::memcpy(info.display_name, name.data(), n);
        info.display_name[n] = '\0';
    }
    return new ShellItem{output};
}

bool shell_get_path_from_item(const ShellItem* item, char* path) {
    path[0] = '\0';
    if (item == nullptr) return false;
    const std::string& text = item->text;
    // Absolute, no embedded NUL, room for the terminator.
    if (text.empty() || text[0] != '/' || text.size() >= max_path ||
        text.find('\0') != std::string::npos)
        return false;
    struct stat st;
    if (stat(text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    std::memcpy(path, text.c_str(), text.size() + 1);
    return true;
}

unsigned long get_short_path_name(const char* long_path, char* short_path,
                                  unsigned long buffer_length) {
    if (long_path == nullptr || *long_path == '\0') return 0;
    struct stat st;
    if (stat(long_path, &st) != 0) return 0;
    const std::size_t length = std::strlen(long_path);
    if (short_path == nullptr || length + 1 > buffer_length) return length + 1;
    // The buffers may be the same one: move, not copy.
    std::memmove(short_path, long_path, length + 1);
    return length;
}

} // namespace pelidor
