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
#include "version.h"

namespace {

constexpr int EXIT_BAD_USAGE = 2;
constexpr int EXIT_FAILED = 1;
constexpr char DEFAULT_HOST[] = "127.0.0.1";
constexpr int DEFAULT_PORT = 8080;
// Connections to PostgreSQL that one server keeps at most.
constexpr int POSTGRES_CONNECTIONS = 16;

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
    "it flew.\n"
    "  --listen HOST:PORT   where to answer (default 127.0.0.1:8080; port 0: any free one)\n"
    "  --data DIR           keep everything in one SQLite file in DIR, made on first start\n"
    "                       (default ~/.local/share/skarvolt-server)\n"
    "  --database URI       keep everything in PostgreSQL instead (postgresql://...)\n"
    "  --site DIR           serve the browser's site from DIR at the same address\n"
    "  --max-per-minute N   submissions one address may make in a minute (default 30;\n"
    "                       0: no limit)\n"
    "  --proxy ADDRESS      a load balancer's address: what comes from it is counted by\n"
    "                       the client its X-Forwarded-For names (may be given again)\n"
    "  --allow-origin ORIGIN  a site whose pages may post here (https://example.org; may\n"
    "                       be given again); posts from other sites' pages are refused\n"
    "  --header-timeout S   seconds a client has to send a request's whole header (10)\n"
    "  --idle-timeout S     seconds a connection kept alive waits for the next request (5)\n"
    "  --max-connections N  connections answered at once (1024, fewer if the descriptor\n"
    "                       limit is lower); more are answered 503\n"
    "  --max-per-address N  connections from one address, a --proxy's apart (32)\n"
    "  --log-key FILE       sign the log's checkpoints with the Ed25519 key in FILE (64 hex\n"
    "                       digits; made, readable by its owner only, where missing)\n"
    "                       instead of the key the store made for itself\n"
    "  --log-origin NAME    the log's name in its checkpoints and key (default\n"
    "                       skarvolt-server/ and 16 hex digits of the key)\n"
    "  --quiet              no line on standard output for each request\n"
    "Commands, on the store directly, while a server answers or not:\n"
    "  backup FILE          a consistent copy of a SQLite store into FILE (PostgreSQL:\n"
    "                       pg_dump)\n"
    "  copy FROM TO         everything of the first store named into the second, empty\n"
    "  hide RUN, unhide RUN take a run off every board (GET /api/runs/RUN answers 410\n"
    "                       with the reason), or put it back\n"
    "  ban NAME, unban NAME refuse a name's runs (403) and take it off every board, or\n"
    "                       let it back\n"
    "  audit                list every hide, unhide, ban and unban: time, target, reason\n"
    "  -v, --version        print the version\n"
    "  -h, --help           print this summary\n";

int bad_usage(const std::string& message)
{
    std::fprintf(stderr, "skarvolt-server: %s (see skarvolt-server --help)\n", message.c_str());
    return EXIT_BAD_USAGE;
}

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
    std::string log_key_file;
    std::string log_origin;
};

// The seed of the log's key kept in file (64 hex digits), made where the file is missing:
// readable and writable by its owner only. "" after a line that says why.
std::string read_log_key(const std::string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        const std::string text = random_hex(32) + "\n";
        const std::string seed = tlog::unhex(text.substr(0, 64)).value();
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            const bool written = write(fd, text.data(), text.size())
                                     == static_cast<ssize_t>(text.size())
                                 && fsync(fd) == 0;
            close(fd);
            if (written)
                return seed;
            unlink(path.c_str());
        }
        std::fprintf(stderr, "skarvolt-server: --log-key %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return "";
    }
    if (fd < 0) {
        std::fprintf(stderr, "skarvolt-server: --log-key %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return "";
    }
    struct stat st {};
    char text[130] = {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    const ssize_t got = regular ? read(fd, text, sizeof text - 1) : -1;
    close(fd);
    if (!regular) {
        std::fprintf(stderr, "skarvolt-server: --log-key %s is not a regular file\n", path.c_str());
        return "";
    }
    std::string hex(text, got > 0 ? static_cast<std::size_t>(got) : 0);
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r'))
        hex.pop_back();
    const std::optional<std::string> seed = tlog::unhex(hex);
    if (!seed || seed->size() != 32) {
        std::fprintf(stderr, "skarvolt-server: --log-key %s does not hold a key (64 hex digits)\n",
                     path.c_str());
        return "";
    }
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
    return host.find_first_of("/?#@ \t") == std::string::npos;
}

// The descriptors the server may open: the soft limit raised to the hard one, so a few
// thousand connections fit where the system allows them.
void raise_descriptor_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// A site folder that cannot be served is said at start, not found by the first visitor.
bool check_site(const std::string& site)
{
    const int folder = open(site.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) {
        std::fprintf(stderr, "skarvolt-server: --site %s: %s\n", site.c_str(),
                     std::strerror(errno));
        return false;
    }
    struct stat st {};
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
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    std::uint64_t port = 0;
    if (!parse_count(text.c_str() + colon + 1, &port) || port > 65535)
        return false;
    options->host = host;
    options->port = static_cast<int>(port);
    return true;
}

std::string default_data()
{
    const passwd* entry = getpwuid(getuid());
    if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] != '/')
        return "";
    return std::string(entry->pw_dir) + "/.local/share/skarvolt-server";
}

