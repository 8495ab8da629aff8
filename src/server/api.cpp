#include "server/api.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "text/decimal.h"
#include "server/http.h"
#include "server/limits.h"
#include "server/names.h"
#include "server/observe.h"
#include "server/tlog.h"
#include "server/verify.h"

namespace {

using nlohmann::json;

constexpr char JSON_TYPE[] = "application/json";
// How often attempts too old to time a run are forgotten.
constexpr std::chrono::minutes SWEEP_EVERY{10};
// A player makes an attempt at every run's press but submits only some runs: attempts
// from one address may come this many times as often as submissions.
constexpr int ATTEMPTS_PER_SUBMISSION = 4;

std::int64_t now_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The limits' clock: it only goes forward, whatever is done to the wall clock.
std::int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string dump(const json& value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void answer(HttpReply& res, int status, const json& body)
{
    res.status = status;
    res.set_content(dump(body), JSON_TYPE);
}

void refuse(HttpReply& res, int status, const std::string& why)
{
    answer(res, status, {{"error", why}});
}

json entry_json(const RunEntry& entry, bool with_seed)
{
    json out = {{"rank", entry.rank},   {"name", entry.name},   {"score", entry.score},
                {"category", entry.category}, {"timed", entry.timed}, {"id", entry.id},
                {"when", utc(entry.when_ms, "%Y-%m-%dT%H:%M:%SZ")}};
    if (with_seed)
        out["seed"] = entry.seed;
    return out;
}

// A whole number from a path or a query: digits only, 64 bits.
bool read_count(const std::string& text, std::uint64_t* value)
{
    return parse_count(text.c_str(), value);
}

// A day as "YYYY-MM-DD", one that the calendar has (from 1970 on).
bool read_day(const std::string& text, std::string* day)
{
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9')
            return false;
    std::tm parts{};
    parts.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    parts.tm_mon = std::stoi(text.substr(5, 2)) - 1;
    parts.tm_mday = std::stoi(text.substr(8, 2));
    parts.tm_hour = 12;
    const std::time_t noon = timegm(&parts);
    // A day past its month's end comes back as another.
    if (noon < 0 || utc(static_cast<std::int64_t>(noon) * 1000, "%Y-%m-%d") != text)
        return false;
    *day = text;
    return true;
}

constexpr char BAD_DAY[] = "a day is YYYY-MM-DD, a date from 1970-01-01 on";
constexpr char DAY_TOO_FAR[] = "that day is more than 7 days ahead: it is not committed yet";
constexpr char DAY_AHEAD[] = "that day has not begun: days ahead are not told";

} // namespace

std::string sha256_hex(std::string_view text)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return hex_of({reinterpret_cast<const char*>(digest), sizeof digest});
}

namespace {

// What a request is counted under in /metrics: the API's routes with their numbers taken
// out, so a client cannot make a count of its own for each address it asks for.
std::string route_of(const HttpAnswered& done)
{
    const std::string& path = done.target;
    if (done.method.empty())
        return "none";
    if (done.for_site)
        return "site";
    if (path == "/healthz" || path == "/metrics" || path == "/api/daily" || path == "/api/attempts"
        || path == "/api/runs" || path == "/api/log/checkpoint" || path == "/api/log/key"
        || path == "/api/log/entries" || path == "/api/log/proof"
        || path == "/api/log/consistency")
        return path;
    if (path.starts_with("/api/boards/"))
        return "/api/boards/{seed}";
    if (path.starts_with("/api/runs/"))
        return path.ends_with("/recording") ? "/api/runs/{id}/recording" : "/api/runs/{id}";
    return "other";
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A store's answer, timed for /metrics.
template <class Work>
auto timed(Metrics& metrics, Work work)
{
    const auto start = std::chrono::steady_clock::now();
    struct Timer {
        Metrics& metrics;
        std::chrono::steady_clock::time_point start;
        ~Timer() { metrics.stored(seconds_since(start)); }
    } timer{metrics, start};
    return work();
}

} // namespace

struct Api::Impl {
    Store& store;
    ApiOptions options;
    mutable Metrics metrics; // counted from the const checks too
    std::unique_ptr<AccessLog> log;
    RateLimit limit;
    RateLimit attempt_limit;
    std::string too_many_runs; // the refusal of runs past the limit
    // The most runs one submission may enter: as many as the limit lets through at once.
    std::uint64_t max_runs;
    std::unique_ptr<HttpServer> http;
    tlog::Signer signer;
    // The last checkpoint signed, given again while the tree has not grown.
    std::mutex checkpoint_mutex;
    std::uint64_t signed_size = 0;
    std::string signed_note;

