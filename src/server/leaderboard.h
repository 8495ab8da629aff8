// The leaderboard itself, whatever carries its requests: the judge that flies what is
// sent, the store that keeps it, the log's signature, and a clock given to it, so that
// its rules can be driven at any time without waiting for one. It takes what a request
// says already read (a body's text, a name, a key, numbers) and answers what came of it
// and the JSON to give back.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/store.h"
#include "server/tlog.h"
#include "server/verify.h"

class Metrics;

// What a submission may hold: larger bodies are refused before they are read whole, and
// a recording is flown no further than this many ticks (about 33 hours of play).
inline constexpr std::size_t MAX_BODY_BYTES = 1 << 20;
inline constexpr std::uint64_t MAX_TICKS = 10'000'000;
// The most runs one submission may enter (fewer where the limit a minute is lower).
inline constexpr std::uint64_t MAX_RUNS = 1000;
// Longest board an answer gives, and the one given when none is asked for.
inline constexpr int MAX_BOARD = 100;
inline constexpr int DEFAULT_BOARD = 20;
// The leaves one answer of the log's entries holds at most, and the bytes after which it
// stops early (a client asks again from where it stopped).
inline constexpr std::uint64_t MAX_LOG_ENTRIES = 1000;
inline constexpr std::size_t LOG_ENTRIES_BYTES = 8 << 20;

// The log's name made from its key, when the operator gives none.
std::string default_log_origin(const std::string& public_key);

// The hex SHA-256 of text.
std::string sha256_hex(std::string_view text);

// What came of a request.
enum class Outcome {
    OK,
    CREATED,
    INVALID,   // what was sent cannot be taken as it is
    FORBIDDEN, // the name is someone else's, or banned
    NOT_FOUND,
    CONFLICT,  // the attempt has timed another run already
    GONE,      // the run was taken off the boards
    TOO_LARGE,
};

struct Answer {
    Outcome outcome = Outcome::OK;
    nlohmann::json body;   // the answer, or {"error": why} for a refusal
    std::string text;      // a recording's text, where the answer is one (body is null)
    const char* refusal = ""; // what a refused submission is counted as
    bool refused() const { return outcome != Outcome::OK && outcome != Outcome::CREATED; }
};

// A board asked for: its category ("" for every one), its length, and a name whose own row
// is answered too, wherever it stands ("" for none).
struct BoardQuery {
    std::string category;
    int limit = DEFAULT_BOARD;
    std::string own;
};

// A submission flown and not yet entered: between the two, its runs may be counted
// against the sender's limit.
struct FlownSubmission {
    std::string name;
    std::optional<std::string> attempt;
    std::string key;
    Flight flight;
};

class Leaderboard {
public:
    using ClockSource = std::function<Clock()>;
    // log_seed: the log's key seed ("" for the store's own); log_origin: its name ("" for
    // one made from the key). max_runs: the most runs one submission enters. metrics, where
    // given, is told how long the judge and the store took and what was entered.
    Leaderboard(Store& store, const std::string& log_seed, const std::string& log_origin,
                std::uint64_t max_runs, ClockSource clock = server_clock,
                Metrics* metrics = nullptr);

    // Today's and past days' tunnels, with the reveal their commitment was made of; of a
    // day ahead (up to DAYS_AHEAD), the commitment alone. No day: today.
    Answer daily(const std::optional<std::string>& day);
    // The day of a day's board ("YYYY-MM-DD"): a refusal for a day that is none, or one
    // that has not begun (its tunnel could be practised before it).
    Answer day_asked(const std::string& text, std::string* day);
    // An attempt, from a body {"seed": N}.
    Answer attempt(const std::string& body);

    // A submission: first flown (name, attempt and key as sent, nullopt where absent), then
    // entered. A refusal of either says what it is counted as.
    Answer fly(const std::optional<std::string>& name, const std::optional<std::string>& attempt,
               const std::string& body, const std::string& key, FlownSubmission* flown);
    Answer enter(const FlownSubmission& flown);

    Answer board(std::uint64_t seed, const BoardQuery& query);
    Answer day_board(const std::string& day, const BoardQuery& query);
    Answer run(std::int64_t id);
    Answer recording(std::int64_t id);

    // The log's checkpoint now (signed again only once the tree has grown), its key as a
    // verifier takes it, its leaves start to end (fewer where the tree ends first or the
    // answer grows large), and its proofs.
    std::string checkpoint();
    std::string verifier_key() const;
    Answer log_entries(std::uint64_t start, std::uint64_t end);
    Answer log_proof(std::uint64_t index, std::uint64_t size);
    Answer log_consistency(std::uint64_t first, std::uint64_t second);

    // Whether the store answers.
    bool healthy();
    // Commits today and the days ahead; forgets the attempts that can time nothing more.
    void commit_days();
    void sweep();

private:
    template <class Work>
    auto timed(Work work);
    std::optional<std::string> withdrawn(std::int64_t id);
    Answer answer_board(nlohmann::json body, const std::vector<RunEntry>& board,
                        const BoardQuery& query, std::uint64_t seed, const std::string& day);

    Store& store_;
    std::uint64_t max_runs_;
    ClockSource clock_;
    Metrics* metrics_;
    tlog::Signer signer_;
    // The last checkpoint signed, given again while the tree has not grown.
    std::mutex checkpoint_mutex_;
    std::uint64_t signed_size_ = 0;
    std::string signed_note_;
};
