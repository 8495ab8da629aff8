// The leaderboard's rules over a SQLite file of the test's own, driven by a clock the test
// sets: which runs it times, refuses or answers again, what it tells of a day's tunnel,
// and what its boards hold.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "server/leaderboard.h"
#include "server/store.h"
#include "server/tlog.h"
#include "support/scratch.h"
#include "version.h"

namespace {

using nlohmann::json;

// Milliseconds in a day, for moving the wall clock a day at a time.
constexpr std::int64_t DAY_MS = 24LL * 3600 * 1000;
// 2026-03-10, noon UTC.
constexpr std::int64_t NOON = 1'773'144'000'000;
// Held from the press, the ship leaves the top of the window on tick 45: 540 ms at full pace.
constexpr char HELD[] = "seed 1\npress\ntick 100\nframe\n";
// 45 ticks at 12 ms each is 540 ms.
constexpr std::int64_t HELD_FLIGHT_MS = 45 * 12;

std::string recording(const std::string& body)
{
    // Bodies are wrapped in this header line carrying VERSION; the "no recording" case sends text
    // that lacks it.
    return std::string("# Skarvolt ") + VERSION + " recording\n" + body;
}

class LeaderboardTest : public ::testing::Test {
protected:
    // A board over a store of its own, its days committed at the clock's time.
    void open()
    {
        // The board is dropped before the store it was built over is replaced.
        board.reset();
        // files++ gives each open a file of its own (0.sqlite, 1.sqlite, ...), so the cases in one
        // test share nothing kept.
        store = std::make_unique<Store>(open_sqlite(dir / (std::to_string(files++) + ".sqlite")));
        // The lambda reads `now` at each call, so assigning `now` later moves the board's clock
        // without reopening it.
        board = std::make_unique<Leaderboard>(*store, "", "", MAX_RUNS, [this] { return now; });
        board->commit_days();
    }

    std::string attempt(std::uint64_t seed)
    {
        // EXPECT rather than ASSERT, so a failed creation still reaches at(), which throws on a
        // body with no attempt.
        const Answer made = board->attempt(json{{"seed", seed}}.dump());
        EXPECT_EQ(made.outcome, Outcome::CREATED);
        return made.body.at("attempt").get<std::string>();
    }

    // A submission flown and entered, as the server takes it.
    Answer submit(const std::optional<std::string>& name, const std::string& text,
                  const std::optional<std::string>& attempt = std::nullopt,
                  const std::string& key = "")
    {
        FlownSubmission flown;
        const Answer flying = board->fly(name, attempt, text, key, &flown);
        // enter runs only on an answer that was not refused, so a refused submission is never
        // kept.
        return flying.refused() ? flying : board->enter(flown);
    }

