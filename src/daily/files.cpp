#include "daily/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

void say(const std::string& path, const char* why)
{
    std::fprintf(stderr, "skarvolt: %s: %s\n", path.c_str(), why);
}

bool fail(const std::string& path, int error)
{
    say(path, error == ELOOP ? "a symbolic link, which the game never follows"
                             : std::strerror(error));
    return false;
}

bool write_all(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The text, flushed to disk, in a new file of the folder that has no name yet; -1 where
// the file system cannot make one (errno set), or when writing fails.
int unnamed_file(int folder, const std::string& text, unsigned mode, bool* unsupported)
{
    *unsupported = false;
    const int fd = openat(folder, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0) {
        *unsupported = errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL;
        return -1;
    }
    (void)fchmod(fd, mode);
    if (!write_all(fd, text) || fsync(fd) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// Gives the unnamed file at fd the name; fails with EEXIST when the name is taken.
bool link_unnamed(int fd, int folder, const std::string& name)
{
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (linkat(AT_FDCWD, self, folder, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    return linkat(fd, "", folder, name.c_str(), AT_EMPTY_PATH) == 0;
}

// A file of the game's own beside name, written whole: the fallback where the file system
// makes no unnamed files. Its name is the target's with the process's number, so it is
// never another program's.
bool named_temp(int folder, const std::string& temp, const std::string& text, unsigned mode)
{
    const int fd = openat(folder, temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    (void)fchmod(fd, mode);
    bool ok = write_all(fd, text) && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (!ok)
        unlinkat(folder, temp.c_str(), 0);
    errno = error;
    return ok;
}

std::string temp_name(const std::string& name)
{
    return "." + name + "." + std::to_string(getpid()) + ".part";
}

} // namespace

std::string xdg_folder(const char* var, const char* fallback)
{
    const char* base = std::getenv(var);
    if (base != nullptr && base[0] == '/')
        return std::string(base) + "/skarvolt";
    const struct passwd* entry = getpwuid(getuid());
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0')
        return "";
    return std::string(entry->pw_dir) + "/" + fallback + "/skarvolt";
}

int open_folder(const std::string& path)
{
    if (path.empty()) {
        say("(no home directory)", "nowhere to keep the daily runs and keys");
        return -1;
    }
    // What leads to the folder is made as needed, private; an existing one is kept as it
    // is, link or not: only the game's own folder must be no link.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0700);
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    {
        fail(path, errno);
        return -1;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            error = ELOOP;
        fail(path, error);
        return -1;
    }
    return fd;
}

bool write_new_file(int folder, const std::string& folder_path, const std::string& name,
                    const std::string& text, unsigned mode)
{
    const std::string path = folder_path + "/" + name;
    bool unsupported = false;
    const int fd = unnamed_file(folder, text, mode, &unsupported);
    if (fd >= 0) {
        const bool linked = link_unnamed(fd, folder, name);
        const int error = errno;
        close(fd);
        if (linked && fsync(folder) == 0)
            return true;
        if (linked)
            return true; // on disk, if its folder's entry may still be lost to a power cut
        errno = error;
        return error == EEXIST ? false : fail(path, error);
    }
    if (!unsupported)
        return fail(path, errno);
    const std::string temp = temp_name(name);
    if (!named_temp(folder, temp, text, mode))
        return fail(folder_path + "/" + temp, errno);
    // A hard link, unlike a rename, never replaces what stands at the name.
    const bool linked = linkat(folder, temp.c_str(), folder, name.c_str(), 0) == 0;
    const int error = errno;
    unlinkat(folder, temp.c_str(), 0);
    if (linked) {
        (void)fsync(folder);
        return true;
    }
    errno = error;
    return error == EEXIST ? false : fail(path, error);
}

bool replace_file(int folder, const std::string& folder_path, const std::string& name,
                  const std::string& text, unsigned mode)
{
    const std::string path = folder_path + "/" + name;
    struct stat st;
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
        return S_ISLNK(st.st_mode) ? fail(path, ELOOP)
               : S_ISDIR(st.st_mode) ? fail(path, EISDIR)
                                     : (say(path, "not a regular file"), false);
    // Written whole under a name of this game's own, then renamed over the old file: a
    // rename replaces the folder's entry itself and never follows a link there.
    const std::string temp = temp_name(name);
    if (!named_temp(folder, temp, text, mode))
        return fail(folder_path + "/" + temp, errno);
    if (renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
        const int error = errno;
        unlinkat(folder, temp.c_str(), 0);
        return fail(path, error);
    }
    (void)fsync(folder);
    return true;
}

bool read_small_file(int folder, const std::string& folder_path, const std::string& name,
                     std::size_t max_bytes, std::string* text)
{
    const std::string path = folder_path + "/" + name;
    // Never waits on a FIFO, never becomes the terminal, never follows a link.
    const int fd = openat(folder, name.c_str(),
                          O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        return fail(path, errno);
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        const int error = errno;
        close(fd);
        if (S_ISREG(st.st_mode))
            return fail(path, error);
        say(path, "not a regular file");
        return false;
    }
    if (static_cast<std::size_t>(st.st_size) > max_bytes) {
        close(fd);
        say(path, "larger than the game ever writes it");
        return false;
    }
    text->clear();
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            close(fd);
            return fail(path, error);
        }
        if (n == 0)
            break;
        text->append(chunk, static_cast<std::size_t>(n));
        if (text->size() > max_bytes) {
            close(fd);
            say(path, "larger than the game ever writes it");
            return false;
        }
    }
    close(fd);
    return true;
}
