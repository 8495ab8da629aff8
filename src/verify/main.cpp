// skarvolt-verify: checks a leaderboard against its public log, trusting nothing the
// server says that it cannot check. The checkpoint must be signed by the log's key; every
// leaf is downloaded and the tree rebuilt to the signed root; every run's recording is
// flown again with the game's rules to its score; every board the server shows must be
// what the log says; and a checkpoint saved before must be one the log still holds.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/options.h"
#include "text/decimal.h"
#include "server/api.h"
#include "server/store.h"
#include "server/tlog.h"
#include "server/verify.h"
#include "version.h"

namespace {

using nlohmann::json;

// Exit status when anything checked disagrees or cannot be fetched or read; main returns it both
// for a Disagreement and for a JSON answer of the wrong shape.
constexpr int EXIT_DISAGREES = 1;
constexpr int EXIT_BAD_USAGE = 2;
// The longest board the server answers.
constexpr int BOARD_ROWS = 100;
// Answers larger than this are no answers of the server's.
constexpr std::size_t ANSWER_MAX = 256u << 20;
// Nine bytes hold the longest name, "standard" or "assisted", with its terminating NUL; a seed's
// board is checked per category only for names listed here, in this order.
constexpr char CATEGORIES[][9] = {"standard", "assisted", "agent"};

// Each entry is read by read_command_line; main copies only these two options into Options after
// checking that they were given.
const Option VERIFY_OPTIONS[] = {
    {"--checkpoint", nullptr, "FILE", "a file name", nullptr, 0, 0,
     "a checkpoint saved by an earlier check: the log must still hold\n"
     "it (nothing removed or rewritten); the new one is saved there"},
    {"--key", nullptr, "KEY", "a key", nullptr, 0, 0,
     "the log's key (NAME+HASH+BASE64, as /api/log/key gives it) that\n"
     "the checkpoints must be signed with, instead of the one fetched"},
    VERSION_OPTION,
    HELP_OPTION,
};
const CommandLine VERIFY_COMMAND_LINE = {
    "skarvolt-verify",
    VERIFY_OPTIONS,
    "usage: skarvolt-verify URL [--checkpoint FILE] [--key KEY]\n"
    "Checks the Skarvolt leaderboard at URL against its public log: the checkpoint's\n"
    "signature, every leaf against the signed root, every run flown again to its score,\n"
    "and every board against the runs the log holds.\n",
    "Exits 0 after one line of figures, 1 naming the first thing that disagrees, 2 on a\n"
    "wrong command line.\n",
    21,
};

// What disagrees, or what could not be had: the check ends with it.
struct Disagreement {
    // The whole message main prints after "skarvolt-verify: ", naming the first thing found wrong.
    std::string what;
};

// Every failure leaves through this throw and unwinds straight to main, so nothing after a
// disagreement runs: no later boards are checked and the checkpoint is not saved.
[[noreturn]] void disagree(const std::string& what)
{
    throw Disagreement{what};
}

// libcurl's write callback: returning fewer bytes than it was handed makes libcurl abort the
// transfer, so an answer over ANSWER_MAX (256 << 20, that is 268435456 bytes) ends
// curl_easy_perform with an error, which get reports as a disagreement.
std::size_t take_body(char* data, std::size_t size, std::size_t count, void* user)
{
    auto* body = static_cast<std::string*>(user);
    const std::size_t n = size * count;
    if (body->size() + n > ANSWER_MAX)
        return 0;
    body->append(data, n);
    return n;
}

// GETs on one connection kept open.
class Client {
public:
    // One easy handle for the whole check, so that successive requests to the same server can
    // reuse its connection; base_ holds no trailing slash, because main strips them.
    explicit Client(std::string base) : base_(std::move(base)), curl_(curl_easy_init())
    {
        if (curl_ == nullptr)
            disagree("libcurl could not start");
    }
    ~Client() { curl_easy_cleanup(curl_); }