    Impl(Store& s, ApiOptions o)
        : store(s), options(std::move(o)), limit(options.max_per_minute),
          attempt_limit(std::int64_t{options.max_per_minute} * ATTEMPTS_PER_SUBMISSION),
          too_many_runs("too many runs from this address: at most "
                        + std::to_string(options.max_per_minute) + " a minute"),
          max_runs(options.max_per_minute == 0
                       ? MAX_RUNS
                       : std::min<std::uint64_t>(MAX_RUNS, options.max_per_minute))
    {
        const std::string seed = options.log_seed.empty() ? store.log_signing_seed() : options.log_seed;
        const std::optional<tlog::Signer> made = tlog::signer_of("", seed);
        if (!made)
            throw StoreError("the log's signing key is no Ed25519 key");
        signer = *made;
        signer.name = options.log_origin.empty() ? default_log_origin(signer.public_key)
                                                 : options.log_origin;
    }

    std::string checkpoint()
    {
        const LogHead head = timed(metrics, [&] { return store.log_head(); });
        std::lock_guard lock(checkpoint_mutex);
        if (signed_note.empty() || head.size != signed_size) {
            signed_note = tlog::sign_note(tlog::checkpoint_body(signer.name, head.size, head.root),
                                          signer);
            signed_size = head.size;
        }
        return signed_note;
    }

    // Who a request is counted as, for the limits.
    ClientKey client(const HttpRequest& req) const
    {
        return client_of(req.remote_addr, req.forwarded_for, options.proxies);
    }

    // Whether n more from the request's client keep within limit: false, after a 429 that
    // says when to come again and why, when they do not (and then nothing is counted).
    bool within(RateLimit& limit, const HttpRequest& req, HttpReply& res, const std::string& why,
                std::uint64_t n = 1, bool count = true) const
    {
        const Taken taken = count ? limit.take(client(req), steady_ms(), n)
                                  : limit.peek(client(req), steady_ms(), n);
        if (taken.passed)
            return true;
        if (&limit == &this->limit)
            metrics.refused("rate_limited");
        res.set_header("Retry-After", std::to_string(std::max<std::int64_t>(1, taken.retry_after)));
        refuse(res, 429, why);
        return false;
    }

    // The day asked for by the query's `day` (today without one), or "" after a refusal:
    // a day ahead of today is not told, since its tunnel could be practised before it.
    std::string day_asked(const std::string& text, HttpReply& res)
    {
        std::string day;
        if (!read_day(text, &day)) {
            refuse(res, 400, BAD_DAY);
            return "";
        }
        if (day > utc_day(now_ms())) {
            refuse(res, 404, DAY_AHEAD);
            return "";
        }
        return day;
    }

    // Today's and past days' tunnels, with the reveal that their commitment was made of;
    // of a day ahead (up to DAYS_AHEAD), the commitment alone.
    void daily(const HttpRequest& req, HttpReply& res)
    {
        const std::int64_t now = now_ms();
        const std::string today = utc_day(now);
        std::string day = today;
        if (req.has_param("day") && !read_day(req.get_param_value("day"), &day))
            return refuse(res, 400, BAD_DAY);
        if (day > utc_day(now + DAYS_AHEAD * 24LL * 3600 * 1000))
            return refuse(res, 404, DAY_TOO_FAR);
        const DayTunnel tunnel = timed(metrics, [&] { return store.day(day); });
        if (day > today) {
            if (!tunnel.committed)
                return refuse(res, 404, DAY_TOO_FAR);
            return answer(res, 200, {{"day", day}, {"commitment", tunnel.commitment}});
        }
        json body = {{"day", day}, {"seed", tunnel.seed}};
        if (tunnel.committed) {
            body["reveal"] = tunnel.reveal;
            body["commitment"] = tunnel.commitment;
        }
        answer(res, 200, body);
    }

