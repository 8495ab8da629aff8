// The server's store over a SQLite file of the test's own: which runs it enters and
// times, the boards it keeps, the stores it takes over from older servers and the files
// it refuses. The clock is given, never waited for.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/store.h"
#include "server/tlog.h"

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t DAY_MS = 24LL * 3600 * 1000;
constexpr std::int64_t HOUR_MS = 3600 * 1000;

// Each test gets a fresh directory from mkdtemp, with the store file inside it. TearDown removes
// the whole directory, so no runs, attempts or links carry over from one test to the next.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the trailing XXXXXX in place, so the pattern must be a writable buffer;
        // pattern.data() gives one.
        std::string pattern = (fs::temp_directory_path() / "skarvolt-store-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir = pattern;
        // Both the Store and the raw SQLite helpers below use this one path. The helpers reach the
        // same file the server would.
        path = dir + "/" + SQLITE_FILE;
    }
    // remove_all also takes the -wal and -shm files and any symbolic links a test leaves behind.
    void TearDown() override { fs::remove_all(dir); }

    // Every call builds a new Store over the same file, so calling it twice stands for a server
    // started twice. The braced blocks below let the unique_ptr end a Store's life before sql()
    // alters the file.
    std::unique_ptr<Store> open() { return std::make_unique<Store>(open_sqlite(path)); }

    // Statements run on the file as another program would.
    void sql(const std::string& statements)
    {
        sqlite3* db = nullptr;
        // This is a separate connection from the Store's, so the statements reach the file the way
        // another program's would.
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        char* error = nullptr;
        // sqlite3_exec runs the semicolon-separated statements in order and stops at the first
        // that fails.
        const int done = sqlite3_exec(db, statements.c_str(), nullptr, nullptr, &error);
        // The message is copied before sqlite3_free releases it. The database is closed before the
        // ASSERT, because a failing ASSERT returns from this function at once.
        const std::string why = error != nullptr ? error : "";
        sqlite3_free(error);
        sqlite3_close(db);
        ASSERT_EQ(done, SQLITE_OK) << why;
    }
    std::string value(const std::string& statement)
    {
        sqlite3* db = nullptr;
        sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* st = nullptr;
        // "?" is what comes back when the statement does not prepare or yields no row, for example
        // when a table is missing. Otherwise the result is the first column of the first row.
        std::string out = "?";
        if (sqlite3_prepare_v2(db, statement.c_str(), -1, &st, nullptr) == SQLITE_OK
            && sqlite3_step(st) == SQLITE_ROW)
            out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_finalize(st);
        sqlite3_close(db);
        return out;
    }
    std::string bytes(const std::string& file)
    {
        // The whole file is read as raw bytes, so a test can check that a file it refused was left
        // byte for byte as it was.
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    std::string dir;
    std::string path;
};

NewRun run(std::uint64_t seed, std::uint32_t score, const std::string& digest,
           const std::string& category = "standard", double flight_ms = 1000)
{
    // The fourth field gets flight_ms times 1000, so the default of 1000 gives 1,000,000. The
    // recording text ends with the digest, which the log test later finds at the end of a leaf.
    // Two runs with the same digest are the same run to the store.
    return {seed, score, category, flight_ms * 1000, "# run " + digest + "\n", digest};
}

// A clock of this machine's boot ("A") or another's.
Clock at(std::int64_t wall_ms, std::int64_t steady_ms, const std::string& boot = "A")
{
    // Steady times are only comparable within one boot. The tests give another boot, "B", to force
    // timing by the wall clock.
    return {wall_ms, steady_ms, boot};
}

using Board = std::vector<std::pair<std::string, std::uint32_t>>;

// The board is reduced to (name, score) pairs in board order. A comparison then checks ranking and
// scores but not ids, categories or timing.
Board names(const std::vector<RunEntry>& board)
{
    Board out;
    for (const RunEntry& e : board)
        out.emplace_back(e.name, e.score);
    return out;
}

TEST(TunnelSeed, TheLow32BitsAndSeedZeroAsOne)
{
    const std::pair<std::uint64_t, std::uint64_t> cases[] = {
        {5, 5}, {4294967301, 5}, {0, 1}, {1ULL << 32, 1}, {1, 1}, {~0ULL, 0xffffffffULL}};
    for (const auto& [seed, tunnel] : cases)
        EXPECT_EQ(tunnel_seed(seed), tunnel) << seed;
}