    // The answer's status and body.
    long get(const std::string& path, std::string* body)
    {
        static const std::string agent = std::string("skarvolt-verify/") + VERSION;
        const std::string url = base_ + path;
        char error[CURL_ERROR_SIZE] = "";
        body->clear();
        // Every option is set again on each call: the error buffer is a local of this call, and
        // body changes with each caller.
        curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl_, CURLOPT_USERAGENT, agent.c_str());
        curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error);
        // Lets the timeouts below work without signals, and restricting protocols to http and
        // https keeps a redirect or URL from reaching any other scheme.
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 120L);
        curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 20L);
        curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, take_body);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, body);
        const CURLcode done = curl_easy_perform(curl_);
        // A transport failure (including the size cap in take_body) is a disagreement; an HTTP
        // error status is not: it is returned for the caller to judge.
        if (done != CURLE_OK)
            disagree("cannot fetch " + url + ": " + (error[0] != '\0' ? error : curl_easy_strerror(done)));
        long status = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
        return status;
    }

    std::string text(const std::string& path)
    {
        std::string body;
        const long status = get(path, &body);
        // Any status other than 200, redirects and 204 included, ends the check.
        if (status != 200)
            disagree(base_ + path + " answered " + std::to_string(status));
        return body;
    }

    json object(const std::string& path)
    {
        // Parsing without exceptions yields a discarded value on malformed text, which is not an
        // object, so bad JSON and a non-object answer get the same message.
        const json value = json::parse(text(path), nullptr, false);
        if (!value.is_object())
            disagree(base_ + path + " answered no JSON object");
        return value;
    }

private:
    std::string base_;
    CURL* curl_;
};

// Progress on a terminal only, over one line.
class Progress {
public:
    // Decided once: when stderr is no terminal (a pipe or a log file) nothing is written, so
    // redirected output keeps no carriage returns or escape codes.
    Progress() : on_(isatty(STDERR_FILENO) == 1) {}
    void say(const std::string& line)
    {
        if (on_)
            std::fprintf(stderr, "\r\033[Kskarvolt-verify: %s", line.c_str());
    }
    void done()
    {
        if (on_)
            std::fputs("\r\033[K", stderr);
    }

private:
    bool on_;
};

// A leaf read: its kind ("run", "hide"...), its "key value" lines, and a run's recording.
struct Leaf {
    std::string kind;
    std::multimap<std::string, std::string> fields;
    std::string recording;
    // A leaf naming the same key twice keeps both lines; this returns one of them, and a key with
    // no line at all ends the check naming the entry and its kind.
    const std::string& field(const std::string& key, std::uint64_t index) const
    {
        const auto found = fields.find(key);
        if (found == fields.end())
            disagree("log entry " + std::to_string(index) + " (" + kind + ") has no " + key);
        return found->second;
    }
};

// A leaf is a first line "skarvolt KIND 1", then "key value" lines each ending in a newline, then
// an optional empty line after which everything, newlines included, is the recording.
Leaf read_leaf(const std::string& text, std::uint64_t index)
{
    Leaf leaf;
    std::size_t at = text.find('\n');
    const std::string first = text.substr(0, at);
    if (!first.starts_with("skarvolt ") || !first.ends_with(" 1") || at == std::string::npos)
        disagree("log entry " + std::to_string(index) + " is no leaf of a Skarvolt log: "
                 + first.substr(0, 60));
    // Drops the 9 bytes of "skarvolt " and the 2 of " 1": for "skarvolt run 1" (14 bytes) it takes
    // 3 bytes from 9, giving "run".
    leaf.kind = first.substr(9, first.size() - 11);
    for (++at; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        // A last field line without its newline is refused rather than read as complete.
        if (end == std::string::npos)
            disagree("log entry " + std::to_string(index) + " ends inside a line");
        if (end == at) {
            // The first empty line ends the fields; a leaf without one has an empty recording,
            // which for a run then fails to fly in take_leaf.
            leaf.recording = text.substr(end + 1);
            break;
        }
        const std::string line = text.substr(at, end - at);
        const std::size_t space = line.find(' ');
        // A line without a space is filed with the whole line as its key and an empty value.
        leaf.fields.emplace(line.substr(0, space),
                            space == std::string::npos ? "" : line.substr(space + 1));
        at = end + 1;
    }
    return leaf;
}