    // A whole number of a query, or false after a 400 that names it.
    bool count_param(const HttpRequest& req, HttpReply& res, const char* name,
                     std::uint64_t* value)
    {
        if (req.has_param(name) && read_count(req.get_param_value(name), value)
            && *value <= static_cast<std::uint64_t>(INT64_MAX))
            return true;
        refuse(res, 400, std::string("give ") + name + "=N, N a whole number");
        return false;
    }

    static json base64_list(const std::vector<std::string>& hashes)
    {
        json list = json::array();
        for (const std::string& hash : hashes)
            list.push_back(tlog::base64(hash));
        return list;
    }

    void log_checkpoint(HttpReply& res)
    {
        res.set_content(checkpoint(), "text/plain; charset=utf-8");
    }

    void log_key(HttpReply& res)
    {
        res.set_content(tlog::verifier_key(signer.name, signer.public_key) + "\n",
                        "text/plain; charset=utf-8");
    }

    // Leaves start to end, both included, as RFC 6962 asks for them; fewer than asked
    // where the tree ends first, or the answer grows large.
    void log_entries(const HttpRequest& req, HttpReply& res)
    {
        std::uint64_t start = 0, end = 0;
        if (!count_param(req, res, "start", &start) || !count_param(req, res, "end", &end))
            return;
        if (end < start)
            return refuse(res, 400, "end is before start");
        const std::uint64_t size = timed(metrics, [&] { return store.log_head(); }).size;
        if (start >= size)
            return refuse(res, 400, "start is past the log's last entry (its size is "
                                        + std::to_string(size) + ")");
        end = std::min({end, size - 1, start + MAX_LOG_ENTRIES - 1});
        const std::vector<std::string> leaves =
            timed(metrics, [&] { return store.log_leaves(start, end, LOG_ENTRIES_BYTES); });
        json entries = json::array();
        for (std::size_t i = 0; i < leaves.size(); ++i)
            entries.push_back({{"index", start + i}, {"leaf", tlog::base64(leaves[i])}});
        answer(res, 200, {{"entries", entries}});
    }

    void log_proof(const HttpRequest& req, HttpReply& res)
    {
        std::uint64_t index = 0, size = 0;
        if (!count_param(req, res, "index", &index) || !count_param(req, res, "size", &size))
            return;
        if (index >= size)
            return refuse(res, 400, "index must be below size");
        const auto proof = timed(metrics, [&] { return store.inclusion_proof(index, size); });
        if (!proof)
            return refuse(res, 400, "the log is smaller than size");
        answer(res, 200, {{"index", index}, {"size", size}, {"proof", base64_list(*proof)}});
    }

    void log_consistency(const HttpRequest& req, HttpReply& res)
    {
        std::uint64_t first = 0, second = 0;
        if (!count_param(req, res, "first", &first) || !count_param(req, res, "second", &second))
            return;
        if (first == 0 || first > second)
            return refuse(res, 400, "first must be from 1 to second");
        const auto proof = timed(metrics, [&] { return store.consistency_proof(first, second); });
        if (!proof)
            return refuse(res, 400, "the log is smaller than second");
        answer(res, 200,
               {{"first", first}, {"second", second}, {"proof", base64_list(*proof)}});
    }

