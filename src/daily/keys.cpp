/*
 * Reads and rewrites the keys file, and reads daily.conf, in the config folder. Both KeyStore
 * methods open the folder through read_keys, which makes it if missing, and read the whole keys
 * file at once. keep then writes the file anew with one line changed, while read_daily_config only
 * reads and makes nothing.
 */
#include "daily/keys.h"

#include <cerrno>
#include <cstdio>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

#include "daily/files.h"

namespace {

constexpr std::size_t KEYS_MAX = 1 << 20;
constexpr std::size_t CONFIG_MAX = 64 * 1024;

struct KeyLine {
    std::string url, key, name;
};

// Splits at the first two spaces, so the name may hold spaces: "U k9 Ann Lee" gives url "U", key
// "k9", name "Ann Lee". A line with fewer than two spaces or an empty part is no key.
bool parse_key_line(const std::string& line, KeyLine* out)
{
    const std::size_t a = line.find(' ');
    const std::size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    if (b == std::string::npos)
        return false;
    *out = {line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)};
    return !out->url.empty() && !out->key.empty() && !out->name.empty();
}

// The keys file's text; false when it cannot be read (said), true and "" when missing.
bool read_keys(const std::string& folder, int* fd, std::string* text)
{
    *fd = open_folder(folder);
    if (*fd < 0)
        return false;
    text->clear();
    // read_small_file leaves errno ENOENT, saying nothing, when the file is missing: that case is
    // an empty store, not a failure.
    if (read_small_file(*fd, folder, "keys", KEYS_MAX, text) || errno == ENOENT)
        return true;
    close(*fd);
    *fd = -1;
    return false;
}

} // namespace

std::string config_folder()
{
    return xdg_folder("XDG_CONFIG_HOME", ".config");
}

std::string KeyStore::key(const std::string& url, const std::string& name) const
{
    int fd = -1;
    std::string text;
    if (!read_keys(folder_, &fd, &text))
        return "";
    close(fd);
    std::istringstream lines(text);
    std::string found;
    // No early stop: when one url and name appear on several lines, the last one's key is
    // returned.
    for (std::string line; std::getline(lines, line);) {
        KeyLine k;
        if (parse_key_line(line, &k) && k.url == url && k.name == name)
            found = k.key;
    }
    return found;
}

bool KeyStore::keep(const std::string& url, const std::string& name, const std::string& key) const
{
    int fd = -1;
    std::string text;
    // A file that cannot be read may hold keys: never written over.
    if (!read_keys(folder_, &fd, &text))
        return false;
    std::istringstream lines(text);
    std::string kept;
    for (std::string line; std::getline(lines, line);) {
        KeyLine k;
        if (parse_key_line(line, &k) && k.url == url && k.name == name)
            continue;
        // Lines that do not parse are kept as they were; only the lines for this url and name are
        // dropped before the new one goes at the end.
        kept += line + "\n";
    }
    kept += url + " " + key + " " + name + "\n";
    const bool ok = replace_file(fd, folder_, "keys", kept, 0600);
    close(fd);
    return ok;
}

bool read_daily_config(const std::string& folder, DailyConfig* config)
{
    const std::string path = folder + "/daily.conf";
    // Only read: a folder that is missing is made by nothing here.
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A folder that cannot be opened, missing or not, counts as a config with nothing in it.
    if (fd < 0)
        return true;
    std::string text;
    const bool read = read_small_file(fd, folder, "daily.conf", CONFIG_MAX, &text);
    const int error = errno;
    close(fd);
    if (!read)
        return error == ENOENT;
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::size_t start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#')
            continue;
        // A setting must start in the line's first column: only blank and comment lines may be
        // indented. A later line of either kind overrides an earlier one.
        if (line.starts_with("url="))
            config->url = line.substr(4);
        else if (line.starts_with("name="))
            config->name = line.substr(5);
        else {
            std::fprintf(stderr,
                         "skarvolt: %s: line %d: neither url=ADDRESS nor name=NAME\n",
                         path.c_str(), number);
            return false;
        }
    }
    return true;
}