// Turns a text field into a count through parse_count, naming the field in the message when it
// does not parse.
std::uint64_t whole(const std::string& text, const std::string& what)
{
    std::uint64_t value = 0;
    if (!parse_count(text.c_str(), &value))
        disagree(what + " is not a whole number: " + text);
    return value;
}

struct Run {
    // The leaf's index in the log, kept so a run can be traced to the entry that logged it.
    std::uint64_t index = 0; // its leaf
    std::uint64_t seed = 0;
    std::string name;
    std::uint32_t score = 0;
    std::string category;
    // Set and cleared by hide and unhide entries; the latest one for the run wins.
    bool hidden = false;
};

// What the log says: its runs, and what is off the boards.
struct Log {
    // Keyed by run id, which orders the runs by id; expected_board relies on that order to keep
    // the earlier of equal scores.
    std::map<std::int64_t, Run> runs;
    // A ban withdraws every run filed under that name whatever its position in the log, since
    // boards are checked only after every leaf has been read.
    std::set<std::string> banned; // names runs are filed under
    std::map<std::string, std::string> days; // day: commitment
    // Counts the runs whose recordings were flown and agreed with their leaf, for the progress
    // line and the final figures.
    std::uint64_t flown = 0;
    bool withdrawn(const Run& run) const { return run.hidden || banned.contains(run.name); }
};

// Applies one leaf to the log in log order, so a hide or unhide can name only a run entered
// earlier in the log, never a later one.
void take_leaf(const std::string& text, std::uint64_t index, Log& log)
{
    const Leaf leaf = read_leaf(text, index);
    const std::string where = "log entry " + std::to_string(index);
    if (leaf.kind == "run") {
        const std::int64_t id =
            static_cast<std::int64_t>(whole(leaf.field("id", index), where + "'s id"));
        Run run;
        run.index = index;
        run.seed = whole(leaf.field("seed", index), where + "'s seed");
        run.name = leaf.field("name", index);
        // The score is cut to 32 bits, the width the flown score is compared against.
        run.score = static_cast<std::uint32_t>(whole(leaf.field("score", index), where + "'s score"));
        run.category = leaf.field("category", index);
        const std::string said = where + " (run " + std::to_string(id) + ")";
        // Checked before the costly flight, so a second entry for an id is refused without flying
        // its recording.
        if (log.runs.contains(id))
            disagree(said + " enters run " + std::to_string(id) + " a second time");
        // The recording is flown within MAX_TICKS and must give exactly one run; zero or several
        // runs fail as surely as a verdict other than FLOWN.
        const Flight flight = fly_recording(leaf.recording, MAX_TICKS);
        if (flight.verdict != Verdict::FLOWN || flight.runs.size() != 1)
            disagree(said + ": its recording does not fly as one run"
                     + (flight.reason.empty() ? "" : " (" + flight.reason + ")"));
        const FlownRun& flown = flight.runs[0];
        if (flown.score != run.score)
            disagree(said + ": its recording flies to " + std::to_string(flown.score)
                     + ", the log says " + std::to_string(run.score));
        // The logged seed must equal tunnel_of_seed of the flown seed, and the category must be
        // the one run_category gives for the flight.
        if (tunnel_of_seed(flown.seed) != run.seed || run_category(flown) != run.category)
            disagree(said + ": its recording flies seed " + std::to_string(flown.seed) + " as "
                     + run_category(flown) + ", the log says seed " + std::to_string(run.seed)
                     + " as " + run.category);
        ++log.flown;
        // Only a run that passed every check is entered, so every run in log.runs has been flown.
        log.runs[id] = run;
    } else if (leaf.kind == "hide" || leaf.kind == "unhide") {
        const std::int64_t id = static_cast<std::int64_t>(whole(leaf.field("run", index), where));
        const auto found = log.runs.find(id);
        if (found == log.runs.end())
            disagree(where + " hides or shows run " + std::to_string(id) + ", which it has not entered");
        found->second.hidden = leaf.kind == "hide";
    } else if (leaf.kind == "ban" || leaf.kind == "unban") {
        // Every "filed" line of the entry is applied; an entry with none changes nothing.
        for (auto [at, end] = leaf.fields.equal_range("filed"); at != end; ++at) {
            if (leaf.kind == "ban")
                log.banned.insert(at->second);
            else
                log.banned.erase(at->second);
        }
    } else if (leaf.kind == "day") {
        // A later day entry for the same day replaces the earlier commitment.
        log.days[leaf.field("day", index)] = leaf.field("commitment", index);
    } else {
        // Refusing unknown kinds keeps the verifier from passing a log whose entries it cannot
        // account for.
        disagree(where + " is of a kind this verifier does not know: " + leaf.kind);
    }
}