    void attempt(const HttpRequest& req, HttpReply& res)
    {
        if (!within(attempt_limit, req, res, "too many attempts from this address"))
            return;
        const json body = json::parse(req.body, nullptr, false);
        // A whole number that is not negative reads as an unsigned one.
        if (!body.is_object() || !body.contains("seed") || !body["seed"].is_number_unsigned())
            return refuse(res, 400, "the body is not {\"seed\": N}, N a whole number from 0 to "
                                    "18446744073709551615");
        const std::uint64_t seed = body["seed"].get<std::uint64_t>();
        const Attempt made = timed(metrics, [&] { return store.new_attempt(seed, server_clock()); });
        answer(res, 201, {{"attempt", made.id}, {"seed", made.seed}});
    }

    void submit(const HttpRequest& req, HttpReply& res)
    {
        // A client past its limit costs no flight: nothing is counted yet, as the runs
        // are counted once they are known.
        if (!within(limit, req, res, too_many_runs, 1, false))
            return;
        const std::optional<Name> name =
            req.has_param("name") ? read_name(req.get_param_value("name")) : std::nullopt;
        // A refused submission, counted by why.
        auto refuse_run = [&](int status, const char* reason, const std::string& why) {
            metrics.refused(reason);
            refuse(res, status, why);
        };
        if (!name)
            return refuse_run(400, "bad_name",
                          "a name is 1 to 20 letters, digits, spaces, \"-\", \"_\" and \".\","
                          " not only spaces");
        std::optional<std::string> attempt;
        if (req.has_param("attempt"))
            attempt = req.get_param_value("attempt");
        if (req.body.size() > MAX_BODY_BYTES)
            return refuse_run(413, "too_large", "the recording is larger than 1 MiB");
        // A name that is someone else's costs no flight; the store checks again as it
        // enters.
        const std::string& key = req.name_key;
        const std::string taken = "the name " + name->shown + " is taken";
        if (!store.may_send(name->shown, key))
            return refuse_run(403, "name_taken", taken);

        const auto flying = std::chrono::steady_clock::now();
        const Flight flight = fly_recording(req.body, MAX_TICKS);
        metrics.verified(seconds_since(flying));
        if (flight.verdict == Verdict::NOT_A_RECORDING)
            return refuse_run(400, "not_a_recording", flight.reason);
        if (flight.verdict == Verdict::TOO_LONG)
            return refuse_run(413, "too_large", "the recording flies " + flight.reason);
        if (flight.runs.empty())
            return refuse_run(400, "no_run", "no run in the recording starts from its seed and crashes");
        if (flight.runs.size() > max_runs)
            return refuse_run(413, "too_many_runs", "the recording holds " + std::to_string(flight.runs.size())
                                        + " runs; one submission may enter at most "
                                        + std::to_string(max_runs));
        if (!within(limit, req, res, too_many_runs, flight.runs.size()))
            return;
        if (attempt && !flight.last_run_entered)
            return refuse_run(400, "bad_attempt", "the attempt is for the recording's last run, which does not "
                                    "start from its seed");

        std::vector<NewRun> runs;
        for (const FlownRun& run : flight.runs)
            runs.push_back({run.seed, run.score, run_category(run), run.flight_us, run.recording,
                            run.digest});
        const Submission done = timed(metrics, [&] {
            return store.submit(name->shown, attempt, server_clock(), runs, key);
        });
        switch (done.result) {
        case Submitted::ENTERED:
            break;
        case Submitted::NO_ATTEMPT:
            return refuse_run(400, "bad_attempt", "no such attempt");
        case Submitted::WRONG_SEED:
            return refuse_run(400, "bad_attempt", "the attempt was made for another seed than the run's");
        case Submitted::TOO_FAST:
            return refuse_run(400, "too_fast",
                              "the run came in sooner after its attempt than it can be flown");
        case Submitted::ATTEMPT_USED:
            return refuse_run(409, "attempt_used", "the attempt has timed another run already");
        case Submitted::BANNED:
            return refuse_run(403, "banned", "the name is banned from this board: " + done.reason);
        case Submitted::NAME_TAKEN:
            return refuse_run(403, "name_taken", taken);
        }
        for (const RunEntry& entry : done.entries)
            if (entry.fresh)
                metrics.entered(entry.category);
        json entries = json::array();
        for (std::size_t i = 0; i < done.entries.size(); ++i) {
            const RunEntry& entry = done.entries[i];
            const Standing& standing = done.standings.at(i);
            json out = {{"id", entry.id},          {"seed", entry.seed},
                        {"score", entry.score},    {"category", entry.category},
                        {"rank", entry.rank},      {"timed", entry.timed},
                        {"place", {{"rank", standing.board.rank}, {"of", standing.board.of}}},
                        {"log_index", entry.log_index}};
            if (standing.today)
                out["today"] = {{"day", entry.day},
                                {"rank", standing.today->rank},
                                {"of", standing.today->of}};
            entries.push_back(std::move(out));
        }
        json body = {{"runs", entries}};
        if (!done.key.empty())
            body["key"] = done.key;
        answer(res, 201, body);
    }