TEST_F(StoreTest, AttemptsTimeByTheSteadyClockWithinTheSlack)
{
    auto store = open();
    // 36,240 ms over 3,020 ticks is 12 ms a tick.
    const std::int64_t flight = 36'240; // 3,020 ticks
    const std::int64_t wall = 1'700'000'000'000;
    struct Case {
        const char* what;
        Clock submitted;
        Submitted result;
        bool timed;
    };
    // The attempts are all made at wall, steady 1000 on boot A.
    const Case cases[] = {
        {"wall clock set an hour forward", at(wall + HOUR_MS, 1000 + flight - 10'000),
         Submitted::TOO_FAST, false},
        {"just its flight time", at(wall, 1000 + flight), Submitted::ENTERED, true},
        {"within the slack", at(wall, 1000 + flight + TIMED_SLACK_MS), Submitted::ENTERED, true},
        {"after the slack", at(wall, 1000 + flight + TIMED_SLACK_MS + 1), Submitted::ENTERED,
         false},
        {"another machine, by the wall clock", at(wall + flight, 5, "B"), Submitted::ENTERED, true},
        {"another machine, too soon", at(wall + flight - 5000, 1'000'000, "B"),
         Submitted::TOO_FAST, false},
        {"an attempt five days old", at(wall + 5 * DAY_MS, 1, "B"), Submitted::ENTERED, false},
    };
    // n makes every case's digest distinct. Otherwise ann's later submission would be taken as a
    // resend of an earlier case's run and return that entry.
    int n = 0;
    for (const Case& c : cases) {
        // A fresh attempt for each case, made at wall and steady 1000 on boot A. One case's spent
        // attempt therefore cannot affect the next case.
        const Attempt attempt = store->new_attempt(7, at(wall, 1000));
        const std::string digest = "timing" + std::to_string(n++);
        const Submission done = store->submit("ann", attempt.id, c.submitted,
                                              {run(7, 100, digest, "standard", flight)});
        ASSERT_EQ(done.result, c.result) << c.what;
        // A refused run leaves no entry to inspect.
        if (done.result != Submitted::ENTERED)
            continue;
        // The traced cases show the rule. On boot A the steady difference decides: flight +
        // TIMED_SLACK_MS is timed, one more millisecond is not. An hour's jump of the wall clock
        // is ignored, and only flight - 10,000 steady ms have passed, so the run is TOO_FAST. On
        // boot B the wall difference decides: exactly flight is timed, flight - 5000 is too fast
        // whatever the steady value, and five days is entered but untimed.
        EXPECT_EQ(done.entries.at(0).timed, c.timed) << c.what;
        // An attempt that timed nothing is still free for a run of its own.
        const Submission next = store->submit("ann", attempt.id, c.submitted,
                                              {run(7, 90, digest + "-next", "standard", 0)});
        // Flight 0 and a new digest make this a distinct run. It is refused only when the first
        // run spent the attempt by being timed.
        EXPECT_EQ(next.result, c.timed ? Submitted::ATTEMPT_USED : Submitted::ENTERED) << c.what;
    }
}

TEST_F(StoreTest, SweepForgetsUnusedAttemptsOlderThanTheirTime)
{
    auto store = open();
    const std::int64_t wall = 1'700'000'000'000;
    // The attempt is made on boot B, so from boot A the sweep can only judge it by the wall clock,
    // which says five days.
    const Attempt old_unused = store->new_attempt(1, at(wall, 100, "B"));
    const Attempt old_used = store->new_attempt(1, at(wall, 100, "B"));
    // Made on boot B and submitted on boot A: 2000 wall ms against the default 1000 ms flight, so
    // the run is timed and the attempt is used.
    ASSERT_TRUE(store->submit("ann", old_used.id, at(wall + 2000, 0), {run(1, 5, "used")})
                    .entries.at(0)
                    .timed);
    // This attempt is two days old by the wall clock at now and survives the sweep. The one five
    // days old does not.
    const Attempt young = store->new_attempt(1, at(wall + 3 * DAY_MS, 100, "B"));
    // Made on this boot a day ago by the steady clock: the wall clock has been set forward.
    const Attempt stepped = store->new_attempt(1, at(wall, 10 * DAY_MS));
    // now is on boot A, so the stepped attempt is judged by steady time: 11 - 10 = 1 day. It is
    // kept even though the wall clock says five.
    const Clock now = at(wall + 5 * DAY_MS, 11 * DAY_MS);
    EXPECT_EQ(store->sweep(now), 1);
    // The count is of attempts removed, so a second sweep over the same state removes nothing.
    EXPECT_EQ(store->sweep(now), 0);
    EXPECT_EQ(store->submit("bob", old_unused.id, now, {run(1, 6, "a")}).result,
              Submitted::NO_ATTEMPT);
    // The used attempt survives the sweep. Resending the same digest under the same name returns
    // its existing entry.
    EXPECT_EQ(store->submit("ann", old_used.id, now, {run(1, 5, "used")}).result,
              Submitted::ENTERED);
    // Each kept attempt gets its own digest, "b" plus the attempt's id, so no submission collides
    // with another.
    for (const Attempt& kept : {young, stepped})
        EXPECT_NE(store->submit("bob", kept.id, now, {run(1, 6, "b" + kept.id)}).result,
                  Submitted::NO_ATTEMPT);
}

TEST_F(StoreTest, ARunIsEnteredOnceUnderTheNameThatSentItFirst)
{
    auto store = open();
    const Clock now = at(2000, 2000);
    const Attempt ann_attempt = store->new_attempt(3, at(0, 0));
    // The attempt is at 0 and now is 2000 on both clocks of boot A. That is 2000 ms against a 1000
    // ms flight, so the run is timed.
    const RunEntry owned = store->submit("ann", ann_attempt.id, now, {run(3, 50, "d1")}).entries.at(0);
    ASSERT_TRUE(owned.timed);
    // Sent by another name, with or without an attempt: the owner's entry.
    const Attempt bob_attempt = store->new_attempt(3, at(0, 0));
    // Three ways bob sends ann's digest: with no attempt, with his own attempt, and with ann's
    // already used one. Each way returns ann's entry unchanged.
    for (const std::optional<std::string>& attempt :
         {std::optional<std::string>(), std::optional<std::string>(bob_attempt.id),
          std::optional<std::string>(ann_attempt.id)}) {
        const Submission stolen = store->submit("bob", attempt, now, {run(3, 50, "d1")});
        ASSERT_EQ(stolen.result, Submitted::ENTERED);
        EXPECT_EQ(stolen.entries.at(0).id, owned.id);
        EXPECT_EQ(stolen.entries.at(0).name, "ann");
    }
    // An empty category asks for the board across all categories. The limit caps how many entries
    // come back.
    EXPECT_EQ(names(store->board(3, "", 10)), (Board{{"ann", 50}}));
    // bob's attempt was not spent on ann's run.
    const Submission own = store->submit("bob", bob_attempt.id, now, {run(3, 40, "d2")});
    ASSERT_EQ(own.result, Submitted::ENTERED);
    // Resending someone else's run did not consume bob's attempt, so it still times his own run.
    EXPECT_TRUE(own.entries.at(0).timed);
    EXPECT_EQ(own.entries.at(0).name, "bob");
    // A submission of several runs, one of them another's, enters the others.
    const Submission mixed = store->submit("carl", std::nullopt, now,
                                           {run(3, 30, "d3"), run(3, 50, "d1")});
    ASSERT_EQ(mixed.entries.size(), 2u);
    EXPECT_EQ(mixed.entries[0].name, "carl");
    EXPECT_EQ(mixed.entries[1].id, owned.id);
}

TEST_F(StoreTest, BoardsBelongToTheTunnel)
{
    auto store = open();
    const Clock now = at(1'000, 1'000);
    const std::pair<std::uint64_t, std::string> runs[] = {
        {5, "a"}, {4294967301, "b"}, {0, "c"}, {4294967296, "d"}};
    std::uint32_t score = 10;
    for (const auto& [seed, name] : runs) {
        const Submission done = store->submit(name, std::nullopt, now, {run(seed, score++, name)});
        EXPECT_EQ(done.entries.at(0).seed, tunnel_seed(seed));
    }
    // Every run here has the default category "standard", so that board equals the all-category
    // board of the same tunnel.
    EXPECT_EQ(names(store->board(4294967301, "", 10)), names(store->board(5, "standard", 10)));
    EXPECT_EQ(names(store->board(5, "", 10)), (Board{{"b", 11}, {"a", 10}}));
    EXPECT_EQ(names(store->board(0, "", 10)), (Board{{"d", 13}, {"c", 12}}));
    // An attempt for one seed of the tunnel times a run of another.
    const Attempt attempt = store->new_attempt(4294967301, at(0, 0));
    EXPECT_TRUE(store->submit("a", attempt.id, now, {run(5, 1, "e")}).entries.at(0).timed);
}

TEST_F(StoreTest, TheBoardOfEveryCategoryKeepsEachNamesBest)
{
    auto store = open();
    const Clock now = at(1'000, 1'000);
    // Each name's best across categories: ann 50 (assisted), bob 50 (standard), dan 50 (agent) and
    // carl 20. The run order also decides ties.
    const std::tuple<std::string, std::uint32_t, std::string> runs[] = {
        {"ann", 30, "standard"}, {"ann", 50, "assisted"}, {"bob", 50, "standard"},
        {"ann", 40, "agent"},    {"carl", 20, "agent"},   {"bob", 10, "assisted"},
        {"dan", 50, "agent"}};
    int n = 0;
    // The digests "all0" to "all6" keep every run distinct.
    for (const auto& [name, score, category] : runs)
        store->submit(name, std::nullopt, now, {run(9, score, "all" + std::to_string(n++), category)});
    // Ties by the earlier run.
    EXPECT_EQ(names(store->board(9, "", 10)),
              (Board{{"ann", 50}, {"bob", 50}, {"dan", 50}, {"carl", 20}}));
    const std::vector<RunEntry> top = store->board(9, "", 2);
    ASSERT_EQ(top.size(), 2u);
    // An entry keeps the category of the run that gave the name its best, and its rank is its
    // place on the board.
    EXPECT_EQ(top[0].category, "assisted");
    EXPECT_EQ(top[1].rank, 2);
    EXPECT_EQ(names(store->board(9, "agent", 10)),
              (Board{{"dan", 50}, {"ann", 40}, {"carl", 20}}));
}

// The tables as the first server made them, with runs it entered: seed 4294967301 and 5
// are one tunnel, and one run was entered under two names.
constexpr char FIRST_STORE[] = R"(
CREATE TABLE secret (id INTEGER PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE attempts (id TEXT PRIMARY KEY, seed BIGINT NOT NULL, started_ms BIGINT NOT NULL,
  run_id BIGINT);
CREATE INDEX attempts_started ON attempts (started_ms);
CREATE TABLE runs (id INTEGER PRIMARY KEY, name TEXT NOT NULL, seed BIGINT NOT NULL,
  score BIGINT NOT NULL, category TEXT NOT NULL, timed INTEGER NOT NULL,
  when_ms BIGINT NOT NULL, digest TEXT NOT NULL, recording TEXT NOT NULL, UNIQUE (name, digest));
CREATE TABLE bests (seed BIGINT NOT NULL, category TEXT NOT NULL, name TEXT NOT NULL,
  score BIGINT NOT NULL, run_id BIGINT NOT NULL, PRIMARY KEY (seed, category, name));
CREATE INDEX bests_board ON bests (seed, category, score DESC, run_id);
INSERT INTO secret VALUES (1, 'old secret');
INSERT INTO attempts VALUES ('old', 5, 1000, NULL);
INSERT INTO runs VALUES (1, 'ann', 5, 30, 'standard', 0, 1, 'x', 'r1');
INSERT INTO runs VALUES (2, 'ann', 4294967301, 40, 'standard', 0, 2, 'y', 'r2');
INSERT INTO runs VALUES (3, 'bob', 4294967301, 20, 'standard', 0, 3, 'z', 'r3');
INSERT INTO runs VALUES (4, 'bob', 5, 30, 'standard', 0, 4, 'x', 'r1');
INSERT INTO runs VALUES (5, 'bob', 0, 35, 'assisted', 0, 5, 'w', 'r5');
INSERT INTO bests VALUES (5, 'standard', 'ann', 30, 1);
INSERT INTO bests VALUES (4294967301, 'standard', 'ann', 40, 2);
INSERT INTO bests VALUES (4294967301, 'standard', 'bob', 20, 3);
INSERT INTO bests VALUES (5, 'standard', 'bob', 30, 4);
INSERT INTO bests VALUES (0, 'assisted', 'bob', 35, 5);
)";

TEST_F(StoreTest, AStoreOfTheFirstServerIsTakenOverAsItWas)
{
    sql(FIRST_STORE);
    // The store is opened twice. The second start must read the taken-over store the same as the
    // first, with nothing converted twice.
    for (int start = 0; start < 2; ++start) {
        auto store = open();
        EXPECT_EQ(store->secret(), "old secret");
        // On its tunnel's board, each name's higher best.
        EXPECT_EQ(names(store->board(5, "standard", 10)),
                  (Board{{"ann", 40}, {"bob", 30}}));
        EXPECT_EQ(names(store->board(4294967301, "", 10)), names(store->board(5, "", 10)));
        // bob's run on seed 0 belongs to tunnel 1, so it shows on the board asked for with seed 1.
        EXPECT_EQ(names(store->board(1, "", 10)), (Board{{"bob", 35}}));
        EXPECT_EQ(store->run(2)->seed, 5u);
        EXPECT_EQ(store->recording(2), "r2");
        // Wall 3000 is 2000 ms after the old attempt's started_ms of 1000.
        const Clock now = at(1000 + 2000, 0);
        // The run entered twice before: each name keeps its own, a third name gets the first.
        EXPECT_EQ(store->submit("bob", std::nullopt, now, {run(5, 30, "x")}).entries.at(0).id, 4);
        EXPECT_EQ(store->submit("carl", std::nullopt, now, {run(5, 30, "x")}).entries.at(0).id, 1);
        EXPECT_EQ(value("PRAGMA application_id"), std::to_string(SQLITE_APPLICATION_ID));
    }
    // The attempt made before is timed by the wall clock.
    auto store = open();
    // The old attempt carries no boot, so it is timed by the wall clock: 3000 - 1000 = 2000 ms
    // against a 1000 ms flight.
    EXPECT_TRUE(store->submit("dan", "old", at(3000, 0), {run(5, 9, "new")}).entries.at(0).timed);
}

TEST_F(StoreTest, AStoreOfThePreviousServerGainsModerationAndKeepsItsBoards)
{
    const Clock now = at(1000, 0);
    {
        // Runs 1 (a1, 40, standard), 2 (a2, 30, assisted) and 3 (b1, 35) are entered by the
        // current server. The block then ends the Store before its tables are dropped.
        auto store = open();
        store->submit("ann", std::nullopt, now, {run(5, 40, "a1"), run(5, 30, "a2", "assisted")});
        store->submit("bob", std::nullopt, now, {run(5, 35, "b1")});
    }
    // The previous server's store: the same tables but what came with moderation, claimed
    // names and days' boards, marked 2.
    sql("DROP TABLE hidden; DROP TABLE bans; DROP TABLE audit; DROP TABLE day_bests;"
        " DROP TABLE day_bests_all; ALTER TABLE names DROP COLUMN claim;"
        " ALTER TABLE runs DROP COLUMN day; DROP TABLE log_state; DROP TABLE log_leaves;"
        " DROP TABLE log_nodes; DROP TABLE days; ALTER TABLE runs DROP COLUMN log_index;"
        " UPDATE skarvolt_store SET version = 2");
    auto store = open();
    // Opening converts the store from version 2 to version 4.
    EXPECT_EQ(value("SELECT version FROM skarvolt_store"), "4");
    EXPECT_EQ(names(store->board(5, "", 10)), (Board{{"ann", 40}, {"bob", 35}}));

    // A hidden best gives way to the name's next, in any category, on every board.
    EXPECT_EQ(store->hide(1, "forged", 2000), Moderated::DONE);
    // Only changes that take effect return DONE. A repeat returns UNCHANGED and an unknown run
    // returns NO_SUCH_RUN, and neither reaches the audit.
    EXPECT_EQ(store->hide(1, "again", 2001), Moderated::UNCHANGED);
    EXPECT_EQ(store->hide(99, "none", 2002), Moderated::NO_SUCH_RUN);
    // With run 1 hidden, ann's best becomes her assisted 30. The standard board has nothing left
    // of hers.
    EXPECT_EQ(names(store->board(5, "", 10)), (Board{{"bob", 35}, {"ann", 30}}));
    EXPECT_EQ(names(store->board(5, "standard", 10)), (Board{{"bob", 35}}));
    EXPECT_EQ(store->withdrawn(1), "forged");
    EXPECT_EQ(store->withdrawn(2), std::nullopt);
    // The same run sent again stays hidden.
    EXPECT_EQ(store->submit("cy", std::nullopt, now, {run(5, 40, "a1")}).entries.at(0).id, 1);
    EXPECT_EQ(names(store->board(5, "", 10)), (Board{{"bob", 35}, {"ann", 30}}));

    EXPECT_EQ(store->ban("bob", "rude", 3000), Moderated::DONE);
    EXPECT_EQ(store->submit("bob", std::nullopt, now, {run(5, 50, "b2")}).result,
              Submitted::BANNED);
    // A ban removes every entry under the name from the boards and refuses the name's submissions.
    EXPECT_EQ(names(store->board(5, "", 10)), (Board{{"ann", 30}}));
    EXPECT_EQ(store->unhide(1, "", 4000), Moderated::DONE);
    EXPECT_EQ(store->unban("bob", "", 5000), Moderated::DONE);
    EXPECT_EQ(names(store->board(5, "", 10)), (Board{{"ann", 40}, {"bob", 35}}));
    // Four actions were DONE: hide, ban, unhide and unban. They are kept in that order, so index 1
    // is the ban.
    EXPECT_EQ(store->audit().size(), 4u);
    EXPECT_EQ(store->audit().at(1).action, "ban");
}

// A store of the server before the public log: its runs become the log's first leaves in
// the order of their numbers, then what is hidden and banned; today keeps the tunnel its
// players may have flown already, and the days from tomorrow on are committed.
TEST_F(StoreTest, AStoreBeforeTheLogStartsItWithItsRunsAndKeepsToday)
{
    // The real wall clock is used because today's tunnel and the committed days are reckoned from
    // now_ms.
    const std::int64_t now_ms = server_clock().wall_ms;
    {
        auto store = open();
        // These runs become ids 1 and 2 for ann and id 3 for bob, then run 2 is hidden and bob is
        // banned.
        store->submit("ann", std::nullopt, at(now_ms, 0), {run(5, 40, "a1"), run(6, 30, "a2")});
        store->submit("bob", std::nullopt, at(now_ms, 0), {run(5, 35, "b1")});
        store->hide(2, "forged", now_ms);
        store->ban("bob", "rude", now_ms);
    }
    sql("DROP TABLE log_state; DROP TABLE log_leaves; DROP TABLE log_nodes; DROP TABLE days;"
        " ALTER TABLE runs DROP COLUMN log_index; UPDATE skarvolt_store SET version = 3");
    auto store = open();
    EXPECT_EQ(value("SELECT version FROM skarvolt_store"), "4");
    const LogHead head = store->log_head();
    // Five leaves: three runs, then the hide and then the ban.
    ASSERT_EQ(head.size, 5u);
    // Indices 0 through 4 are requested, and five leaves come back.
    const std::vector<std::string> leaves = store->log_leaves(0, 4, 1 << 20);
    ASSERT_EQ(leaves.size(), 5u);
    for (int id = 1; id <= 3; ++id) {
        EXPECT_TRUE(leaves[id - 1].starts_with("skarvolt run 1\nid " + std::to_string(id) + "\n"))
            << leaves[id - 1];
        // Each run's id fixes its leaf: id 1 is leaf 0 and so on.
        EXPECT_EQ(store->run(id)->log_index, id - 1);
    }
    EXPECT_NE(leaves[0].find("\nscore 40\n"), std::string::npos);
    // The leaf text ends with a blank line and then the run's recording as run() made it.
    EXPECT_TRUE(leaves[0].ends_with("\n\n# run a1\n"));
    EXPECT_TRUE(leaves[3].starts_with("skarvolt hide 1\nrun 2\nreason forged\n"));
    EXPECT_TRUE(leaves[4].starts_with("skarvolt ban 1\nname bob\nfiled bob\nreason rude\n"));

    const std::string today = utc_day(now_ms);
    const std::string tomorrow = utc_day(now_ms + DAY_MS);
    store->commit_days(now_ms);
    // Today is not committed, since its tunnel comes from the secret as before. Days from tomorrow
    // on are committed with a reveal from which their seed follows.
    EXPECT_FALSE(store->day(today).committed);
    EXPECT_EQ(store->day(today).seed, daily_seed(store->secret(), today));
    const DayTunnel next = store->day(tomorrow);
    ASSERT_TRUE(next.committed);
    EXPECT_EQ(next.seed, seed_of_reveal(*tlog::unhex(next.reveal)));
    // Each committed day adds one leaf to the log.
    EXPECT_EQ(store->log_head().size, 5u + DAYS_AHEAD);
    // Once committed, a day stays as it is.
    store->commit_days(now_ms + DAY_MS);
    // A day later only the newly reached day is committed. Tomorrow's reveal stays as it was and
    // the log grows by exactly one leaf.
    EXPECT_EQ(store->day(tomorrow).reveal, next.reveal);
    EXPECT_EQ(store->log_head().size, 6u + DAYS_AHEAD);
}

// Names entered before names were claimed are free until someone sends under them with
// no key; runs of a day's tunnel sent before days had boards are on their day's board.
TEST_F(StoreTest, AnOlderStoresNamesAreUnclaimedAndItsDailyRunsOnTheirDays)
{
    sql(FIRST_STORE);
    // Each day's seed comes from the store's secret and the date.
    const std::uint64_t first_day = daily_seed("old secret", "1970-01-01");
    const std::uint64_t second_day = daily_seed("old secret", "1970-01-02");
    // One run of each day's tunnel sent on its day, one of the first day's sent the next.
    sql("INSERT INTO runs VALUES (6, 'eve', " + std::to_string(first_day)
        + ", 50, 'standard', 0, 3600000, 'd1', 'r6');"
          "INSERT INTO runs VALUES (7, 'fay', " + std::to_string(second_day)
        + ", 60, 'assisted', 0, 90000000, 'd2', 'r7');"
          "INSERT INTO runs VALUES (8, 'gus', " + std::to_string(first_day)
        + ", 70, 'standard', 0, 90000000, 'd3', 'r8');");
    auto store = open();
    EXPECT_EQ(names(store->day_board("1970-01-01", "", 10)), (Board{{"eve", 50}}));
    EXPECT_EQ(names(store->day_board("1970-01-02", "", 10)), (Board{{"fay", 60}}));
    // fay's run is assisted, so the second day's standard board is empty.
    EXPECT_EQ(names(store->day_board("1970-01-02", "standard", 10)), Board{});
    EXPECT_EQ(store->own_entry(0, "1970-01-02", "", "fay").value().rank, 1);

    const Clock now = at(100000000, 0);
    EXPECT_TRUE(store->may_send("ann", ""));
    // An empty key on an unclaimed name claims it, and the reply carries the new key.
    const Submission claimed = store->submit("ann", std::nullopt, now, {run(9, 1, "a1")}, "");
    ASSERT_EQ(claimed.result, Submitted::ENTERED);
    EXPECT_TRUE(is_key(claimed.key));
    EXPECT_FALSE(store->may_send("ann", ""));
    EXPECT_EQ(store->submit("ann", std::nullopt, now, {run(9, 2, "a2")}, "").result,
              Submitted::NAME_TAKEN);
    // With the claimed key the run is entered and no new key comes back.
    EXPECT_EQ(store->submit("ann", std::nullopt, now, {run(9, 2, "a2")}, claimed.key).key, "");
    // Scores 1 and 2 under ann on seed 9 leave her best, 2.
    EXPECT_EQ(names(store->board(9, "", 10)), (Board{{"ann", 2}}));
}

TEST_F(StoreTest, OnlyAFileOfItsOwnIsTheStore)
{
    // Made: marked, and readable by its owner only, with SQLite's files beside it.
    {
        // With umask 022 a new file would otherwise get 0644, so a store file at 0600 shows the
        // store sets its own mode. The old mask is put back at once.
        const mode_t mask = umask(022);
        auto store = open();
        umask(mask);
        // A write makes SQLite create the -wal and -shm files that are checked beside the store.
        store->new_attempt(1, at(0, 0));
        for (const char* file : {"", "-wal", "-shm"}) {
            struct stat st {};
            ASSERT_EQ(stat((path + file).c_str(), &st), 0) << file;
            EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
        }
    }
    EXPECT_EQ(value("PRAGMA application_id"), std::to_string(SQLITE_APPLICATION_ID));
    struct stat st {};
    // One made open to all by an older server is closed, with SQLite's files beside it.
    for (const char* file : {"", "-wal", "-shm"}) {
        // Opening in append mode creates a missing file without truncating an existing one, so all
        // three files exist and are loosened to 0644.
        std::ofstream((path + file).c_str(), std::ios::app).flush();
        chmod((path + file).c_str(), 0644);
    }
    open();
    for (const char* file : {"", "-wal", "-shm"}) {
        // A file that reopening leaves absent is skipped. Any that remain must be back to 0600.
        if (stat((path + file).c_str(), &st) == 0) {
            EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
        }
    }

    // A link at the store's path, or at its log's, is not written through.
    const std::string target = dir + "/elsewhere";
    std::ofstream(target) << "mine";
    // First the store's own path is a link, with the real file moved aside. Then the -wal path is
    // a link, with the real file back in place.
    for (const char* file : {"", "-wal"}) {
        // The old -wal and -shm files are removed so the only link present is the one made below.
        fs::remove(path + "-wal");
        fs::remove(path + "-shm");
        const std::string moved = dir + "/moved";
        fs::rename(path, moved);
        if (*file != '\0')
            fs::rename(moved, path);
        ASSERT_EQ(symlink(target.c_str(), (path + file).c_str()), 0);
        try {
            open();
            ADD_FAILURE() << "opened through a link at " << file;
        } catch (const StoreError& refused) {
            EXPECT_NE(std::string(refused.what()).find("symbolic link"), std::string::npos)
                << refused.what();
        }
        // The target's content is unchanged, so nothing was written through the link.
        EXPECT_EQ(bytes(target), "mine");
        fs::remove(path + file);
        // In the first case the real file was left aside, and it is moved back for the next case.
        if (*file == '\0')
            fs::rename(moved, path);
    }
}

TEST_F(StoreTest, ADatabaseOfAnotherProgramIsLeftAsItIs)
{
    // The three files are refused for different things: a runs table of other columns, tables of
    // its own, and another application_id.
    const char* others[] = {"CREATE TABLE runs (id INTEGER PRIMARY KEY, note TEXT);",
                            "CREATE TABLE notes (text TEXT);",
                            "PRAGMA application_id = 7;"};
    for (const char* other : others) {
        // Each file starts from nothing, so only that statement's database is offered.
        fs::remove(path);
        sql(other);
        const std::string before = bytes(path);
        try {
            open();
            ADD_FAILURE() << "took " << other;
        } catch (const StoreError& refused) {
            EXPECT_EQ(std::string(refused.what()),
                      path + " is not a skarvolt-server store; left as it is");
        }
        // Refusal writes nothing: the file is byte for byte as it was before opening.
        EXPECT_EQ(bytes(path), before) << other;
    }
}

TEST_F(StoreTest, AFolderOpenToOthersIsSaidOnce)
{
    const std::string data = dir + "/data";
    for (const mode_t mode : {0700, 0755, 0770}) {
        fs::remove_all(data);
        // mkdir's mode is cut by the umask, so chmod sets the exact mode tested.
        mkdir(data.c_str(), mode);
        chmod(data.c_str(), mode);
        testing::internal::CaptureStderr();
        std::unique_ptr<SqlDatabase> opened = open_sqlite_folder(data);
        const std::string said = testing::internal::GetCapturedStderr();
        // Mode 0700 draws no warning. Modes open to group or others draw exactly one line, naming
        // the mode in octal.
        if (mode == 0700)
            EXPECT_EQ(said, "");
        else
            EXPECT_EQ(said, "skarvolt-server: warning: other users may read or write in " + data
                                + " (mode " + (mode == 0755 ? "755" : "770")
                                + "): chmod go-rwx it\n");
    }
}

} // namespace
