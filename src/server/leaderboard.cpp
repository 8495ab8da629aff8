/*
 * Turns what a request says, already read, into an Answer: each method checks its input, asks the
 * store through timed() (which reports the store's time to the metrics), and shapes the JSON or a
 * refusal. A submission takes two calls in order: fly() checks the name, the size and who may send
 * the name, then flies the recording and fills a FlownSubmission; enter() gives its runs to the
 * store and maps the store's result to a refusal or to the runs' places. Every day rule reads time
 * from clock_, and checkpoint() keeps the last signed note, guarded by checkpoint_mutex_, until
 * the log grows.
 */
#include "server/leaderboard.h"

#include <algorithm>
#include <chrono>
#include <ctime>


#include "server/names.h"
#include "server/observe.h"

namespace {

using nlohmann::json;

// Error texts for the day checks; DAY_TOO_FAR also answers a day ahead whose tunnel the store has
// not committed yet.
constexpr char BAD_DAY[] = "a day is YYYY-MM-DD, a date from 1970-01-01 on";
constexpr char DAY_TOO_FAR[] = "that day is more than 7 days ahead: it is not committed yet";
constexpr char DAY_AHEAD[] = "that day has not begun: days ahead are not told";

Answer done(Outcome outcome, json body)
{
    return {outcome, std::move(body), "", ""};
}

// A refusal's body is always {"error": why}; counted stays "" for refusals that are not of a
// submission.
Answer refusal(Outcome outcome, const std::string& why, const char* counted = "")
{
    return {outcome, {{"error", why}}, "", counted};
}

// Boards pass with_seed false and leave the seed out; only run() passes true. The time is written
// in UTC to the second.
json entry_json(const RunEntry& entry, bool with_seed)
{
    json out = {{"rank", entry.rank},   {"name", entry.name},   {"score", entry.score},
                {"category", entry.category}, {"timed", entry.timed}, {"id", entry.id},
                {"when", utc(entry.when_ms, "%Y-%m-%dT%H:%M:%SZ")}};
    if (with_seed)
        out["seed"] = entry.seed;
    return out;
}

// A day as "YYYY-MM-DD", one that the calendar has (from 1970 on).
bool read_day(const std::string& text, std::string* day)
{
    // The shape is checked first, so the std::stoi calls below only ever see digits and cannot
    // throw.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return false;
    // Positions 4 and 7 are the dashes, already checked.
    for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9')
            return false;
    std::tm parts{};
    parts.tm_year = std::stoi(text.substr(0, 4)) - 1900;
    parts.tm_mon = std::stoi(text.substr(5, 2)) - 1;
    parts.tm_mday = std::stoi(text.substr(8, 2));
    parts.tm_hour = 12;
    // timegm normalizes fields out of range. For "2023-02-30" it gives March 2, which formats as
    // "2023-03-02" and no longer matches the text, so the day is refused. A day before 1970 gives
    // a negative time and is refused too.
    const std::time_t noon = timegm(&parts);
    // A day past its month's end comes back as another.
    if (noon < 0 || utc(static_cast<std::int64_t>(noon) * 1000, "%Y-%m-%d") != text)
        return false;
    *day = text;
    // *day is written only on success, so a caller's default (today in daily()) stays in place
    // when the text is refused.
    return true;
}

double seconds_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each hash becomes base64 for JSON; an empty list gives [].
json base64_list(const std::vector<std::string>& hashes)
{
    json list = json::array();
    for (const std::string& hash : hashes)
        list.push_back(tlog::base64(hash));
    return list;
}

} // namespace

std::string sha256_hex(std::string_view text)
{
    return tlog::hex(tlog::sha256(text));
}

std::string default_log_origin(const std::string& public_key)
{
    // The name is "skarvolt-server/" followed by the first 16 hex digits (8 bytes) of the SHA-256
    // of the public key.
    return "skarvolt-server/" + tlog::hex(tlog::sha256(public_key)).substr(0, 16);
}

Leaderboard::Leaderboard(Store& store, const std::string& log_seed, const std::string& log_origin,
                         std::uint64_t max_runs, ClockSource clock, Metrics* metrics)
    : store_(store), max_runs_(max_runs), clock_(std::move(clock)), metrics_(metrics)
{
    // The operator's seed wins; an empty one falls back to the store's own.
    const std::string seed = log_seed.empty() ? store_.log_signing_seed() : log_seed;
    // The signer is made with an empty name, because the default name can only be derived once the
    // public key is known, which is done below.
    const std::optional<tlog::Signer> made = tlog::signer_of("", seed);
    // A seed that makes no key throws, so a Leaderboard is never built without a signer.
    if (!made)
        throw StoreError("the log's signing key is no Ed25519 key");
    signer_ = *made;
    signer_.name = log_origin.empty() ? default_log_origin(signer_.public_key) : log_origin;
}