    test_support::ScratchDir dir{"board"};
    int files = 0;
    // Only wall_ms is named here; the cases below set the other two fields to show which time a
    // flight is counted against.
    Clock now{NOON, 1000, "A"};
    std::unique_ptr<Store> store;
    std::unique_ptr<Leaderboard> board;
};

TEST_F(LeaderboardTest, ARunIsTimedByItsAttemptsAgeAndFlight)
{
    struct Case {
        const char* what;
        Clock sent;
        Outcome outcome;
        bool timed;
        const char* refusal;
    };
    // The attempt is made at 1000 on "A", so sending at 1540 is exactly the flight, 1539 still
    // passes as whole milliseconds, and 1538 is too fast even with the wall clock a day ahead. On
    // "B" the wall clock decides, and an attempt older than ATTEMPT_KEPT_MS leaves the run created
    // but untimed.
    const Case cases[] = {
        {"just its flight time", {NOON, 1000 + HELD_FLIGHT_MS, "A"}, Outcome::CREATED, true, ""},
        {"within the slack", {NOON, 1000 + HELD_FLIGHT_MS + TIMED_SLACK_MS, "A"}, Outcome::CREATED,
         true, ""},
        {"after the slack", {NOON, 1000 + HELD_FLIGHT_MS + TIMED_SLACK_MS + 1, "A"},
         Outcome::CREATED, false, ""},
        // The clock counts whole milliseconds: one short of the flight is not too soon.
        {"a millisecond short", {NOON, 1000 + HELD_FLIGHT_MS - 1, "A"}, Outcome::CREATED, true,
         ""},
        {"sooner than it flies", {NOON, 1000 + HELD_FLIGHT_MS - 2, "A"}, Outcome::INVALID, false,
         "too_fast"},
        {"the wall clock set forward", {NOON + DAY_MS, 1000 + HELD_FLIGHT_MS - 2, "A"},
         Outcome::INVALID, false, "too_fast"},
        {"another machine, by the wall clock", {NOON + HELD_FLIGHT_MS, 5, "B"}, Outcome::CREATED,
         true, ""},
        {"an attempt older than four days", {NOON + ATTEMPT_KEPT_MS + 1, 5, "B"},
         Outcome::CREATED, false, ""},
    };
    for (const Case& c : cases) {
        // The clock is set back before open so each case's days and attempt are made at the same
        // moment.
        now = {NOON, 1000, "A"};
        open();
        // Made before `now` moves to the case's sending time.
        const std::string made = attempt(1);
        now = c.sent;
        const Answer done = submit("ann", recording(HELD), made);
        ASSERT_EQ(done.outcome, c.outcome) << c.what << ": " << done.body;
        EXPECT_STREQ(done.refusal, c.refusal) << c.what;
        // A refused answer has no runs to check.
        if (done.refused())
            continue;
        const json& run = done.body.at("runs").at(0);
        EXPECT_EQ(run.at("timed"), c.timed) << c.what;
        // 45 is the tick on which the held ship leaves the window.
        EXPECT_EQ(run.at("score"), 45) << c.what;
        EXPECT_EQ(run.at("place"), json({{"rank", 1}, {"of", 1}})) << c.what;
    }
}

TEST_F(LeaderboardTest, SubmissionsRefusedBeforeAnythingIsKept)
{
    open();
    // An attempt for seed 2, while HELD flies seed 1.
    const std::string other_seed = attempt(2);
    struct Case {
        const char* what;
        std::optional<std::string> name;
        std::string text;
        std::optional<std::string> attempt;
        Outcome outcome;
        const char* refusal;
    };
    const Case cases[] = {
        {"no name", std::nullopt, recording(HELD), std::nullopt, Outcome::INVALID, "bad_name"},
        {"a name of spaces", "   ", recording(HELD), std::nullopt, Outcome::INVALID, "bad_name"},
        {"no recording", "ann", "hello", std::nullopt, Outcome::INVALID, "not_a_recording"},
        {"no run that crashes", "ann", recording("seed 1\npress\ntick 10\n"), std::nullopt,
         Outcome::INVALID, "no_run"},
        {"larger than a body may be", "ann", std::string(MAX_BODY_BYTES + 1, '#'), std::nullopt,
         Outcome::TOO_LARGE, "too_large"},
        {"an unknown attempt", "ann", recording(HELD), "nope", Outcome::INVALID, "bad_attempt"},
        {"an attempt for another seed", "ann", recording(HELD), other_seed, Outcome::INVALID,
         "bad_attempt"},
    };
    for (const Case& c : cases) {
        const Answer done = submit(c.name, c.text, c.attempt);
        EXPECT_EQ(done.outcome, c.outcome) << c.what;
        EXPECT_STREQ(done.refusal, c.refusal) << c.what;
        EXPECT_TRUE(done.body.at("error").is_string()) << c.what;
    }
    // Seed 1's board is still empty: not one of the refused cases kept a run.
    EXPECT_EQ(board->board(1, {}).body.at("entries"), json::array());
}

TEST_F(LeaderboardTest, AClaimedNameTakesRunsOnlyWithItsKey)
{
    open();
    const Answer first = submit("ann", recording(HELD));
    ASSERT_EQ(first.outcome, Outcome::CREATED);
    const std::string key = first.body.at("key").get<std::string>();
    // The key comes only with the answer that first claims the name.
    EXPECT_TRUE(is_key(key));

    // Seed 2, so it is a new run and not one already entered.
    const std::string another = recording("seed 2\npress\ntick 100\nframe\n");
    const Answer without = submit("ann", another);
    EXPECT_EQ(without.outcome, Outcome::FORBIDDEN);
    EXPECT_STREQ(without.refusal, "name_taken");
    EXPECT_EQ(without.body.at("error"), "the name ann is taken");
    EXPECT_EQ(submit("ann", another, std::nullopt, std::string(64, '0')).outcome,
              Outcome::FORBIDDEN);

    const Answer with = submit("ann", another, std::nullopt, key);
    ASSERT_EQ(with.outcome, Outcome::CREATED);
    // A run entered under an existing key hands out no new key.
    EXPECT_FALSE(with.body.contains("key"));
}

TEST_F(LeaderboardTest, ARunSentAgainIsAnsweredWithItsFirstEntry)
{
    open();
    const Answer first = submit("ann", recording(HELD));
    ASSERT_EQ(first.outcome, Outcome::CREATED);
    // Written otherwise (a comment, a redundant press) it is the same run.
    const Answer again = submit("bob", recording("# again\nseed 1\npress\npress\ntick 100\nframe\n"));
    ASSERT_EQ(again.outcome, Outcome::CREATED);
    const json& run = again.body.at("runs").at(0);
    EXPECT_EQ(run.at("id"), first.body.at("runs").at(0).at("id"));
    EXPECT_EQ(run.at("log_index"), first.body.at("runs").at(0).at("log_index"));
    const Answer entry = board->run(run.at("id").get<std::int64_t>());
    EXPECT_EQ(entry.body.at("name"), "ann");
    EXPECT_EQ(board->board(1, {}).body.at("entries").size(), 1u);
}

TEST_F(LeaderboardTest, ADaysSeedIsToldFromItsStartAndItsCommitmentAhead)
{
    open();
    struct Case {
        const char* what;
        std::optional<std::string> day;
        Outcome outcome;
        bool seed;
        bool commitment;
    };
    // Today is 2026-03-10. Commitments run seven days ahead through 03-17, and a seed is told only
    // from its day's start. 03-01 comes before the first committed day, so it has a seed but no
    // commitment or reveal. Malformed or impossible days are INVALID, and a day past the last
    // commitment is NOT_FOUND.
    const Case cases[] = {
        {"today, unasked", std::nullopt, Outcome::OK, true, true},
        {"today", "2026-03-10", Outcome::OK, true, true},
        {"a day before the first committed", "2026-03-01", Outcome::OK, true, false},
        {"tomorrow", "2026-03-11", Outcome::OK, false, true},
        {"the last day committed", "2026-03-17", Outcome::OK, false, true},
        {"a day too far", "2026-03-18", Outcome::NOT_FOUND, false, false},
        {"a day the calendar lacks", "2026-02-30", Outcome::INVALID, false, false},
        {"not a day", "10/03/2026", Outcome::INVALID, false, false},
        {"before 1970", "1969-12-31", Outcome::INVALID, false, false},
    };
    for (const Case& c : cases) {
        const Answer told = board->daily(c.day);
        ASSERT_EQ(told.outcome, c.outcome) << c.what << ": " << told.body;
        if (told.refused())
            continue;
        EXPECT_EQ(told.body.at("day"), c.day.value_or("2026-03-10")) << c.what;
        EXPECT_EQ(told.body.contains("seed"), c.seed) << c.what;
        // A reveal is told only for a day that has both a seed and a commitment.
        EXPECT_EQ(told.body.contains("reveal"), c.seed && c.commitment) << c.what;
        EXPECT_EQ(told.body.contains("commitment"), c.commitment) << c.what;
    }

    // Tomorrow's commitment, told today, is the hash of the reveal told tomorrow.
    const json ahead = board->daily("2026-03-11").body;
    // Only the wall clock moves, and the same board now takes 03-11 as today.
    now.wall_ms += DAY_MS;
    const json told = board->daily("2026-03-11").body;
    EXPECT_EQ(told.at("commitment"), ahead.at("commitment"));
    // value() throws if the reveal is not hex, failing the test there.
    const std::string reveal = tlog::unhex(told.at("reveal").get<std::string>()).value();
    EXPECT_EQ(sha256_hex(reveal), ahead.at("commitment"));
    EXPECT_EQ(told.at("seed"), seed_of_reveal(reveal));
}

TEST_F(LeaderboardTest, ADaysBoardIsAskedForOnlyOnceItHasBegun)
{
    open();
    // Days already begun are OK, a later day is NOT_FOUND, and month 13 is INVALID.
    const std::pair<const char*, Outcome> cases[] = {
        {"2026-03-10", Outcome::OK},        {"2026-03-01", Outcome::OK},
        {"2026-03-11", Outcome::NOT_FOUND}, {"2026-13-01", Outcome::INVALID},
    };
    for (const auto& [text, outcome] : cases) {
        std::string day;
        EXPECT_EQ(board->day_asked(text, &day).outcome, outcome) << text;
    }
    const Answer today = board->day_board("2026-03-10", {});
    // Today's board gives the same seed as daily, and it holds no entries because nothing was
    // submitted.
    EXPECT_EQ(today.body.at("seed"), board->daily(std::nullopt).body.at("seed"));
    EXPECT_EQ(today.body.at("entries"), json::array());
}

TEST_F(LeaderboardTest, BoardsHoldEachTunnelsRunsAndTheAskersOwnRow)
{
    open();
    // One run, by ann on seed 1, for every case below.
    ASSERT_EQ(submit("ann", recording(HELD)).outcome, Outcome::CREATED);
    struct Case {
        const char* what;
        std::uint64_t seed;
        BoardQuery query;
        std::size_t entries;
        json own; // null where the answer has no row of the asker's
    };
    // The board echoes the seed it was asked for, but (1 << 32) + 1 finds seed 1's run. The third
    // query field names the asker: "none" stands for an "own" that is present but null.
    const Case cases[] = {
        {"its tunnel", 1, {}, 1, nullptr},
        {"a seed flying the same tunnel", (1ULL << 32) + 1, {}, 1, nullptr},
        {"another tunnel", 2, {}, 0, nullptr},
        {"its category", 1, {"standard", 20, ""}, 1, nullptr},
        {"another category", 1, {"agent", 20, ""}, 0, nullptr},
        {"with the asker's row", 1, {"", 1, "ann"}, 1, "ann"},
        {"with an asker who has none", 1, {"", 20, "bob"}, 1, "none"},
    };
    for (const Case& c : cases) {
        const Answer shown = board->board(c.seed, c.query);
        ASSERT_EQ(shown.outcome, Outcome::OK) << c.what;
        EXPECT_EQ(shown.body.at("seed"), c.seed) << c.what;
        EXPECT_EQ(shown.body.at("entries").size(), c.entries) << c.what;
        if (c.own.is_null())
            EXPECT_FALSE(shown.body.contains("own")) << c.what;
        else if (c.own == "none")
            EXPECT_TRUE(shown.body.at("own").is_null()) << c.what;
        else
            EXPECT_EQ(shown.body.at("own").at("name"), c.own) << c.what;
    }
}

TEST_F(LeaderboardTest, ARunTakenOffTheBoardsIsGone)
{
    open();
    const Answer done = submit("ann", recording(HELD));
    const std::int64_t id = done.body.at("runs").at(0).at("id").get<std::int64_t>();
    EXPECT_EQ(board->run(id).body.at("seed"), 1);
    // The run is stored cut to its 45 ticks, so "tick 100" comes back as "tick 45".
    EXPECT_EQ(board->recording(id).text, recording("seed 1\npress\ntick 45\nframe\n"));
    // Only one run exists, so the next id finds nothing.
    EXPECT_EQ(board->run(id + 1).outcome, Outcome::NOT_FOUND);
    EXPECT_EQ(board->recording(id + 1).outcome, Outcome::NOT_FOUND);

    // Hidden through the store directly. The board then answers GONE, and its error carries the
    // reason given.
    ASSERT_EQ(store->hide(id, "a test", now.wall_ms), Moderated::DONE);
    const Answer gone = board->run(id);
    EXPECT_EQ(gone.outcome, Outcome::GONE);
    EXPECT_EQ(gone.body.at("error"), "the run was taken off the boards: a test");
    EXPECT_EQ(board->recording(id).outcome, Outcome::GONE);
}

} // namespace