// The runs that stand on a board: each name's best, highest first, the earlier of equals.
std::vector<std::pair<std::int64_t, const Run*>> expected_board(const Log& log,
                                                                std::uint64_t seed,
                                                                const std::string& category)
{
    // Per name, the id and run of its best score; pointers into log.runs stay valid while log
    // lives, since map nodes do not move.
    std::map<std::string, std::pair<std::int64_t, const Run*>> best;
    for (const auto& [id, run] : log.runs) {
        // An empty category means the seed's overall board, over all categories.
        if (run.seed != seed || log.withdrawn(run) || (!category.empty() && run.category != category))
            continue;
        const auto found = best.find(run.name);
        // Strictly higher only: runs come in id order, so of two equal scores the lower id stays;
        // a name with run 3 and run 8, both scoring 500, keeps run 3.
        if (found == best.end() || run.score > found->second.second->score)
            best[run.name] = {id, &run};
    }
    std::vector<std::pair<std::int64_t, const Run*>> rows;
    for (const auto& [name, row] : best)
        rows.push_back(row);
    // Highest score first, ties by lower id; one row per name, so no two rows tie on both score
    // and id.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
        return a.second->score != b.second->score ? a.second->score > b.second->score
                                                  : a.first < b.first;
    });
    if (rows.size() > BOARD_ROWS)
        rows.resize(BOARD_ROWS);
    return rows;
}

// A shown row in words for messages; missing fields read as 0 or "?", and any type errors reach
// main's json::exception handler.
std::string row_text(const json& row)
{
    return "run " + std::to_string(row.value("id", std::int64_t{0})) + " of "
           + row.value("name", std::string("?")) + " scoring "
           + std::to_string(row.value("score", std::int64_t{0}));
}

void check_board(Client& client, const Log& log, std::uint64_t seed, const std::string& category)
{
    const std::string path = "/api/boards/" + std::to_string(seed) + "?limit="
                             + std::to_string(BOARD_ROWS)
                             + (category.empty() ? "" : "&category=" + category);
    // A missing "entries" key reads as null, whose size is 0, so that is taken as an empty board.
    const json shown = client.object(path)["entries"];
    const auto expected = expected_board(log, seed, category);
    const std::string board = "the board of seed " + std::to_string(seed)
                              + (category.empty() ? "" : " (" + category + ")");
    // Runs over the longer of the two lists, so both a row the server leaves out and a row it adds
    // are caught.
    for (std::size_t i = 0; i < std::max(expected.size(), shown.size()); ++i) {
        const std::string row = board + ", row " + std::to_string(i + 1);
        if (i >= shown.size()) {
            // Only reached when expected is the longer list, so expected[i] exists.
            const auto& [id, run] = expected[i];
            disagree(row + ": the log has run " + std::to_string(id) + " of " + run->name
                     + " scoring " + std::to_string(run->score) + " there; the server shows nothing");
        }
        const json& got = shown[i];
        // A missing id reads as -1, which no whole-number id from take_leaf can be, so such a row
        // is reported as one the log has not.
        const std::int64_t id = got.value("id", std::int64_t{-1});
        const auto in_log = log.runs.find(id);
        if (in_log == log.runs.end())
            disagree(row + ": the server shows " + row_text(got) + ", which the log has not");
        if (log.withdrawn(in_log->second))
            disagree(row + ": the server shows " + row_text(got) + ", which the log has taken off");
        if (got.value("name", std::string()) != in_log->second.name
            || got.value("score", std::int64_t{-1}) != in_log->second.score)
            disagree(row + ": the server shows " + row_text(got) + "; the log has run "
                     + std::to_string(id) + " of " + in_log->second.name + " scoring "
                     + std::to_string(in_log->second.score));
        // Name and score can match a real run and still be the wrong row: the id must be the one
        // the log puts at this place.
        if (i >= expected.size() || expected[i].first != id) {
            const std::string wanted =
                i < expected.size() ? "run " + std::to_string(expected[i].first) + " of "
                                          + expected[i].second->name + " scoring "
                                          + std::to_string(expected[i].second->score)
                                    : "nothing";
            disagree(row + ": the server shows " + row_text(got) + "; the log has " + wanted);
        }
    }
}