    // What a board is asked for with: its category ("" for every one), its length, and a
    // name whose own row is answered too, wherever it stands ("" for none). False after a
    // refusal.
    struct BoardQuery {
        std::string category;
        int limit = DEFAULT_BOARD;
        std::string own;
    };
    bool board_query(const HttpRequest& req, HttpReply& res, BoardQuery* query)
    {
        if (req.has_param("category")) {
            query->category = req.get_param_value("category");
            if (query->category != "standard" && query->category != "assisted"
                && query->category != "agent") {
                refuse(res, 400, "a category is standard, assisted or agent");
                return false;
            }
        }
        std::uint64_t limit = DEFAULT_BOARD;
        if (req.has_param("limit")
            && (!read_count(req.get_param_value("limit"), &limit) || limit < 1 || limit > MAX_BOARD)) {
            refuse(res, 400, "a limit is a whole number from 1 to 100");
            return false;
        }
        query->limit = static_cast<int>(limit);
        // A name that is no name has no row: nothing to refuse.
        if (req.has_param("name"))
            if (const std::optional<Name> name = read_name(req.get_param_value("name")))
                query->own = name->shown;
        return true;
    }

    // A board's answer: its entries, and the asker's own row where a name was given.
    void answer_board(HttpReply& res, json body, const std::vector<RunEntry>& board,
                      const BoardQuery& query, std::uint64_t seed, const std::string& day)
    {
        json entries = json::array();
        for (const RunEntry& entry : board)
            entries.push_back(entry_json(entry, false));
        body["entries"] = entries;
        if (!query.own.empty()) {
            const std::optional<RunEntry> own = store.own_entry(seed, day, query.category, query.own);
            body["own"] = own ? entry_json(*own, false) : json(nullptr);
        }
        answer(res, 200, body);
    }

    // A browser asks before a page of another site (one --allow-origin names: the transport
    // refuses the others) sends a run with its name's key.
    void runs_preflight(HttpReply& res)
    {
        res.status = 204;
        res.set_header("Access-Control-Allow-Methods", "POST");
        res.set_header("Access-Control-Allow-Headers", "Content-Type, X-Skarvolt-Key");
        res.set_header("Access-Control-Max-Age", "600");
    }

    void board(const HttpRequest& req, HttpReply& res)
    {
        std::uint64_t seed = 0;
        if (!read_count(req.matches[1], &seed))
            return refuse(res, 400, "a seed is a whole number from 0 to 18446744073709551615");
        BoardQuery query;
        if (!board_query(req, res, &query))
            return;
        answer_board(res, {{"seed", seed}},
                     timed(metrics, [&] { return store.board(seed, query.category, query.limit); }),
                     query, seed, "");
    }

    void day_board(const HttpRequest& req, HttpReply& res)
    {
        const std::string day = day_asked(req.matches[1], res);
        if (day.empty())
            return;
        BoardQuery query;
        if (!board_query(req, res, &query))
            return;
        answer_board(res, {{"day", day}, {"seed", timed(metrics, [&] { return store.day(day); }).seed}},
                     timed(metrics, [&] { return store.day_board(day, query.category, query.limit); }),
                     query, 0, day);
    }

