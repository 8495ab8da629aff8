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

#include "app/decimal.h"
#include "server/http.h"
#include "server/limits.h"
#include "server/names.h"
#include "server/observe.h"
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

std::string utc(std::int64_t ms, const char* format)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, format, &parts);
    return text;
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

} // namespace

std::uint64_t daily_seed(const std::string& secret, const std::string& day)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(day.data()), day.size(), mac, &length);
    std::uint32_t bits = 0;
    for (int i = 0; i < 4; ++i)
        bits = (bits << 8) | mac[i];
    // Seed 0 flies the tunnel of seed 1: every day's seed is one of its own.
    return bits % 0x7fffffffu + 1;
}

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
        || path == "/api/runs")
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
    std::string secret;
    RateLimit limit;
    RateLimit attempt_limit;
    std::string too_many_runs; // the refusal of runs past the limit
    // The most runs one submission may enter: as many as the limit lets through at once.
    std::uint64_t max_runs;
    std::unique_ptr<HttpServer> http;

    Impl(Store& s, ApiOptions o)
        : store(s), options(std::move(o)), secret(store.secret()), limit(options.max_per_minute),
          attempt_limit(std::int64_t{options.max_per_minute} * ATTEMPTS_PER_SUBMISSION),
          too_many_runs("too many runs from this address: at most "
                        + std::to_string(options.max_per_minute) + " a minute"),
          max_runs(options.max_per_minute == 0
                       ? MAX_RUNS
                       : std::min<std::uint64_t>(MAX_RUNS, options.max_per_minute))
    {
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

    void daily(HttpReply& res)
    {
        const std::string day = utc(now_ms(), "%Y-%m-%d");
        answer(res, 200, {{"day", day}, {"seed", daily_seed(secret, day)}});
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
                            sha256_hex(run.recording)});
        const Submission done = timed(metrics, [&] {
            return store.submit(name->shown, attempt, server_clock(), runs);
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
        }
        for (const RunEntry& entry : done.entries)
            if (entry.fresh)
                metrics.entered(entry.category);
        json entries = json::array();
        for (const RunEntry& entry : done.entries)
            entries.push_back({{"id", entry.id},          {"seed", entry.seed},
                               {"score", entry.score},    {"category", entry.category},
                               {"rank", entry.rank},      {"timed", entry.timed}});
        answer(res, 201, {{"runs", entries}});
    }

    void board(const HttpRequest& req, HttpReply& res)
    {
        std::uint64_t seed = 0;
        if (!read_count(req.matches[1], &seed))
            return refuse(res, 400, "a seed is a whole number from 0 to 18446744073709551615");
        std::string category;
        if (req.has_param("category")) {
            category = req.get_param_value("category");
            if (category != "standard" && category != "assisted" && category != "agent")
                return refuse(res, 400, "a category is standard, assisted or agent");
        }
        std::uint64_t limit = DEFAULT_BOARD;
        if (req.has_param("limit")
            && (!read_count(req.get_param_value("limit"), &limit) || limit < 1 || limit > MAX_BOARD))
            return refuse(res, 400, "a limit is a whole number from 1 to 100");
        json entries = json::array();
        for (const RunEntry& entry : timed(metrics, [&] {
                 return store.board(seed, category, static_cast<int>(limit));
             }))
            entries.push_back(entry_json(entry, false));
        answer(res, 200, {{"seed", seed}, {"entries", entries}});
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
        answer(res, 200, entry_json(*entry, true));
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
            daily(res);
        else if (req.method == "POST" && path == "/api/attempts")
            attempt(req, res);
        else if (req.method == "POST" && path == "/api/runs")
            submit(req, res);
        else if (get && part_of("/api/boards/", ""))
            board(req, res);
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