// A store's answer, timed for the metrics.
template <class Work>
auto Leaderboard::timed(Work work)
{
    const auto start = std::chrono::steady_clock::now();
    // The metrics are told from the destructor, so the time is reported even when work throws (as
    // store_.check may in healthy()) and also when work returns void.
    struct Timer {
        Metrics* metrics;
        std::chrono::steady_clock::time_point start;
        ~Timer()
        {
            if (metrics != nullptr)
                metrics->stored(seconds_since(start));
        }
    } timer{metrics_, start};
    return work();
}

Answer Leaderboard::daily(const std::optional<std::string>& asked)
{
    // The clock is read once, so today and the furthest day allowed come from the same instant.
    const std::int64_t now = clock_().wall_ms;
    const std::string today = utc_day(now);
    std::string day = today;
    if (asked && !read_day(*asked, &day))
        return refusal(Outcome::INVALID, BAD_DAY);
    // Fixed-width "YYYY-MM-DD" strings compare in the same order as dates. A day past now plus
    // DAYS_AHEAD days is refused before the store is asked.
    if (day > utc_day(now + DAYS_AHEAD * 24LL * 3600 * 1000))
        return refusal(Outcome::NOT_FOUND, DAY_TOO_FAR);
    const DayTunnel tunnel = timed([&] { return store_.day(day); });
    // Of a day ahead only the commitment is given and never the seed; if it has no commitment yet,
    // the answer is the same refusal as for a day too far.
    if (day > today) {
        if (!tunnel.committed)
            return refusal(Outcome::NOT_FOUND, DAY_TOO_FAR);
        return done(Outcome::OK, {{"day", day}, {"commitment", tunnel.commitment}});
    }
    // Today and past days give their seed. The reveal and commitment are added only once the day
    // is committed.
    json body = {{"day", day}, {"seed", tunnel.seed}};
    if (tunnel.committed) {
        body["reveal"] = tunnel.reveal;
        body["commitment"] = tunnel.commitment;
    }
    return done(Outcome::OK, body);
}

Answer Leaderboard::day_asked(const std::string& text, std::string* day)
{
    if (!read_day(text, day))
        return refusal(Outcome::INVALID, BAD_DAY);
    // Today is allowed; any later day is refused so its tunnel cannot be practised before it
    // begins. On success the body is null.
    if (*day > utc_day(clock_().wall_ms))
        return refusal(Outcome::NOT_FOUND, DAY_AHEAD);
    return done(Outcome::OK, nullptr);
}

Answer Leaderboard::attempt(const std::string& text)
{
    // Parsing without exceptions turns bad JSON into a discarded value. That value is no object,
    // so it falls into the refusal below.
    const json body = json::parse(text, nullptr, false);
    // A whole number that is not negative reads as an unsigned one.
    if (!body.is_object() || !body.contains("seed") || !body["seed"].is_number_unsigned())
        return refusal(Outcome::INVALID, "the body is not {\"seed\": N}, N a whole number from 0 to "
                                         "18446744073709551615");
    const std::uint64_t seed = body["seed"].get<std::uint64_t>();
    const Attempt made = timed([&] { return store_.new_attempt(seed, clock_()); });
    return done(Outcome::CREATED, {{"attempt", made.id}, {"seed", made.seed}});
}

Answer Leaderboard::fly(const std::optional<std::string>& name_sent,
                        const std::optional<std::string>& attempt, const std::string& body,
                        const std::string& key, FlownSubmission* flown)
{
    const std::optional<Name> name = name_sent ? read_name(*name_sent) : std::nullopt;
    if (!name)
        return refusal(Outcome::INVALID,
                       "a name is 1 to 20 letters, digits, spaces, \"-\", \"_\" and \".\","
                       " not only spaces",
                       "bad_name");
    if (body.size() > MAX_BODY_BYTES)
        return refusal(Outcome::TOO_LARGE, "the recording is larger than 1 MiB", "too_large");
    // A name that is someone else's costs no flight; the store checks again as it enters.
    if (!store_.may_send(name->shown, key))
        return refusal(Outcome::FORBIDDEN, "the name " + name->shown + " is taken", "name_taken");

    // The judge's time goes to metrics_->verified, apart from the store's time that timed()
    // reports.
    const auto flying = std::chrono::steady_clock::now();
    Flight flight = fly_recording(body, MAX_TICKS);
    if (metrics_ != nullptr)
        metrics_->verified(seconds_since(flying));
    if (flight.verdict == Verdict::NOT_A_RECORDING)
        return refusal(Outcome::INVALID, flight.reason, "not_a_recording");
    if (flight.verdict == Verdict::TOO_LONG)
        return refusal(Outcome::TOO_LARGE, "the recording flies " + flight.reason, "too_large");
    // Check order matters: the judge's verdict comes first, then a flight with no run, then too
    // many runs. For example, 1001 runs with max_runs_ at 1000 is refused as TOO_LARGE.
    if (flight.runs.empty())
        return refusal(Outcome::INVALID, "no run in the recording starts from its seed and crashes",
                       "no_run");
    if (flight.runs.size() > max_runs_)
        return refusal(Outcome::TOO_LARGE,
                       "the recording holds " + std::to_string(flight.runs.size())
                           + " runs; one submission may enter at most " + std::to_string(max_runs_),
                       "too_many_runs");
    *flown = {name->shown, attempt, key, std::move(flight)};
    return done(Outcome::OK, nullptr);
}