// A day's board: each row a run of the log, on the boards, flying the day's tunnel, each name
// once, highest first. (Which day a run counts for is the store's: its attempt's day.)
void check_day(Client& client, const Log& log, const std::string& day, const std::string& commitment)
{
    // The day's commitment is checked first: the server must name the same commitment the log
    // holds, and the SHA-256 of the revealed bytes, in hex, must be that commitment.
    const json told = client.object("/api/daily?day=" + day);
    // A reveal that is not valid hex gives no value and fails like a wrong reveal.
    const std::optional<std::string> reveal = tlog::unhex(told.value("reveal", std::string()));
    const std::string where = "the day " + day;
    if (told.value("commitment", std::string()) != commitment || !reveal
        || tlog::hex(tlog::sha256(*reveal)) != commitment)
        disagree(where + ": its reveal is not the one the log committed to");
    const std::uint64_t seed = seed_of_reveal(*reveal);
    // A missing seed reads as 0, which then has to match the seed the reveal gives to pass.
    if (told.value("seed", std::uint64_t{0}) != seed)
        disagree(where + ": its seed is not the one its reveal gives");
    // Unlike check_board, the rows are not compared with a list built from the log; each row is
    // checked on its own and against the row above.
    const json shown = client.object("/api/days/" + day + "?limit=" + std::to_string(BOARD_ROWS))["entries"];
    std::set<std::string> names;
    std::optional<std::pair<std::uint32_t, std::int64_t>> before;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const json& got = shown[i];
        const std::string row = "the board of " + day + ", row " + std::to_string(i + 1);
        const auto in_log = log.runs.find(got.value("id", std::int64_t{-1}));
        if (in_log == log.runs.end())
            disagree(row + ": the server shows " + row_text(got) + ", which the log has not");
        const Run& run = in_log->second;
        if (log.withdrawn(run))
            disagree(row + ": the server shows " + row_text(got) + ", which the log has taken off");
        if (got.value("name", std::string()) != run.name
            || got.value("score", std::int64_t{-1}) != run.score)
            disagree(row + ": the server shows " + row_text(got) + "; the log has run "
                     + std::to_string(in_log->first) + " of " + run.name + " scoring "
                     + std::to_string(run.score));
        // The run's logged seed is compared with tunnel_seed of the day's seed, while the message
        // prints the day's seed itself.
        if (run.seed != tunnel_seed(seed))
            disagree(row + ": " + row_text(got) + " flies seed " + std::to_string(run.seed)
                     + ", not the day's " + std::to_string(seed));
        // Negating the scores makes pair order mean highest first, then lower id: with the row
        // above at 500 (run 7), a run of 600 (run 9) gives (-600, 9) < (-500, 7) and is out of
        // place; a repeated name fails the same way.
        if (!names.insert(run.name).second
            || (before && std::make_pair(-static_cast<std::int64_t>(run.score), in_log->first)
                              < std::make_pair(-static_cast<std::int64_t>(before->first), before->second)))
            disagree(row + ": " + row_text(got) + " is out of its place");
        before = std::make_pair(run.score, in_log->first);
    }
}