    std::optional<std::int64_t> run_id(const HttpRequest& req, HttpReply& res)
    {
        std::uint64_t id = 0;
        if (!read_count(req.matches[1], &id) || id > INT64_MAX) {
            refuse(res, 404, "no such run");
            return std::nullopt;
        }
        return static_cast<std::int64_t>(id);
    }

    // A run the operator took off the boards (hidden, or its name banned) is gone, and
    // says why.
    bool gone(std::int64_t id, HttpReply& res)
    {
        const std::optional<std::string> why = timed(metrics, [&] { return store.withdrawn(id); });
        if (!why)
            return false;
        refuse(res, 410, "the run was taken off the boards: " + *why);
        return true;
    }

    // 200 while the store answers, 503 while it does not: for a load balancer or a
    // supervisor, so never limited.
    void health(HttpReply& res)
    {
        try {
            timed(metrics, [&] { store.check(); });
        } catch (const StoreError& failure) {
            res.set_header("Retry-After", "1");
            return refuse(res, 503, "the store does not answer");
        }
        answer(res, 200, {{"status", "ok"}});
    }

    void metrics_text(HttpReply& res)
    {
        res.set_content(metrics.text(http->open_connections()),
                        "text/plain; version=0.0.4; charset=utf-8");
    }

    // After each answer, on the transport's thread: counted, and logged unless quiet.
    void answered(const HttpAnswered& done)
    {
        metrics.request(route_of(done), done.status);
        if (!log)
            return;
        const std::int64_t now = now_ms();
        char millis[8];
        std::snprintf(millis, sizeof millis, ".%03d", static_cast<int>(now % 1000));
        log->write(utc(now, "%Y-%m-%dT%H:%M:%S") + millis + "Z " + done.client + " "
                   + (done.method.empty() ? "-" : done.method) + " " + log_path(done.target)
                   + " " + std::to_string(done.status) + " " + std::to_string(done.bytes) + " "
                   + std::to_string(done.microseconds) + "us");
    }

    void run(const HttpRequest& req, HttpReply& res)
    {
        const std::optional<std::int64_t> id = run_id(req, res);
        if (!id)
            return;
        const std::optional<RunEntry> entry = timed(metrics, [&] { return store.run(*id); });
        if (!entry)
            return refuse(res, 404, "no such run");
        if (gone(*id, res))
            return;
        json body = entry_json(*entry, true);
        if (entry->log_index >= 0)
            body["log_index"] = entry->log_index;
        answer(res, 200, body);
    }

    void recording(const HttpRequest& req, HttpReply& res)
    {
        const std::optional<std::int64_t> id = run_id(req, res);
        if (!id)
            return;
        const std::optional<std::string> text =
            timed(metrics, [&] { return store.recording(*id); });
        if (!text)
            return refuse(res, 404, "no such run");
        if (gone(*id, res))
            return;
        res.set_content(*text, "text/plain; charset=utf-8");
    }

    // The API's routes; anything else is not found.
    HttpReply route(HttpRequest& req)
    {
        HttpReply res;
        try {
            dispatch(req, res);
        } catch (const StoreBusy&) {
            // Said once by the store for the whole outage, not once a request.
            res = {};
            if (req.method == "POST" && req.path == "/api/runs")
                metrics.refused("busy");
            res.set_header("Retry-After", "1");
            refuse(res, 503, "the server is busy; nothing was kept: try again");
        }
        return res;
    }

