// skarvolt-server: a leaderboard that flies every run submitted to it and ranks only what
// it flew itself.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "text/decimal.h"
#include "cli/options.h"
#include "server/api.h"
#include "server/limits.h"
#include "server/names.h"
#include "server/store.h"
#include "server/tlog.h"

namespace {

// Exit statuses: 2 for a command line that is wrong (bad_usage, and status_after's answer when
// reading fails), 1 for a failure once the line was read (store, key file, site folder, bind); 0
// on success.
constexpr int EXIT_BAD_USAGE = 2;
constexpr int EXIT_FAILED = 1;
// Loopback by default, so only the same machine reaches the server; read_proxies also judges each
// --proxy against this host when --listen is not given.
constexpr char DEFAULT_HOST[] = "127.0.0.1";
constexpr int DEFAULT_PORT = 8080;
// Connections to PostgreSQL that one server keeps at most.
constexpr int POSTGRES_CONNECTIONS = 16;

// One usage text for both command lines: the server's form first, then each command on a store.
constexpr char USAGE[] =
    "usage: skarvolt-server [--listen HOST:PORT] [--data DIR | --database URI] [--site DIR]\n"
    "                       [--max-per-minute N] [--proxy ADDRESS]... [--allow-origin ORIGIN]...\n"
    "                       [--header-timeout S] [--idle-timeout S] [--max-connections N]\n"
    "                       [--max-per-address N] [--log-key FILE] [--log-origin NAME]\n"
    "                       [--quiet]\n"
    "       skarvolt-server backup FILE [--data DIR | --database URI]\n"
    "       skarvolt-server copy (--data DIR | --database URI) (--data DIR | --database URI)\n"
    "       skarvolt-server hide RUN --reason TEXT   [--data DIR | --database URI]\n"
    "       skarvolt-server unhide RUN               [--data DIR | --database URI]\n"
    "       skarvolt-server ban NAME --reason TEXT   [--data DIR | --database URI]\n"
    "       skarvolt-server unban NAME               [--data DIR | --database URI]\n"
    "       skarvolt-server audit                    [--data DIR | --database URI]\n"
    "A leaderboard for Skarvolt: it flies every recording submitted to it and ranks what\n"
    "it flew.\n";

// Shown by both command lines next to USAGE; the effects it names (410, 403, hidden boards) happen
// in the Store and Api, not here.
constexpr char COMMANDS_HELP[] =
    "Commands, on the store directly, while a server answers or not:\n"
    "  backup FILE          a consistent copy of a SQLite store into FILE (PostgreSQL:\n"
    "                       pg_dump)\n"
    "  copy FROM TO         everything of the first store named into the second, empty\n"
    "  hide RUN, unhide RUN take a run off every board (GET /api/runs/RUN answers 410\n"
    "                       with the reason), or put it back\n"
    "  ban NAME, unban NAME refuse a name's runs (403) and take it off every board, or\n"
    "                       let it back\n"
    "  audit                list every hide, unhide, ban and unban: time, target, reason\n";

// Defined once so that SERVER_OPTIONS lists it as it is and COMMAND_OPTIONS lists it through
// again(), with the same name, value and help in both.
constexpr Option DATA_OPTION = {"--data", nullptr, "DIR", "a folder", nullptr, 0, 0,
                                "keep everything in one SQLite file in DIR, made on first start\n"
                                "(default ~/.local/share/skarvolt-server)"};
constexpr Option DATABASE_OPTION = {"--database", nullptr, "URI", "a database's URI", nullptr, 0,
                                    0, "keep everything in PostgreSQL instead (postgresql://...)"};

// The server's options, in the order the summary lists them.
const Option SERVER_OPTIONS[] = {
    {"--listen", nullptr, "HOST:PORT", "HOST:PORT", nullptr, 0, 0,
     "where to answer (default 127.0.0.1:8080; port 0: any free one)"},
    DATA_OPTION,
    DATABASE_OPTION,
    {"--site", nullptr, "DIR", "a folder", nullptr, 0, 0,
     "serve the browser's site from DIR at the same address"},
    {"--max-per-minute", nullptr, "N", "a number", "a whole number from 0 to 1000000", 0,
     1'000'000, "submissions one address may make in a minute (default 30;\n0: no limit)"},
    // A proxy's address, as the server sees its peers (127.0.0.1, ::1, 10.0.0.5).
    {"--proxy", nullptr, "ADDRESS", "an address", nullptr, 0, 0,
     "a load balancer's address: what comes from it is counted by\n"
     "the client its X-Forwarded-For names (may be given again)",
     true},
    {"--allow-origin", nullptr, "ORIGIN", "an origin", nullptr, 0, 0,
     "a site whose pages may post here (https://example.org; may\n"
     "be given again); posts from other sites' pages are refused",
     true},
    {"--header-timeout", nullptr, "S", "a number of seconds", "a whole number from 1 to 3600", 1,
     3600, "seconds a client has to send a request's whole header (10)"},
    {"--idle-timeout", nullptr, "S", "a number of seconds", "a whole number from 1 to 3600", 1,
     3600, "seconds a connection kept alive waits for the next request (5)"},
    {"--max-connections", nullptr, "N", "a number", "a whole number from 1 to 1000000", 1,
     1'000'000,
     "connections answered at once (1024, fewer if the descriptor\n"
     "limit is lower); more are answered 503"},
    {"--max-per-address", nullptr, "N", "a number", "a whole number from 1 to 1000000", 1,
     1'000'000, "connections from one address, a --proxy's apart (32)"},
    {"--log-key", nullptr, "FILE", "a file name", nullptr, 0, 0,
     "sign the log's checkpoints with the Ed25519 key in FILE (64 hex\n"
     "digits; made, readable by its owner only, where missing)\n"
     "instead of the key the store made for itself"},
    {"--log-origin", nullptr, "NAME", "a name", nullptr, 0, 0,
     "the log's name in its checkpoints and key (default\n"
     "skarvolt-server/ and 16 hex digits of the key)"},
    {"--quiet", nullptr, nullptr, nullptr, nullptr, 0, 0,
     "no line on standard output for each request"},
    VERSION_OPTION,
    HELP_OPTION,
};

constexpr int HELP_COLUMN = 23;
const CommandLine SERVER_COMMAND_LINE = {"skarvolt-server", SERVER_OPTIONS, USAGE, COMMANDS_HELP,
                                         HELP_COLUMN};

// Given again: copy names two stores, in the order given.
constexpr Option again(Option option)
{
    // Only the copy is changed: the server's own line keeps DATA_OPTION and DATABASE_OPTION
    // without again set, while on a command's line each use is kept with its place, which
    // command() reads to order the stores.
    option.again = true;
    return option;
}

// The options of the commands on a store.
const Option COMMAND_OPTIONS[] = {
    again(DATA_OPTION),
    again(DATABASE_OPTION),
    {"--reason", nullptr, "TEXT", "a value", nullptr, 0, 0,
     "why a run is hidden or a name banned, kept in the record"},
    VERSION_OPTION,
    HELP_OPTION,
};
// The program name, usage and help column match the server's, so help and errors read alike
// whichever line was read.
const CommandLine COMMAND_LINE = {"skarvolt-server", COMMAND_OPTIONS, USAGE, COMMANDS_HELP,
                                  HELP_COLUMN};

// Returns the bad-usage status, so a caller ends with return bad_usage(...); the hint to --help is
// appended to every message.
int bad_usage(const std::string& message)
{
    std::fprintf(stderr, "skarvolt-server: %s (see skarvolt-server --help)\n", message.c_str());
    return EXIT_BAD_USAGE;
}

// Each field holds its default until main copies in what was given; fields of options not given
// keep these values.
struct Options {
    std::string host = DEFAULT_HOST;
    int port = DEFAULT_PORT;
    std::string data;
    std::string database;
    std::string site;
    int max_per_minute = DEFAULT_PER_MINUTE;
    std::vector<std::string> proxies; // as written; read once the address listened on is known
    std::set<std::string> allowed_origins;
    int header_seconds = 10;
    int idle_seconds = 5;
    int max_connections = 1024;
    int max_per_address = 32;
    bool quiet = false;
    // Empty unless --log-key is given; then log_seed stays "" for the Api.
    std::string log_key_file;
    std::string log_origin;
};

// The seed of the log's key kept in file (64 hex digits), made where the file is missing:
// readable and writable by its owner only. "" after a line that says why.
std::string read_log_key(const std::string& path)
{
    // O_NOFOLLOW makes a symlink at path fail to open rather than be followed; O_NONBLOCK keeps a
    // FIFO or device there from blocking the open before fstat rejects it.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // Only a missing file makes a new key; any other open failure is reported below and the server
    // does not start.
    if (fd < 0 && errno == ENOENT) {
        // The text written is the hex plus a newline; the seed returned is unhexed from the same
        // first 64 characters, so a later start reads back this very seed.
        const std::string text = random_hex(32) + "\n";
        const std::string seed = tlog::unhex(text.substr(0, 64)).value();
        // O_EXCL: if the file appeared since the first open, this fails and the error is printed
        // rather than a key overwritten; 0600 can only lose bits to the umask.
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // A short write or a failed fsync unlinks the file, so no partial key is left that the
            // next start would refuse.
            const bool written = write(fd, text.data(), text.size())
                                     == static_cast<ssize_t>(text.size())
                                 && fsync(fd) == 0;
            close(fd);
            // The seed is used only once its text is on disk.
            if (written)
                return seed;
            unlink(path.c_str());
        }
        std::fprintf(stderr, "skarvolt-server: --log-key %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return "";
    }
    // Other failures, such as ELOOP for a symlink or EACCES, end with the system's message.
    if (fd < 0) {
        std::fprintf(stderr, "skarvolt-server: --log-key %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return "";
    }
    // 129 bytes are read at most: 64 hex digits with "\r\n" are 66, so any file that fits the
    // check below is read whole.
    struct stat st {};
    char text[130] = {};
    // fstat on the open descriptor judges the file that is read, not whatever the path names a
    // moment later.
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const ssize_t got = regular ? read(fd, text, sizeof text - 1) : -1;
    close(fd);
    if (!regular) {
        std::fprintf(stderr, "skarvolt-server: --log-key %s is not a regular file\n", path.c_str());
        return "";
    }
    // A failed read (-1) or an empty file gives empty text, which the size check below refuses.
    std::string hex(text, got > 0 ? static_cast<std::size_t>(got) : 0);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r'))
        hex.pop_back();
    const std::optional<std::string> seed = tlog::unhex(hex);
    // A seed is exactly 32 bytes; 63, 65 or non-hex digits are refused.
    if (!seed || seed->size() != 32) {
        std::fprintf(stderr, "skarvolt-server: --log-key %s does not hold a key (64 hex digits)\n",
                     path.c_str());
        return "";
    }
    // Group or other permission bits only warn: mode 0644 prints "mode 644" and the key is still
    // used.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        std::fprintf(stderr,
                     "skarvolt-server: warning: other users may read the log's key %s"
                     " (mode %03o): chmod go-rwx it\n",
                     path.c_str(), static_cast<unsigned>(st.st_mode & 0777));
    return *seed;
}

// An origin as a browser names one: scheme://host[:port], nothing after it.
bool is_origin(const std::string& text)
{
    const std::size_t scheme = text.find("://");
    if (scheme == std::string::npos || scheme == 0 || scheme + 3 == text.size())
        return false;
    const std::string host = text.substr(scheme + 3);
    // "@" refuses a user part, "/?#" a path, query or fragment, and blanks a mistyped value.
    return host.find_first_of("/?#@ \t") == std::string::npos;
}

// The descriptors the server may open: the soft limit raised to the hard one, so a few
// thousand connections fit where the system allows them.
void raise_descriptor_limit()
{
    rlimit limit{};
    // Raised only when the soft limit is below the hard one; a failing setrlimit is ignored and
    // the server runs with the limit it had.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A site folder that cannot be served is said at start, not found by the first visitor.
bool check_site(const std::string& site)
{
    // O_DIRECTORY makes a plain file given as --site fail here with ENOTDIR.
    const int folder = open(site.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        std::fprintf(stderr, "skarvolt-server: --site %s: %s\n", site.c_str(),
                     std::strerror(errno));
        return false;
    }
    struct stat st {};
    // Looked up inside the opened folder; with AT_SYMLINK_NOFOLLOW an index.html that is a symlink
    // counts as missing even when its target is a regular file.
    const bool page = fstatat(folder, "index.html", &st, AT_SYMLINK_NOFOLLOW) == 0
                      && S_ISREG(st.st_mode);
    close(folder);
    if (!page)
        std::fprintf(stderr, "skarvolt-server: --site %s: the folder has no index.html\n",
                     site.c_str());
    return page;
}

// HOST:PORT, the host of an IPv6 address in brackets ([::1]:8080).
bool read_listen(const std::string& text, Options* options)
{
    // The last colon splits, so colons of an IPv6 host stay in it: "[::1]:8080" gives host "::1",
    // port 8080, and so does "::1:8080". ":8080" is refused for its empty host.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::uint64_t port = 0;
    // Port 0 is accepted; anything over 65535 or not a count is refused.
    if (!parse_count(text.c_str() + colon + 1, &port) || port > 65535)
        return false;
    options->host = host;
    options->port = static_cast<int>(port);
    return true;
}

std::string default_data()
{
    // The home folder comes from the password database, not $HOME; a missing or relative one gives
    // "", and each caller then asks for --data.
    const passwd* entry = getpwuid(getuid());
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/')
        return "";
    return std::string(entry->pw_dir) + "/.local/share/skarvolt-server";
}

// Names that look alike are one: the board keeps the first one sent, and a ban takes
// them all.
std::string name_key(const std::string& name)
{
    // A text read_name refuses is its own key, unchanged.
    const std::optional<Name> read = read_name(name);
    return read ? read->key : name;
}

// Both the check for a command and the nearest-name suggestion in main use this list.
constexpr const char* COMMANDS[] = {"backup", "copy", "hide", "unhide", "ban", "unban", "audit"};

bool is_command(const std::string& word)
{
    return std::ranges::find(COMMANDS, word) != std::end(COMMANDS);
}

// A store named on a command's line, in the order given.
struct Named {
    bool postgres;
    std::string where; // the folder, or the URI
};

// PostgreSQL gets one connection here, against the server's POSTGRES_CONNECTIONS; must_exist holds
// for every store opened but a copy's target.
std::unique_ptr<SqlDatabase> open_named(const Named& store, bool must_exist)
{
    if (store.postgres)
        return open_postgres(store.where, 1);
    // A folder mistyped is never taken for a new, empty store to read from.
    struct stat st {};
    const std::string file = store.where + "/" + SQLITE_FILE;
    // stat's errno names why: "no store in DIR (DIR/file: No such file or directory)".
    if (must_exist && stat(file.c_str(), &st) != 0)
        throw StoreError("no store in " + store.where + " (" + file + ": "
                         + std::strerror(errno) + ")");
    return open_sqlite_folder(store.where);
}

// What an operator writes as a reason: one line, of a length a record can show.
bool read_reason(const std::string& text, std::string* why)
{
    // 500 bytes, not characters: UTF-8 text counts each of its bytes.
    constexpr std::size_t MOST = 500;
    if (text.empty() || text.size() > MOST) {
        *why = "a reason is 1 to 500 bytes";
        return false;
    }
    // The cast keeps bytes of 0x80 and above from reading as negative, so UTF-8 passes while tab,
    // newline and DEL are refused.
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            *why = "a reason is one line, with no control character";
            return false;
        }
    return true;
}

// Wall-clock milliseconds since the epoch, recorded with each hide, unhide, ban and unban, which
// audit prints in UTC.
std::int64_t wall_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The commands that work on a store without serving it: a backup, a copy, moderation.
int command(int argc, char** argv)
{
    const std::string name = argv[1];
    // The command's name stands where a program's would.
    int count = argc - 1;
    OptionsGiven given(COMMAND_OPTIONS);
    // Passed argv + 1 with argc - 1, the command's name stands where the program's would;
    // afterwards count is the name plus the words that are no option, found after it.
    const Reading reading = read_command_line(COMMAND_LINE, &count, argv + 1, &given);
    if (const int status = status_after(reading, EXIT_BAD_USAGE); status != GO_ON)
        return status;
    const std::vector<std::string> words(argv + 2, argv + 1 + count); // what is not an option
    // The stores in the order named.
    std::vector<std::pair<int, Named>> named;
    // Each use keeps its place on the line, so "copy --database URI --data DIR" copies PostgreSQL
    // into SQLite once sorted by place.
    for (const OptionUse& use : given["--data"].uses)
        named.push_back({use.place, {false, use.text}});
    for (const OptionUse& use : given["--database"].uses)
        named.push_back({use.place, {true, use.text}});
    std::ranges::sort(named, {}, &std::pair<int, Named>::first);
    std::vector<Named> stores;
    for (const auto& store : named)
        stores.push_back(store.second);
    const bool reason_given = given["--reason"].given;
    const std::string reason = reason_given ? given["--reason"].text : "";
    const bool copying = name == "copy";
    // copy and audit take no word; backup, hide, unhide, ban and unban take one.
    const std::size_t want_words = name == "audit" || copying ? 0 : 1;
    if (words.size() != want_words)
        return bad_usage(name + (want_words == 0 ? " takes no argument but options"
                                 : name == "backup" ? " takes one FILE"
                                 : name == "hide" || name == "unhide" ? " takes one RUN"
                                                                      : " takes one NAME"));
    if (copying && stores.size() != 2)
        return bad_usage("copy takes two stores, the one to copy first: --data DIR --database URI,"
                         " or --database URI --data DIR");
    if (!copying && stores.size() > 1)
        return bad_usage("--data and --database both say where the runs are: give one");
    const bool needs_reason = name == "hide" || name == "ban";
    if (needs_reason && !reason_given)
        return bad_usage(name + " needs --reason TEXT: it is kept in the record");
    // unhide and unban take a reason without needing one; backup, copy and audit refuse it.
    if (!needs_reason && reason_given && name != "unhide" && name != "unban")
        return bad_usage(name + " takes no --reason");
    std::string why;
    if (reason_given && !read_reason(reason, &why))
        return bad_usage(why);
    // Only a command without --data or --database reaches this; copy has returned already unless
    // it named two.
    if (stores.empty()) {
        const std::string home = default_data();
        if (home.empty()) {
            std::fprintf(stderr, "skarvolt-server: no home folder in the password database:"
                                 " give --data DIR\n");
            return EXIT_FAILED;
        }
        stores.push_back({false, home});
    }

    try {
        if (name == "backup") {
            // A PostgreSQL store is not copied here: the line to run is printed and the status is
            // bad usage.
            if (stores[0].postgres) {
                std::fprintf(stderr, "skarvolt-server: a PostgreSQL store is backed up by"
                                     " PostgreSQL's own pg_dump: pg_dump -Fc -f %s DATABASE\n",
                             words[0].c_str());
                return EXIT_BAD_USAGE;
            }
            const std::string file = stores[0].where + "/" + SQLITE_FILE;
            // The SQLite file itself is copied; the store is not opened through Store.
            backup_sqlite(file, words[0]);
            std::printf("skarvolt-server: %s copied to %s\n", file.c_str(), words[0].c_str());
            return 0;
        }
        if (copying) {
            // The source must exist; the target is opened without that check. Both get name_key,
            // as the server's store does.
            Store from(open_named(stores[0], true), name_key);
            Store to(open_named(stores[1], false), name_key);
            const std::int64_t rows = Store::copy(from, to);
            std::printf("skarvolt-server: %lld rows copied from %s to %s\n",
                        static_cast<long long>(rows), from.describe().c_str(),
                        to.describe().c_str());
            return 0;
        }
        // Audit and moderation never make a store: a mistyped folder fails in open_named.
        Store store(open_named(stores[0], true), name_key);
        if (name == "audit") {
            // One tab-separated line per entry: UTC time, action, target, reason.
            for (const AuditEntry& entry : store.audit())
                std::printf("%s\t%s\t%s\t%s\n", utc(entry.when_ms, "%Y-%m-%dT%H:%M:%SZ").c_str(),
                            entry.action.c_str(), entry.target.c_str(), entry.reason.c_str());
            return 0;
        }
        const std::string& target = words[0];
        if (name == "hide" || name == "unhide") {
            std::uint64_t run = 0;
            // Anything over INT64_MAX is refused, so the cast to a run's id is exact.
            if (!parse_count(target.c_str(), &run) || run > INT64_MAX)
                return bad_usage("a run is its number, as /api/runs/N names it, not: " + target);
            const std::int64_t id = static_cast<std::int64_t>(run);
            const Moderated done = name == "hide" ? store.hide(id, reason, wall_ms())
                                                  : store.unhide(id, reason, wall_ms());
            // Only a run can be missing: exit 1. UNCHANGED exits 0 with its own line, so repeating
            // a hide or unhide does no harm.
            if (done == Moderated::NO_SUCH_RUN) {
                std::fprintf(stderr, "skarvolt-server: no run %s in %s\n", target.c_str(),
                             store.describe().c_str());
                return EXIT_FAILED;
            }
            std::printf(done == Moderated::UNCHANGED
                            ? (name == "hide" ? "skarvolt-server: run %s was hidden already\n"
                                              : "skarvolt-server: run %s was not hidden\n")
                            : (name == "hide" ? "skarvolt-server: run %s hidden: it has left every board\n"
                                              : "skarvolt-server: run %s is back on its boards\n"),
                        target.c_str());
            return 0;
        }
        // A name that could never be sent is refused before the store is touched; the shown form
        // read_name gives is what ban and unban record.
        const std::optional<Name> read = read_name(target);
        if (!read)
            return bad_usage("no name can be sent as " + target
                             + ": a name is 1 to 20 letters, digits, spaces, \"-\", \"_\" and \".\"");
        const Moderated done = name == "ban" ? store.ban(read->shown, reason, wall_ms())
                                             : store.unban(read->shown, reason, wall_ms());
        std::printf(done == Moderated::UNCHANGED
                        ? (name == "ban" ? "skarvolt-server: %s was banned already\n"
                                         : "skarvolt-server: %s was not banned\n")
                        : (name == "ban" ? "skarvolt-server: %s banned: its runs have left every"
                                           " board, and new ones are refused\n"
                                         : "skarvolt-server: %s may send runs again\n"),
                    read->shown.c_str());
        return 0;
    } catch (const StoreError& failure) {
        std::fprintf(stderr, "skarvolt-server: %s\n", failure.what());
        return EXIT_FAILED;
    }
}

} // namespace