// A missing file gives no value, so the first check with --checkpoint runs without a consistency
// proof and then saves one; every other failure to open ends the check.
std::optional<std::string> read_small_file(const std::string& path)
{
    // O_NONBLOCK keeps opening a FIFO from waiting for a writer; fstat then refuses it as not
    // regular.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return std::nullopt;
        disagree(path + ": " + std::strerror(errno));
    }
    struct stat st {};
    // Anything larger than 64 KiB is refused before a byte is read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 65536) {
        close(fd);
        disagree(path + " is not a saved checkpoint (a small regular file)");
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    // A single read of the size fstat gave; fewer bytes than that is a failure.
    const ssize_t got = read(fd, text.data(), text.size());
    close(fd);
    if (got != static_cast<ssize_t>(text.size()))
        disagree(path + ": cannot be read");
    return text;
}

// The checkpoint put at path in one rename, so that a check stopped halfway leaves the
// last one whole.
void save(const std::string& path, const std::string& text)
{
    struct stat st {};
    // lstat does not follow links, so an existing symlink at path is refused as well as a
    // directory or device; a path that does not exist yet is fine.
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        disagree(path + " is not a regular file; the checkpoint is not saved");
    std::string temporary = path + ".XXXXXX";
    // The temporary file is made beside path, on the same file system, so the rename replaces the
    // old checkpoint in one step.
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
        disagree("cannot save the checkpoint beside " + path + ": " + std::strerror(errno));
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size())
                         && fsync(fd) == 0;
    close(fd);
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        // errno is kept before unlink, which could overwrite it.
        const std::string why = std::strerror(errno);
        unlink(temporary.c_str());
        disagree("cannot save the checkpoint at " + path + ": " + why);
    }
}

// Each proof element must be a base64 string decoding to exactly 32 bytes, the size of a SHA-256
// hash; an empty array is accepted here.
std::vector<std::string> proof_of(const json& answer, const std::string& what)
{
    std::vector<std::string> proof;
    if (!answer.contains("proof") || !answer["proof"].is_array())
        disagree(what + " holds no proof");
    for (const json& hash : answer["proof"]) {
        const std::optional<std::string> raw =
            hash.is_string() ? tlog::unbase64(hash.get<std::string>()) : std::nullopt;
        if (!raw || raw->size() != 32)
            disagree(what + " holds something that is no hash");
        proof.push_back(*raw);
    }
    return proof;
}

struct Options {
    std::string url;
    std::string checkpoint_file;
    std::string key;
};

