#include "server/api.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "text/decimal.h"
#include "server/http.h"
#include "server/leaderboard.h"
#include "server/limits.h"
#include "server/names.h"
#include "server/observe.h"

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

// A whole number from a path or a query: digits only, 64 bits.
bool read_count(const std::string& text, std::uint64_t* value)
{
    return parse_count(text.c_str(), value);
}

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

} // namespace

struct Api::Impl {
    ApiOptions options;
    mutable Metrics metrics; // counted from the const checks too
    std::unique_ptr<AccessLog> log;
    RateLimit limit;
    RateLimit attempt_limit;
    std::string too_many_runs; // the refusal of runs past the limit
    Leaderboard leaderboard;
    std::unique_ptr<HttpServer> http;

    Impl(Store& store, ApiOptions o)
        : options(std::move(o)), limit(options.max_per_minute),
          attempt_limit(std::int64_t{options.max_per_minute} * ATTEMPTS_PER_SUBMISSION),
          too_many_runs("too many runs from this address: at most "
                        + std::to_string(options.max_per_minute) + " a minute"),
          // The most runs one submission may enter: as many as the limit lets through at once.
          leaderboard(store, options.log_seed, options.log_origin,
                      options.max_per_minute == 0
                          ? MAX_RUNS
                          : std::min<std::uint64_t>(MAX_RUNS, options.max_per_minute),
                      server_clock, &metrics)
    {
    }

    // The leaderboard's answer as HTTP gives it.
    static void reply(HttpReply& res, const Answer& done)
    {
        if (done.body.is_null())
            return res.set_content(done.text, "text/plain; charset=utf-8");
        answer(res, status_of(done.outcome), done.body);
    }

    static int status_of(Outcome outcome)
    {
        switch (outcome) {
        case Outcome::OK:
            return 200;
        case Outcome::CREATED:
            return 201;
        case Outcome::INVALID:
            return 400;
        case Outcome::FORBIDDEN:
            return 403;
        case Outcome::NOT_FOUND:
            return 404;
        case Outcome::CONFLICT:
            return 409;
        case Outcome::GONE:
            return 410;
        case Outcome::TOO_LARGE:
            return 413;
        }
        return 500;
    }

    static std::optional<std::string> param(const HttpRequest& req, const char* name)
    {
        if (!req.has_param(name))
            return std::nullopt;
        return req.get_param_value(name);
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

    void daily(const HttpRequest& req, HttpReply& res)
    {
        reply(res, leaderboard.daily(param(req, "day")));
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

    void log_checkpoint(HttpReply& res)
    {
        res.set_content(leaderboard.checkpoint(), "text/plain; charset=utf-8");
    }

    void log_key(HttpReply& res)
    {
        res.set_content(leaderboard.verifier_key() + "\n", "text/plain; charset=utf-8");
    }

    // Leaves start to end, both included, as RFC 6962 asks for them.
    void log_entries(const HttpRequest& req, HttpReply& res)
    {
        std::uint64_t start = 0, end = 0;
        if (!count_param(req, res, "start", &start) || !count_param(req, res, "end", &end))
            return;
        reply(res, leaderboard.log_entries(start, end));
    }

    void log_proof(const HttpRequest& req, HttpReply& res)
    {
        std::uint64_t index = 0, size = 0;
        if (!count_param(req, res, "index", &index) || !count_param(req, res, "size", &size))
            return;
        reply(res, leaderboard.log_proof(index, size));
    }

    void log_consistency(const HttpRequest& req, HttpReply& res)
    {
        std::uint64_t first = 0, second = 0;
        if (!count_param(req, res, "first", &first) || !count_param(req, res, "second", &second))
            return;
        reply(res, leaderboard.log_consistency(first, second));
    }

    void attempt(const HttpRequest& req, HttpReply& res)
    {
        if (!within(attempt_limit, req, res, "too many attempts from this address"))
            return;
        reply(res, leaderboard.attempt(req.body));
    }

    void submit(const HttpRequest& req, HttpReply& res)
    {
        // A client past its limit costs no flight: nothing is counted yet, as the runs
        // are counted once they are known.
        if (!within(limit, req, res, too_many_runs, 1, false))
            return;
        // A refused submission, counted by why.
        auto refuse_run = [&](const Answer& refused) {
            metrics.refused(refused.refusal);
            reply(res, refused);
        };
        FlownSubmission flown;
        const Answer flying = leaderboard.fly(param(req, "name"), param(req, "attempt"), req.body,
                                              req.name_key, &flown);
        if (flying.refused())
            return refuse_run(flying);
        if (!within(limit, req, res, too_many_runs, flown.flight.runs.size()))
            return;
        const Answer entered = leaderboard.enter(flown);
        if (entered.refused())
            return refuse_run(entered);
        reply(res, entered);
    }

    // What a board is asked for, or false after a refusal.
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
        reply(res, leaderboard.board(seed, query));
    }

    void day_board(const HttpRequest& req, HttpReply& res)
    {
        std::string day;
        const Answer asked = leaderboard.day_asked(req.matches[1], &day);
        if (asked.refused())
            return reply(res, asked);
        BoardQuery query;
        if (!board_query(req, res, &query))
            return;
        reply(res, leaderboard.day_board(day, query));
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

    // 200 while the store answers, 503 while it does not: for a load balancer or a
    // supervisor, so never limited.
    void health(HttpReply& res)
    {
        if (!leaderboard.healthy()) {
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
        if (const std::optional<std::int64_t> id = run_id(req, res))
            reply(res, leaderboard.run(*id));
    }

    void recording(const HttpRequest& req, HttpReply& res)
    {
        if (const std::optional<std::int64_t> id = run_id(req, res))
            reply(res, leaderboard.recording(*id));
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
                leaderboard.sweep();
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
    return impl_->leaderboard.checkpoint();
}

std::string Api::verifier_key() const
{
    return impl_->leaderboard.verifier_key();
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
    api.leaderboard.commit_days();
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
