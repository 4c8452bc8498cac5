// Linux stand-ins for the shell calls the path functions were written against: the shell
// allocator, the folder browser with its item lists, and the short (8.3) path conversion.
// The browser runs a folder-chooser program; the short-path conversion has nothing to shorten
// on Linux and returns an existing path as it is. Kept free of the rest of the code base so
// that the modules can be compiled on their own against a host's MEX interface.
#pragma once

#include <cstddef>
#include <string>

namespace pelidor {

// Size of every path buffer the functions use, terminating NUL included.
constexpr std::size_t max_path = 260;

// Environment variable naming the folder-chooser program (searched along PATH unless it
// holds a '/'); default "zenity". The program is run directly, never through a shell, as
//   <program> --file-selection --directory --title=<title>
// It prints the chosen folder on standard output (one trailing newline is dropped) and exits
// with 0; anything else (non-zero status, nothing printed) counts as a cancelled browser.
constexpr const char* folder_chooser_variable = "PELIDOR_FOLDER_CHOOSER";
constexpr const char* default_folder_chooser = "zenity";

// A chosen item as the browser returns it: the chooser's text, not yet known to be a folder.
struct ShellItem {
    std::string text;
};

// The shell's allocator, through which browser items are released.
class ShellMalloc {
public:
    void free_item(ShellItem* item);
    void release();
};

// Gives the shell allocator in *out; 0 on success.
int shell_get_malloc(ShellMalloc** out);

// Browser request: the title, a display-name buffer of max_path characters that receives the
// chosen item's last component, and the flags (browse_only_file_system_folders is the only
// one the stand-in knows; the check it asks for is made by shell_get_path_from_item).
constexpr unsigned browse_only_file_system_folders = 1;
struct BrowseInfo {
    const char* title;
    char* display_name;
    unsigned flags;
};

// Shows the browser; the chosen item (release it with ShellMalloc::free_item) or nullptr
// when the user cancelled or no chooser could be run (that is reported on stderr).
ShellItem* shell_browse_for_folder(const BrowseInfo& info);

// Writes the item's file-system path into path (max_path characters) and returns true when
// the item is an existing folder given by an absolute path that fits; otherwise false and
// path is the empty text.
bool shell_get_path_from_item(const ShellItem* item, char* path);

// Short form of long_path into short_path (buffer_length characters). Returns its length
// without the NUL when it fits; the length it needs with the NUL (and leaves short_path
// untouched) when it does not; 0 when long_path does not exist.
unsigned long get_short_path_name(const char* long_path, char* short_path,
                                  unsigned long buffer_length);

// Runs program with args (argv[0] excluded) without a shell, collects its standard output (at
// most output_limit bytes are kept, the rest is read and dropped) and waits for it. Returns
// the exit status, -1 when it could not be started (errno_out set), or -2 when its status was
// collected elsewhere (a host that reaps every child).
int run_program_capture(const std::string& program, const std::string* args, std::size_t nargs,
                        std::string& output, std::size_t output_limit, int& errno_out);

} // namespace pelidor