Answer Leaderboard::enter(const FlownSubmission& flown)
{
    const Flight& flight = flown.flight;
    // With an attempt named, the last run must be one that was entered; otherwise the submission
    // is refused before the store is asked.
    if (flown.attempt && !flight.last_run_entered)
        return refusal(Outcome::INVALID,
                       "the attempt is for the recording's last run, which does not "
                       "start from its seed",
                       "bad_attempt");

    std::vector<NewRun> runs;
    for (const FlownRun& run : flight.runs)
        runs.push_back({run.seed, run.score, run_category(run), run.flight_us, run.recording,
                        run.digest});
    // The store checks the attempt, the timing, bans and the name's owner. Each of its results
    // other than ENTERED is mapped below to an outcome and a refusal count.
    const Submission submitted =
        timed([&] { return store_.submit(flown.name, flown.attempt, clock_(), runs, flown.key); });
    switch (submitted.result) {
    case Submitted::ENTERED:
        break;
    case Submitted::NO_ATTEMPT:
        return refusal(Outcome::INVALID, "no such attempt", "bad_attempt");
    case Submitted::WRONG_SEED:
        return refusal(Outcome::INVALID, "the attempt was made for another seed than the run's",
                       "bad_attempt");
    case Submitted::TOO_FAST:
        return refusal(Outcome::INVALID,
                       "the run came in sooner after its attempt than it can be flown", "too_fast");
    case Submitted::ATTEMPT_USED:
        return refusal(Outcome::CONFLICT, "the attempt has timed another run already",
                       "attempt_used");
    case Submitted::BANNED:
        return refusal(Outcome::FORBIDDEN, "the name is banned from this board: " + submitted.reason,
                       "banned");
    case Submitted::NAME_TAKEN:
        return refusal(Outcome::FORBIDDEN, "the name " + flown.name + " is taken", "name_taken");
    }
    // Only runs the store marks fresh are counted, once per category.
    if (metrics_ != nullptr)
        for (const RunEntry& entry : submitted.entries)
            if (entry.fresh)
                metrics_->entered(entry.category);
    json entries = json::array();
    for (std::size_t i = 0; i < submitted.entries.size(); ++i) {
        const RunEntry& entry = submitted.entries[i];
        // The standings are taken as parallel to the entries; .at throws std::out_of_range if
        // there are fewer of them.
        const Standing& standing = submitted.standings.at(i);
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
    // A key is returned only when the store made one; otherwise it is left out.
    if (!submitted.key.empty())
        body["key"] = submitted.key;
    return done(Outcome::CREATED, body);
}

Answer Leaderboard::answer_board(json body, const std::vector<RunEntry>& board,
                                 const BoardQuery& query, std::uint64_t seed,
                                 const std::string& day)
{
    json entries = json::array();
    for (const RunEntry& entry : board)
        entries.push_back(entry_json(entry, false));
    body["entries"] = entries;
    // The sender's own row is looked up only when a name is asked for; it is null when that name
    // has no row. This call is not timed.
    if (!query.own.empty()) {
        const std::optional<RunEntry> own = store_.own_entry(seed, day, query.category, query.own);
        body["own"] = own ? entry_json(*own, false) : json(nullptr);
    }
    return done(Outcome::OK, body);
}

Answer Leaderboard::board(std::uint64_t seed, const BoardQuery& query)
{
    // A seed board passes the day as "", and a day board passes seed 0, so own_entry is keyed by
    // whichever one applies.
    return answer_board({{"seed", seed}},
                        timed([&] { return store_.board(seed, query.category, query.limit); }),
                        query, seed, "");
}

Answer Leaderboard::day_board(const std::string& day, const BoardQuery& query)
{
    // Two store calls, each timed: the day's seed for the header, then its board.
    return answer_board({{"day", day}, {"seed", timed([&] { return store_.day(day); }).seed}},
                        timed([&] { return store_.day_board(day, query.category, query.limit); }),
                        query, 0, day);
}

// A run the operator took off the boards (hidden, or its name banned) is gone, and says
// why.
std::optional<std::string> Leaderboard::withdrawn(std::int64_t id)
{
    return timed([&] { return store_.withdrawn(id); });
}

Answer Leaderboard::run(std::int64_t id)
{
    const std::optional<RunEntry> entry = timed([&] { return store_.run(id); });
    // An unknown id gives NOT_FOUND before the withdrawal check; a withdrawn run gives GONE with
    // the operator's reason. log_index is added only when it is 0 or more.
    if (!entry)
        return refusal(Outcome::NOT_FOUND, "no such run");
    if (const std::optional<std::string> why = withdrawn(id))
        return refusal(Outcome::GONE, "the run was taken off the boards: " + *why);
    json body = entry_json(*entry, true);
    if (entry->log_index >= 0)
        body["log_index"] = entry->log_index;
    return done(Outcome::OK, body);
}

Answer Leaderboard::recording(std::int64_t id)
{
    const std::optional<std::string> text = timed([&] { return store_.recording(id); });
    if (!text)
        return refusal(Outcome::NOT_FOUND, "no such run");
    if (const std::optional<std::string> why = withdrawn(id))
        return refusal(Outcome::GONE, "the run was taken off the boards: " + *why);
    // A recording is answered as raw text with a null body.
    return {Outcome::OK, nullptr, *text, ""};
}

std::string Leaderboard::checkpoint()
{
    // The head is read before the lock is taken, so the store call never waits on
    // checkpoint_mutex_. The note is signed again only on the first call or when the size differs
    // from the one last signed.
    const LogHead head = timed([&] { return store_.log_head(); });
    std::lock_guard lock(checkpoint_mutex_);
    if (signed_note_.empty() || head.size != signed_size_) {
        signed_note_ =
            tlog::sign_note(tlog::checkpoint_body(signer_.name, head.size, head.root), signer_);
        signed_size_ = head.size;
    }
    return signed_note_;
}

std::string Leaderboard::verifier_key() const
{
    return tlog::verifier_key(signer_.name, signer_.public_key);
}

Answer Leaderboard::log_entries(std::uint64_t start, std::uint64_t end)
{
    // After the range checks, end is clipped to the log's last index and to MAX_LOG_ENTRIES
    // leaves. For example, start 10, end 5000 and size 3000 give min(5000, 2999, 1009) = 1009,
    // which is 1000 leaves.
    if (end < start)
        return refusal(Outcome::INVALID, "end is before start");
    const std::uint64_t size = timed([&] { return store_.log_head(); }).size;
    if (start >= size)
        return refusal(Outcome::INVALID, "start is past the log's last entry (its size is "
                                             + std::to_string(size) + ")");
    end = std::min({end, size - 1, start + MAX_LOG_ENTRIES - 1});
    const std::vector<std::string> leaves =
        timed([&] { return store_.log_leaves(start, end, LOG_ENTRIES_BYTES); });
    // The store may stop early at LOG_ENTRIES_BYTES, so indexes count from start over the leaves
    // actually returned.
    json entries = json::array();
    for (std::size_t i = 0; i < leaves.size(); ++i)
        entries.push_back({{"index", start + i}, {"leaf", tlog::base64(leaves[i])}});
    return done(Outcome::OK, {{"entries", entries}});
}

Answer Leaderboard::log_proof(std::uint64_t index, std::uint64_t size)
{
    if (index >= size)
        return refusal(Outcome::INVALID, "index must be below size");
    const auto proof = timed([&] { return store_.inclusion_proof(index, size); });
    if (!proof)
        return refusal(Outcome::INVALID, "the log is smaller than size");
    return done(Outcome::OK, {{"index", index}, {"size", size}, {"proof", base64_list(*proof)}});
}

Answer Leaderboard::log_consistency(std::uint64_t first, std::uint64_t second)
{
    // first must be at least 1 and no more than second; first equal to second passes.
    if (first == 0 || first > second)
        return refusal(Outcome::INVALID, "first must be from 1 to second");
    const auto proof = timed([&] { return store_.consistency_proof(first, second); });
    if (!proof)
        return refusal(Outcome::INVALID, "the log is smaller than second");
    return done(Outcome::OK,
                {{"first", first}, {"second", second}, {"proof", base64_list(*proof)}});
}

bool Leaderboard::healthy()
{
    try {
        // Only StoreError counts as unhealthy; any other exception reaches the caller.
        timed([&] { store_.check(); });
    } catch (const StoreError&) {
        return false;
    }
    return true;
}

void Leaderboard::commit_days()
{
    store_.commit_days(clock_().wall_ms);
}

void Leaderboard::sweep()
{
    // One clock reading serves both steps, so days are committed and attempts swept as of the same
    // instant.
    const Clock now = clock_();
    store_.commit_days(now.wall_ms);
    store_.sweep(now);
}