// Order matters: the key first, then the server's checkpoint, the saved checkpoint, every leaf,
// the root, the boards, the days, and the checkpoint is saved last, only after all of them passed.
int check(const Options& options)
{
    Client client(options.url);
    Progress progress;
    // Without --key the key is the server's own answer, so the signature then checks the
    // checkpoint against the key the server gives.
    const std::string key_text = options.key.empty() ? client.text("/api/log/key") : options.key;
    const std::optional<tlog::Verifier> key = tlog::read_verifier_key(key_text);
    if (!key)
        disagree(options.key.empty() ? "the server's /api/log/key is no verifier key"
                                     : "--key takes NAME+HASH+BASE64, as /api/log/key gives it");
    std::string why;
    const std::optional<tlog::Checkpoint> head =
        tlog::open_checkpoint(client.text("/api/log/checkpoint"), *key, &why);
    if (!head)
        disagree("the server's checkpoint: " + why);

    if (!options.checkpoint_file.empty()) {
        if (const std::optional<std::string> saved = read_small_file(options.checkpoint_file)) {
            const std::optional<tlog::Checkpoint> old = tlog::open_checkpoint(*saved, *key, &why);
            const std::string where = "the checkpoint saved in " + options.checkpoint_file;
            if (!old)
                disagree(where + ": " + why);
            if (old->origin != head->origin)
                disagree(where + " is of the log " + old->origin + ", not " + head->origin);
            // A smaller log than one already seen cannot be consistent with it, so this is refused
            // before any proof is fetched.
            if (old->size > head->size)
                disagree("the log has shrunk from " + std::to_string(old->size) + " entries ("
                         + where + ") to " + std::to_string(head->size));
            const std::string what = "the consistency proof from " + std::to_string(old->size)
                                     + " to " + std::to_string(head->size);
            // An old size of 0 needs no proof; for equal sizes the proof is empty and no request
            // is made.
            if (old->size > 0
                && !tlog::verify_consistency(
                    old->size, head->size, old->root, head->root,
                    old->size == head->size
                        ? std::vector<std::string>{}
                        : proof_of(client.object("/api/log/consistency?first="
                                                 + std::to_string(old->size) + "&second="
                                                 + std::to_string(head->size)),
                                   what)))
                disagree(what + " fails: the log no longer holds " + where
                         + " (entries removed or rewritten)");
        }
    }

    Log log;
    tlog::Builder tree;
    // Kept so an inclusion proof can be checked for any index after the fact; hashes[i] is leaf
    // i's hash.
    std::vector<std::string> hashes;   // each leaf's
    std::vector<std::string> names;    // each leaf's, for what it says: "log entry I (run N)"
    // Whether the signed tree holds the leaf the server gave for index: a leaf changed or
    // removed behind the log is told apart from one the log holds and is wrong.
    auto held = [&](std::uint64_t index) {
        // Asks for a proof against the signed size, not the size read so far, so it is checked
        // against head->root.
        const json answer = client.object("/api/log/proof?index=" + std::to_string(index)
                                          + "&size=" + std::to_string(head->size));
        return tlog::verify_inclusion(index, head->size, hashes[index],
                                      proof_of(answer, "the inclusion proof of log entry "
                                                           + std::to_string(index)),
                                      head->root);
    };
    auto not_held = [&](std::uint64_t index) {
        disagree(names[index] + ": it is not the entry the signed tree holds (changed or removed"
                 " since it was logged)");
    };
    // The server may answer fewer entries than asked; the loop asks again from where the tree
    // stopped until it holds head->size leaves.
    while (tree.size() < head->size) {
        const std::uint64_t start = tree.size();
        const json answer = client.object("/api/log/entries?start=" + std::to_string(start)
                                          + "&end=" + std::to_string(head->size - 1));
        if (!answer.contains("entries") || !answer["entries"].is_array() || answer["entries"].empty())
            disagree("/api/log/entries from " + std::to_string(start) + " answered no entries");
        for (const json& entry : answer["entries"]) {
            const std::uint64_t index = tree.size();
            const std::optional<std::string> leaf =
                entry.value("index", std::uint64_t{0}) == index && entry.contains("leaf")
                        && entry["leaf"].is_string()
                    ? tlog::unbase64(entry["leaf"].get<std::string>())
                    : std::nullopt;
            if (!leaf)
                disagree("log entry " + std::to_string(index) + " came malformed or out of order");
            // Entries past the signed size are not added to the tree.
            if (index >= head->size)
                break;
            hashes.push_back(tlog::leaf_hash(*leaf));
            tree.add(hashes.back());
            const std::size_t id = leaf->find("\nid ");
            // For "skarvolt run 1\nid 42\n..." the id line starts at the newline before "id", and
            // the four bytes "\nid " are skipped, so the name reads "log entry 5 (run 42)" for
            // index 5.
            names.push_back("log entry " + std::to_string(index)
                            + (leaf->starts_with("skarvolt run ") && id != std::string::npos
                                   ? " (run " + leaf->substr(id + 4, leaf->find('\n', id + 1) - id - 4) + ")"
                                   : ""));
            try {
                take_leaf(*leaf, index, log);
            } catch (const Disagreement&) {
                // On a failed leaf, an inclusion proof decides the message: a leaf outside the
                // signed tree is reported as changed, one inside rethrows the leaf's own
                // disagreement.
                if (!held(index))
                    not_held(index);
                throw;
            }
        }
        progress.say("entries " + std::to_string(tree.size()) + " of " + std::to_string(head->size)
                     + ", " + std::to_string(log.flown) + " runs re-flown");
    }
    if (tree.root() != head->root) {
        // One inclusion proof per entry, in order, to name the first leaf the signed tree does not
        // hold; this makes a request for each entry up to that one.
        for (std::uint64_t index = 0; index < head->size; ++index) {
            progress.say("finding the entry that changed: " + std::to_string(index) + " of "
                         + std::to_string(head->size));
            if (!held(index))
                not_held(index);
        }
        // Reached when every entry's inclusion proof passed yet the rebuilt root differs.
        disagree("the log's " + std::to_string(head->size)
                 + " entries do not make the root its checkpoint signs");
    }

    std::uint64_t boards = 0;
    // Built from all runs, withdrawn ones too, so a seed whose runs are all off the boards still
    // has its board checked to be empty.
    std::map<std::uint64_t, std::set<std::string>> seeds;
    for (const auto& [id, run] : log.runs)
        seeds[run.seed].insert(run.category);
    for (const auto& [seed, categories] : seeds) {
        progress.say("boards checked " + std::to_string(boards));
        check_board(client, log, seed, "");
        ++boards;
        for (const char* category : CATEGORIES)
            if (categories.contains(category)) {
                check_board(client, log, seed, category);
                ++boards;
            }
    }
    // Day names are compared as strings with the server's current day; days after it are skipped.
    const std::string today = client.object("/api/daily").value("day", std::string());
    for (const auto& [day, commitment] : log.days)
        if (day <= today) {
            check_day(client, log, day, commitment);
            ++boards;
        }
    progress.done();
    if (!options.checkpoint_file.empty())
        save(options.checkpoint_file, head->text);
    std::printf("%llu runs re-flown, %llu boards checked, tree of size %llu\n",
                static_cast<unsigned long long>(log.flown), static_cast<unsigned long long>(boards),
                static_cast<unsigned long long>(head->size));
    return 0;
}

