// The daily client's files: the queue of runs still to send and the names' keys. They
// keep the score file's rules: no link is ever followed where the game keeps them, no
// open ever waits (a FIFO in their place is refused, not waited on), nothing is written
// over that the game did not write, a write goes to a file without a name (or a name of
// its own) that becomes the real one only once it is whole on disk, and every failure
// is one line on standard error that names the path.
#pragma once

#include <string>

// The game's folder under an XDG base directory: $VAR/skarvolt when VAR holds an absolute
// path, else HOME/fallback/skarvolt, HOME being the password database's home directory
// (as for the score file; $HOME is not consulted). "" when there is no home.
std::string xdg_folder(const char* var, const char* fallback);

// Opens the folder at path for the calls below, making it (and what leads to it) with
// mode 0700 when it is missing. -1, after one line naming the path, when it cannot be had
// or is a symbolic link.
int open_folder(const std::string& path);

// Writes text as the file name in the folder, whole or not at all: never over anything
// already there (false with errno EEXIST, and nothing said), never through a link. mode is
// the file's (0600 for keys). False, after one line naming the path, on any other failure.
bool write_new_file(int folder, const std::string& folder_path, const std::string& name,
                    const std::string& text, unsigned mode);

// Replaces the file name in the folder with text, through a file that takes its place
// whole; the file it replaces must be a regular one (or missing). False, after one line
// naming the path, when it cannot.
bool replace_file(int folder, const std::string& folder_path, const std::string& name,
                  const std::string& text, unsigned mode);

// Reads the regular file name in the folder, at most max_bytes. Missing: false with errno
// ENOENT and nothing said; any other failure (a link, a FIFO, too large, a read error):
// false after one line naming the path.
bool read_small_file(int folder, const std::string& folder_path, const std::string& name,
                     std::size_t max_bytes, std::string* text);