    void dispatch(HttpRequest& req, HttpReply& res)
    {
        const std::string& path = req.path;
        const bool get = req.method == "GET" || req.method == "HEAD";
        // "/api/NAME/PART" and "/api/NAME/PART/recording": PART, never empty, never "/".
        auto part_of = [&](std::string_view prefix, std::string_view suffix) {
            if (!path.starts_with(prefix) || !path.ends_with(suffix)
                || path.size() <= prefix.size() + suffix.size())
                return false;
            const std::string part =
                path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
            if (part.find('/') != std::string::npos)
                return false;
            req.matches = {path, part};
            return true;
        };
        if (get && path == "/healthz")
            health(res);
        else if (get && path == "/metrics")
            metrics_text(res);
        else if (get && path == "/api/daily")
            daily(req, res);
        else if (get && path == "/api/log/checkpoint")
            log_checkpoint(res);
        else if (get && path == "/api/log/key")
            log_key(res);
        else if (get && path == "/api/log/entries")
            log_entries(req, res);
        else if (get && path == "/api/log/proof")
            log_proof(req, res);
        else if (get && path == "/api/log/consistency")
            log_consistency(req, res);
        else if (req.method == "POST" && path == "/api/attempts")
            attempt(req, res);
        else if (req.method == "POST" && path == "/api/runs")
            submit(req, res);
        else if (req.method == "OPTIONS" && path == "/api/runs")
            runs_preflight(res);
        else if (get && part_of("/api/boards/", ""))
            board(req, res);
        else if (get && part_of("/api/days/", ""))
            day_board(req, res);
        else if (get && part_of("/api/runs/", ""))
            run(req, res);
        else if (get && part_of("/api/runs/", "/recording"))
            recording(req, res);
        else
            refuse(res, 404, "not found");
    }

    // Now and then the attempts that timed nothing and can no longer time anything are
    // forgotten, while the server answers.
    void sweep_until_stopped()
    {
        std::unique_lock lock(sweeper_mutex);
        while (!sweeper_stop.wait_for(lock, SWEEP_EVERY, [this] { return stopping; })) {
            lock.unlock();
            try {
                store.commit_days(now_ms());
                store.sweep(server_clock());
            } catch (const StoreError& failure) {
                // The store says so itself when the database is away; the next sweep
                // tries again.
                if (dynamic_cast<const StoreBusy*>(&failure) == nullptr)
                    std::fprintf(stderr, "skarvolt-server: forgetting old attempts: %s\n",
                                 failure.what());
            }
            lock.lock();
        }
    }
    std::mutex sweeper_mutex;
    std::condition_variable sweeper_stop;
    bool stopping = false;
};

Api::Api(Store& store, ApiOptions options) : impl_(std::make_unique<Impl>(store, std::move(options)))
{
    Impl& api = *impl_;
    HttpOptions http;
    http.site = api.options.site;
    http.proxies = api.options.proxies;
    http.allowed_origins = api.options.allowed_origins;
    http.max_body = MAX_BODY_BYTES;
    http.header_seconds = api.options.header_seconds;
    http.idle_seconds = api.options.idle_seconds;
    http.max_connections = api.options.max_connections;
    http.max_per_address = api.options.max_per_address;
    if (!api.options.quiet)
        api.log = std::make_unique<AccessLog>();
    http.answered = [&api](const HttpAnswered& done) { api.answered(done); };
    api.http = std::make_unique<HttpServer>(std::move(http), [&api](HttpRequest& req) { return api.route(req); });
}

Api::~Api() = default;

int Api::bind(const std::string& host, int port, std::string* why)
{
    std::string ignored;
    return impl_->http->bind(host, port, why != nullptr ? why : &ignored);
}

std::string Api::checkpoint()
{
    return impl_->checkpoint();
}

std::string Api::verifier_key() const
{
    return tlog::verifier_key(impl_->signer.name, impl_->signer.public_key);
}

std::string default_log_origin(const std::string& public_key)
{
    return "skarvolt-server/" + tlog::hex(tlog::sha256(public_key)).substr(0, 16);
}

std::string Api::address() const
{
    return impl_->http->address();
}

void Api::serve()
{
    Impl& api = *impl_;
    {
        std::lock_guard lock(api.sweeper_mutex);
        api.stopping = false;
    }
    // Today and the days ahead committed before the first request, and kept so by the sweeper.
    api.store.commit_days(now_ms());
    std::thread sweeper([&api] { api.sweep_until_stopped(); });
    api.http->serve();
    {
        std::lock_guard lock(api.sweeper_mutex);
        api.stopping = true;
    }
    api.sweeper_stop.notify_all();
    sweeper.join();
}

void Api::stop()
{
    impl_->http->stop();
}
