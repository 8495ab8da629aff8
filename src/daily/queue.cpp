/*
 * Keeps each run to send as one file in the queue folder. Its name is made from the server's tag,
 * the run's name in hex and a time stamp, so that list can recover the name from the file name
 * alone and return only this server's runs. The constructor opens the folder once and keeps its
 * descriptor; every method does nothing, or returns false or an empty list, when that failed.
 */
#include "daily/queue.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "daily/files.h"

namespace {

constexpr char SUFFIX[] = ".run";

// Two lowercase digits a byte, high half first: "Al" gives "416c". The digits never include '.',
// the separator of the file name's parts.
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Only what hex writes reads back: odd lengths and upper-case digits are refused.
bool unhex(const std::string& text, std::string* bytes)
{
    if (text.size() % 2 != 0)
        return false;
    bytes->clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int value = 0;
        for (const char c : {text[i], text[i + 1]}) {
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= c - '0';
            else if (c >= 'a' && c <= 'f')
                value |= c - 'a' + 10;
            else
                return false;
        }
        bytes->push_back(static_cast<char>(value));
    }
    return true;
}

} // namespace

std::string server_tag(const std::string& url)
{
    std::uint64_t h = 0xcbf29ce484222325u;
    for (const unsigned char c : url) {
        h ^= c;
        h *= 0x100000001b3u;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

std::string daily_queue_folder()
{
    const std::string base = xdg_folder("XDG_STATE_HOME", ".local/state");
    return base.empty() ? base : base + "/daily";
}

RunQueue::RunQueue(std::string folder, const std::string& url)
    : folder_(std::move(folder)), server_(server_tag(url))
{
    fd_ = open_folder(folder_);
}

RunQueue::~RunQueue()
{
    if (fd_ >= 0)
        close(fd_);
}

bool RunQueue::add(const std::string& name, const std::string& recording, std::string* file)
{
    if (fd_ < 0)
        return false;
    // The time first, so that names sort oldest first; the process and a count keep two
    // games' runs apart, and a name that stands already is never written over.
    for (int tries = 0; tries < 100; ++tries) {
        char stamp[64];
        // The time is padded to 12 digits so that names compare in time order. counter_ keeps
        // counting across tries and calls, so a taken name is not tried again. Time 123, process
        // 77 and count 0 give "000000000123-77-0".
        std::snprintf(stamp, sizeof stamp, "%012lld-%d-%u", static_cast<long long>(std::time(nullptr)),
                      static_cast<int>(getpid()), counter_++);
        *file = server_ + "." + hex(name) + "." + stamp + SUFFIX;
        if (write_new_file(fd_, folder_, *file, recording, 0600))
            return true;
        if (errno != EEXIST)
            return false;
    }
    std::fprintf(stderr, "skarvolt: %s: no free name for a run\n", folder_.c_str());
    return false;
}

std::vector<QueuedRun> RunQueue::list() const
{
    std::vector<QueuedRun> runs;
    if (fd_ < 0)
        return runs;
    // A descriptor of its own for the listing: fdopendir takes ownership of it and closedir closes
    // it, while fd_ stays open for the other calls.
    const int fd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        if (fd >= 0)
            close(fd);
        std::perror(folder_.c_str());
        return runs;
    }
    const std::string prefix = server_ + ".";
    while (const struct dirent* entry = readdir(dir)) {
        const std::string file = entry->d_name;
        if (!file.starts_with(prefix) || !file.ends_with(SUFFIX))
            continue;
        const std::size_t dot = file.find('.', prefix.size());
        QueuedRun run{file, ""};
        if (dot == std::string::npos
            || !unhex(file.substr(prefix.size(), dot - prefix.size()), &run.name)
            || run.name.empty())
            continue;
        runs.push_back(run);
    }
    closedir(dir);
    // Ordered by the part after the name. For "T.416c.000000000123-77-0.run", the dot searched
    // back from just before ".run" leaves ".000000000123-77-0.run", so runs of all names mix by
    // time.
    std::sort(runs.begin(), runs.end(), [](const QueuedRun& a, const QueuedRun& b) {
        return a.file.substr(a.file.rfind('.', a.file.size() - sizeof SUFFIX))
               < b.file.substr(b.file.rfind('.', b.file.size() - sizeof SUFFIX));
    });
    return runs;
}

bool RunQueue::read(const std::string& file, std::string* recording) const
{
    return fd_ >= 0 && read_small_file(fd_, folder_, file, QUEUED_RUN_MAX, recording);
}

void RunQueue::remove(const std::string& file) const
{
    if (fd_ >= 0 && unlinkat(fd_, file.c_str(), 0) != 0 && errno != ENOENT)
        std::perror((folder_ + "/" + file).c_str());
}