int main(int argc, char** argv)
{
    // A command word must be the first argument; after options it is read as a stray word.
    if (argc > 1 && is_command(argv[1]))
        return command(argc, argv);
    // Any other first word not starting with "-" is an unknown command; an empty argument goes on
    // to the option reader, which judges it.
    if (argc > 1 && argv[1][0] != '-' && argv[1][0] != '\0')
        return bad_usage(std::string("unknown command: ") + argv[1] + "; the nearest is "
                         + nearest_name(argv[1], COMMANDS));
    Options options;
    OptionsGiven given(SERVER_OPTIONS);
    // read_command_line leaves in argc the program name plus any words that are no option, so argc
    // > 1 means a stray word.
    const Reading reading = read_command_line(SERVER_COMMAND_LINE, &argc, argv, &given);
    if (const int status = status_after(reading, EXIT_BAD_USAGE); status != GO_ON)
        return status;
    if (argc > 1)
        return bad_usage(std::string("the server takes options only, not: ") + argv[1]);
    options.quiet = given["--quiet"].given;
    for (const OptionUse& proxy : given["--proxy"].uses)
        options.proxies.push_back(proxy.text);
    for (const OptionUse& origin : given["--allow-origin"].uses) {
        std::string text = origin.text;
        // Trailing slashes go but one character is always left, so "/" alone stays and fails
        // is_origin.
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        if (!is_origin(text))
            return bad_usage("--allow-origin takes an origin as https://example.org, not: "
                             + std::string(origin.text));
        // The whole origin is lowercased, scheme and host alike; the error above shows the text as
        // written.
        for (char& c : text)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        options.allowed_origins.insert(text);
    }
    // The options kept as written.
    struct Valued {
        const char* name;
        std::string* text;
    };
    std::string listen_text;
    // Only options given overwrite their field, so the defaults in Options stand otherwise.
    const Valued valued[] = {
        {"--listen", &listen_text},
        {"--data", &options.data},
        {"--database", &options.database},
        {"--site", &options.site},
        {"--log-key", &options.log_key_file},
        {"--log-origin", &options.log_origin},
    };
    for (const Valued& option : valued)
        if (given[option.name].given)
            *option.text = given[option.name].text;
    // Kept apart from options.data, which is filled with the default folder later; only a --data
    // actually given clashes with --database.
    const bool data_given = given["--data"].given;
    if (given["--listen"].given && !read_listen(listen_text, &options))
        return bad_usage("--listen takes HOST:PORT, a port from 0 to 65535, not: " + listen_text);
    // The numbers, each in the range its row says.
    struct Bounded {
        const char* name;
        int* value;
    };
    const Bounded bounded[] = {
        {"--max-per-minute", &options.max_per_minute},
        {"--header-timeout", &options.header_seconds},
        {"--idle-timeout", &options.idle_seconds},
        {"--max-connections", &options.max_connections},
        {"--max-per-address", &options.max_per_address},
    };
    // read_command_line holds each number to its row's range, at most 1,000,000, so the cast to
    // int is exact.
    for (const Bounded& option : bounded)
        if (given[option.name].given)
            *option.value = static_cast<int>(given[option.name].number);
    if (data_given && !options.database.empty())
        return bad_usage("--data and --database both say where to keep the runs: give one");
    // Checked before the key is read or the store opened, so a bad name fails without side
    // effects.
    if (!options.log_origin.empty() && !tlog::is_key_name(options.log_origin))
        return bad_usage("--log-origin takes a name without spaces, control characters or \"+\","
                         " not: " + options.log_origin);
    std::string log_seed;
    // read_log_key prints why and returns "" on failure; a StoreError thrown while reading is
    // reported with the file's name. Both end with status 1.
    try {
        if (!options.log_key_file.empty()
            && (log_seed = read_log_key(options.log_key_file)).empty())
            return EXIT_FAILED;
    } catch (const StoreError& failure) {
        std::fprintf(stderr, "skarvolt-server: --log-key %s: %s\n", options.log_key_file.c_str(),
                     failure.what());
        return EXIT_FAILED;
    }

    // Judged against the host as read_listen left it, brackets off; the first error ends the start
    // with bad usage.
    const ProxyReading proxies = read_proxies(options.host, options.proxies);
    if (!proxies.errors.empty())
        return bad_usage(proxies.errors.front());
    // Warnings do not stop the server: such a proxy is kept in the list.
    for (const std::string& warning : proxies.warnings)
        std::fprintf(stderr, "skarvolt-server: %s\n", warning.c_str());

    // Checked before the store is opened and the port bound.
    if (!options.site.empty() && !check_site(options.site))
        return EXIT_FAILED;
    // Raised before the Api is made, so its connections are counted against the higher limit.
    raise_descriptor_limit();

    // A client that goes away mid-answer is its own business.
    std::signal(SIGPIPE, SIG_IGN);
    // The quit signals are waited for by one thread, which stops the server: what it has
    // answered is on disk already, and what it is writing is finished first.
    sigset_t quit;
    sigemptyset(&quit);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&quit, signal_number);
    // Blocked in this thread before any other is made: every thread made after inherits the mask,
    // so the quit signals stay pending until the stopper's sigwait takes them.
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);

    try {
        std::unique_ptr<SqlDatabase> database;
        if (!options.database.empty()) {
            // Up to POSTGRES_CONNECTIONS connections for the server; a command on a store opens
            // one.
            database = open_postgres(options.database, POSTGRES_CONNECTIONS);
        } else {
            // The default folder is used only when --data was not given.
            if (!data_given)
                options.data = default_data();
            if (options.data.empty()) {
                std::fprintf(stderr, "skarvolt-server: no home folder in the password database:"
                                     " give --data DIR\n");
                return EXIT_FAILED;
            }
            database = open_sqlite_folder(options.data);
        }
        // Names that look alike are one: the board keeps the first one sent.
        Store store(std::move(database), name_key);
        // The proxies passed on are read_proxies' list, each address once; allowed_origins are the
        // lowercased forms.
        Api api(store, {.site = options.site,
                        .max_per_minute = options.max_per_minute,
                        .proxies = proxies.proxies,
                        .allowed_origins = options.allowed_origins,
                        .header_seconds = options.header_seconds,
                        .idle_seconds = options.idle_seconds,
                        .max_connections = options.max_connections,
                        .max_per_address = options.max_per_address,
                        .quiet = options.quiet,
                        .log_seed = log_seed,
                        .log_origin = options.log_origin});
        std::string why;
        // bind's answer is the port printed below, not options.port; a negative answer means
        // failure, with why filled in.
        const int port = api.bind(options.host, options.port, &why);
        if (port < 0) {
            // An IPv6 host is bracketed in the message as --listen spells it: [::1]:8080.
            const bool v6 = options.host.find(':') != std::string::npos;
            std::fprintf(stderr, "skarvolt-server: cannot listen on %s%s%s:%d: %s\n",
                         v6 ? "[" : "", options.host.c_str(), v6 ? "]" : "", options.port,
                         why.c_str());
            return EXIT_FAILED;
        }
        // The address as bound ("localhost" resolved), the one a client can use.
        const std::string address = api.address();
        const bool v6 = address.find(':') != std::string::npos;
        std::printf("skarvolt-server: listening on http://%s%s%s:%d, keeping runs in %s\n",
                    v6 ? "[" : "", address.c_str(), v6 ? "]" : "", port,
                    store.describe().c_str());
        // Flushed at once so a reader of a piped standard output sees the address now, not when a
        // buffer fills.
        std::fflush(stdout);
        // A signal that comes before the server has begun to answer stops it as soon
        // as it has.
        std::atomic<bool> served = false;
        // quit is captured by value; api and served by reference, which is why the thread is
        // joined before they leave scope.
        std::thread stopper([&api, &served, quit] {
            int signal_number = 0;
            sigwait(&quit, &signal_number);
            // stop is repeated every 10 ms until serve has returned and served is set, so a signal
            // taken before serve began still ends it.
            while (!served) {
                api.stop();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        // Blocks until the server stops, by the stopper's stop or by itself.
        api.serve();
        served = true;
        // Had it stopped by itself, the stopper still waits for its signal.
        pthread_kill(stopper.native_handle(), SIGTERM);
        // Joined before api and store are destroyed: the thread refers to api, and a joinable
        // std::thread's destructor would end the program.
        stopper.join();
    } catch (const StoreError& failure) {
        // A store that fails to open, or a StoreError during serving, ends the server with status
        // 1.
        std::fprintf(stderr, "skarvolt-server: %s\n", failure.what());
        return EXIT_FAILED;
    }
    return 0;
}