int bad_usage(const std::string& why)
{
    std::fprintf(stderr, "skarvolt-verify: %s (see skarvolt-verify --help)\n", why.c_str());
    return EXIT_BAD_USAGE;
}

} // namespace

int main(int argc, char** argv)
{
    Options options;
    OptionsGiven given(VERIFY_OPTIONS);
    // read_command_line leaves only the program name and positional arguments in argv, so 2 means
    // one URL.
    const Reading reading = read_command_line(VERIFY_COMMAND_LINE, &argc, argv, &given);
    if (const int status = status_after(reading, EXIT_BAD_USAGE); status != GO_ON)
        return status;
    if (argc > 2)
        return bad_usage("one URL only");
    if (argc == 2)
        options.url = argv[1];
    if (given["--checkpoint"].given)
        options.checkpoint_file = given["--checkpoint"].text;
    if (given["--key"].given)
        options.key = given["--key"].text;
    if (options.url.empty())
        return bad_usage("give the leaderboard's URL");
    if (!options.url.starts_with("http://") && !options.url.starts_with("https://"))
        return bad_usage("the URL is http:// or https://, not: " + options.url);
    // Trailing slashes are dropped because every path the client adds starts with one.
    while (options.url.ends_with('/'))
        options.url.pop_back();
    // Once, before any Client makes a handle, and cleaned up after the last one is gone.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    int status = 0;
    try {
        status = check(options);
    } catch (const Disagreement& failure) {
        // On a terminal the progress line is erased first, so the message starts at the line's
        // beginning.
        std::fprintf(stderr, "%sskarvolt-verify: %s\n", isatty(STDERR_FILENO) == 1 ? "\r\033[K" : "",
                     failure.what.c_str());
        status = EXIT_DISAGREES;
    } catch (const json::exception& failure) {
        // A field of another type than the API's: the server answers no verifier can check.
        std::fprintf(stderr, "%sskarvolt-verify: an answer of %s is malformed: %s\n",
                     isatty(STDERR_FILENO) == 1 ? "\r\033[K" : "", options.url.c_str(),
                     failure.what());
        status = EXIT_DISAGREES;
    }
    curl_global_cleanup();
    return status;
}