// Names that look alike are one: the board keeps the first one sent, and a ban takes
// them all.
std::string name_key(const std::string& name)
{
    const std::optional<Name> read = read_name(name);
    return read ? read->key : name;
}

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

std::unique_ptr<SqlDatabase> open_named(const Named& store, bool must_exist)
{
    if (store.postgres)
        return open_postgres(store.where, 1);
    // A folder mistyped is never taken for a new, empty store to read from.
    struct stat st {};
    const std::string file = store.where + "/" + SQLITE_FILE;
    if (must_exist && stat(file.c_str(), &st) != 0)
        throw StoreError("no store in " + store.where + " (" + file + ": "
                         + std::strerror(errno) + ")");
    return open_sqlite_folder(store.where);
}

// What an operator writes as a reason: one line, of a length a record can show.
bool read_reason(const std::string& text, std::string* why)
{
    constexpr std::size_t MOST = 500;
    if (text.empty() || text.size() > MOST) {
        *why = "a reason is 1 to 500 bytes";
        return false;
    }
    for (const char c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            *why = "a reason is one line, with no control character";
            return false;
        }
    return true;
}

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
    std::vector<Named> stores;
    std::vector<std::string> words; // what is not an option
    std::string reason;
    bool reason_given = false;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        const char* value = nullptr;
        bool matched = false;
        for (const char* option : {"--data", "--database", "--reason"}) {
            const OptionValue match = match_option_value(argc, argv, &i, option, &value);
            if (match == OptionValue::NOT_IT)
                continue;
            if (match == OptionValue::MISSING || *value == '\0')
                return bad_usage(std::string(option) + " needs a value");
            matched = true;
            if (std::strcmp(option, "--reason") == 0) {
                if (reason_given)
                    return bad_usage("--reason given twice");
                reason_given = true;
                reason = value;
            } else {
                stores.push_back({std::strcmp(option, "--database") == 0, value});
            }
            break;
        }
        if (matched)
            continue;
        if (arg.size() > 1 && arg[0] == '-') {
            static constexpr const char* NAMES[] = {"--data", "--database", "--reason", "--help"};
            return bad_usage("unknown option: " + arg + "; the nearest is "
                             + nearest_name(arg.c_str(), NAMES));
        }
        words.push_back(arg);
    }
    const bool copying = name == "copy";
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
    if (!needs_reason && reason_given && name != "unhide" && name != "unban")
        return bad_usage(name + " takes no --reason");
    std::string why;
    if (reason_given && !read_reason(reason, &why))
        return bad_usage(why);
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
            if (stores[0].postgres) {
                std::fprintf(stderr, "skarvolt-server: a PostgreSQL store is backed up by"
                                     " PostgreSQL's own pg_dump: pg_dump -Fc -f %s DATABASE\n",
                             words[0].c_str());
                return EXIT_BAD_USAGE;
            }
            const std::string file = stores[0].where + "/" + SQLITE_FILE;
            backup_sqlite(file, words[0]);
            std::printf("skarvolt-server: %s copied to %s\n", file.c_str(), words[0].c_str());
            return 0;
        }
        if (copying) {
            Store from(open_named(stores[0], true), name_key);
            Store to(open_named(stores[1], false), name_key);
            const std::int64_t rows = Store::copy(from, to);
            std::printf("skarvolt-server: %lld rows copied from %s to %s\n",
                        static_cast<long long>(rows), from.describe().c_str(),
                        to.describe().c_str());
            return 0;
        }
        Store store(open_named(stores[0], true), name_key);
        if (name == "audit") {
            for (const AuditEntry& entry : store.audit())
                std::printf("%s\t%s\t%s\t%s\n", utc(entry.when_ms, "%Y-%m-%dT%H:%M:%SZ").c_str(),
                            entry.action.c_str(), entry.target.c_str(), entry.reason.c_str());
            return 0;
        }
        const std::string& target = words[0];
        if (name == "hide" || name == "unhide") {
            std::uint64_t run = 0;
            if (!parse_count(target.c_str(), &run) || run > INT64_MAX)
                return bad_usage("a run is its number, as /api/runs/N names it, not: " + target);
            const std::int64_t id = static_cast<std::int64_t>(run);
            const Moderated done = name == "hide" ? store.hide(id, reason, wall_ms())
                                                  : store.unhide(id, reason, wall_ms());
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
    if (argc > 1 && is_command(argv[1]))
        return command(argc, argv);
    if (argc > 1 && argv[1][0] != '-' && argv[1][0] != '\0')
        return bad_usage(std::string("unknown command: ") + argv[1] + "; the nearest is "
                         + nearest_name(argv[1], COMMANDS));
    Options options;
    bool data_given = false;
    bool listen_given = false;
    bool limit_given = false;
    bool header_given = false, idle_given = false, connections_given = false,
         per_address_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(USAGE, stdout);
            return 0;
        }
        if (arg == "-v" || arg == "--version") {
            std::printf("Skarvolt %s\n", VERSION);
            return 0;
        }
        if (arg == "--quiet") {
            options.quiet = true;
            continue;
        }
        // A proxy's address, as the server sees its peers (127.0.0.1, ::1, 10.0.0.5).
        const char* proxy = nullptr;
        const OptionValue proxied = match_option_value(argc, argv, &i, "--proxy", &proxy);
        if (proxied != OptionValue::NOT_IT) {
            if (proxied == OptionValue::MISSING || *proxy == '\0')
                return bad_usage("--proxy needs a value");
            options.proxies.push_back(proxy);
            continue;
        }
        const char* origin = nullptr;
        const OptionValue allowed = match_option_value(argc, argv, &i, "--allow-origin", &origin);
        if (allowed != OptionValue::NOT_IT) {
            if (allowed == OptionValue::MISSING || *origin == '\0')
                return bad_usage("--allow-origin needs a value");
            std::string text = origin;
            while (text.size() > 1 && text.back() == '/')
                text.pop_back();
            if (!is_origin(text))
                return bad_usage("--allow-origin takes an origin as https://example.org, not: "
                                 + std::string(origin));
            for (char& c : text)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            options.allowed_origins.insert(text);
            continue;
        }
        struct Valued {
            const char* name;
            bool* given;
            std::string* text;
        };
        std::string listen_text;
        std::string limit_text;
        std::string header_text, idle_text, connections_text, per_address_text;
        bool database_given = !options.database.empty();
        bool site_given = !options.site.empty();
        bool log_key_given = !options.log_key_file.empty();
        bool log_origin_given = !options.log_origin.empty();
        const Valued valued[] = {
            {"--listen", &listen_given, &listen_text},
            {"--data", &data_given, &options.data},
            {"--database", &database_given, &options.database},
            {"--site", &site_given, &options.site},
            {"--max-per-minute", &limit_given, &limit_text},
            {"--header-timeout", &header_given, &header_text},
            {"--idle-timeout", &idle_given, &idle_text},
            {"--max-connections", &connections_given, &connections_text},
            {"--max-per-address", &per_address_given, &per_address_text},
            {"--log-key", &log_key_given, &options.log_key_file},
            {"--log-origin", &log_origin_given, &options.log_origin},
        };
        bool known = false;
        for (const Valued& option : valued) {
            const char* value = nullptr;
            const OptionValue match = match_option_value(argc, argv, &i, option.name, &value);
            if (match == OptionValue::NOT_IT)
                continue;
            known = true;
            if (match == OptionValue::MISSING || *value == '\0')
                return bad_usage(std::string(option.name) + " needs a value");
            if (*option.given)
                return bad_usage(std::string(option.name) + " given twice");
            *option.given = true;
            *option.text = value;
            break;
        }
        if (!known) {
            // Every option the server takes, for the nearest to a mistyped one.
            static constexpr const char* NAMES[] = {
                "--listen", "--data", "--database", "--site", "--max-per-minute",
                "--header-timeout", "--idle-timeout", "--max-connections", "--max-per-address",
                "--proxy", "--allow-origin", "--log-key", "--log-origin", "--quiet", "--help",
                "--version"};
            return bad_usage("unknown option: " + arg + "; the nearest is "
                             + nearest_name(arg.c_str(), NAMES));
        }
        if (!listen_text.empty() && !read_listen(listen_text, &options))
            return bad_usage("--listen takes HOST:PORT, a port from 0 to 65535, not: " + listen_text);
        if (!limit_text.empty()) {
            std::uint64_t limit = 0;
            if (!parse_count(limit_text.c_str(), &limit) || limit > 1'000'000)
                return bad_usage("--max-per-minute takes a whole number from 0 to 1000000, not: "
                                 + limit_text);
            options.max_per_minute = static_cast<int>(limit);
        }
        struct Bounded {
            const char* name;
            const std::string& text;
            std::uint64_t least, most;
            int* value;
        };
        const Bounded bounded[] = {
            {"--header-timeout", header_text, 1, 3600, &options.header_seconds},
            {"--idle-timeout", idle_text, 1, 3600, &options.idle_seconds},
            {"--max-connections", connections_text, 1, 1'000'000, &options.max_connections},
            {"--max-per-address", per_address_text, 1, 1'000'000, &options.max_per_address},
        };
        for (const Bounded& option : bounded) {
            if (option.text.empty())
                continue;
            std::uint64_t number = 0;
            if (!parse_count(option.text.c_str(), &number) || number < option.least
                || number > option.most)
                return bad_usage(std::string(option.name) + " takes a whole number from "
                                 + std::to_string(option.least) + " to "
                                 + std::to_string(option.most) + ", not: " + option.text);
            *option.value = static_cast<int>(number);
        }
    }
    if (data_given && !options.database.empty())
        return bad_usage("--data and --database both say where to keep the runs: give one");
    if (!options.log_origin.empty() && !tlog::is_key_name(options.log_origin))
        return bad_usage("--log-origin takes a name without spaces, control characters or \"+\","
                         " not: " + options.log_origin);
    std::string log_seed;
    try {
        if (!options.log_key_file.empty()
            && (log_seed = read_log_key(options.log_key_file)).empty())
            return EXIT_FAILED;
    } catch (const StoreError& failure) {
        std::fprintf(stderr, "skarvolt-server: --log-key %s: %s\n", options.log_key_file.c_str(),
                     failure.what());
        return EXIT_FAILED;
    }

    const ProxyReading proxies = read_proxies(options.host, options.proxies);
    if (!proxies.errors.empty())
        return bad_usage(proxies.errors.front());
    for (const std::string& warning : proxies.warnings)
        std::fprintf(stderr, "skarvolt-server: %s\n", warning.c_str());

    if (!options.site.empty() && !check_site(options.site))
        return EXIT_FAILED;
    raise_descriptor_limit();

    // A client that goes away mid-answer is its own business.
    std::signal(SIGPIPE, SIG_IGN);
    // The quit signals are waited for by one thread, which stops the server: what it has
    // answered is on disk already, and what it is writing is finished first.
    sigset_t quit;
    sigemptyset(&quit);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&quit, signal_number);
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);

    try {
        std::unique_ptr<SqlDatabase> database;
        if (!options.database.empty()) {
            database = open_postgres(options.database, POSTGRES_CONNECTIONS);
        } else {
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
        const int port = api.bind(options.host, options.port, &why);
        if (port < 0) {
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
        std::fflush(stdout);
        // A signal that comes before the server has begun to answer stops it as soon
        // as it has.
        std::atomic<bool> served = false;
        std::thread stopper([&api, &served, quit] {
            int signal_number = 0;
            sigwait(&quit, &signal_number);
            while (!served) {
                api.stop();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        api.serve();
        served = true;
        // Had it stopped by itself, the stopper still waits for its signal.
        pthread_kill(stopper.native_handle(), SIGTERM);
        stopper.join();
    } catch (const StoreError& failure) {
        std::fprintf(stderr, "skarvolt-server: %s\n", failure.what());
        return EXIT_FAILED;
    }
    return 0;
}
