#include "server/store.h"

#include "server/tlog.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>

#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

// Seeds are whole numbers of 64 bits; both databases keep signed ones, so a seed is kept
// as the signed number with the same bits.
std::int64_t seed_key(std::uint64_t seed)
{
    return static_cast<std::int64_t>(seed);
}

std::int64_t number(const std::optional<std::string>& text)
{
    return text ? std::stoll(*text) : 0;
}

// What the tables are: 1 the first store (no skarvolt_store table), 2 each name's best over
// every category, each run once across names, runs under their tunnel's seed, attempts
// timed by the steady clock; 3 moderation (hidden runs, banned names, the record of both),
// names claimed by a key, and the boards of the days; 4 the public log, and days committed
// ahead.
constexpr std::int64_t STORE_VERSION = 4;
// The tables of the first store: a database with just these is one, made before stores
// were marked.
const std::set<std::string> FIRST_TABLES = {"secret", "attempts", "runs", "bests"};
// The attempts one sweep forgets in one transaction.
constexpr std::int64_t SWEEP_BATCH = 1000;

// A seed column as its tunnel's seed, in SQL (tunnel_seed).
#define TUNNEL_OF_SEED "CASE WHEN (seed & 4294967295) = 0 THEN 1 ELSE seed & 4294967295 END"

constexpr char RUN_COLUMNS[] =
    "r.id, r.seed, r.name, r.score, r.category, r.timed, r.when_ms, r.day, r.log_index";

RunEntry entry_of(const SqlRow& row)
{
    RunEntry entry;
    entry.id = number(row[0]);
    entry.seed = static_cast<std::uint64_t>(number(row[1]));
    entry.name = row[2].value_or("");
    entry.score = static_cast<std::uint32_t>(number(row[3]));
    entry.category = row[4].value_or("");
    entry.timed = number(row[5]) != 0;
    entry.when_ms = number(row[6]);
    entry.day = row.size() > 7 ? row[7].value_or("") : "";
    entry.log_index = row.size() > 8 && row[8] ? number(row[8]) : -1;
    return entry;
}

// Where a run stands on the board of its seed and category: after every other name whose
// best is higher, or as high and earlier.
std::int64_t rank_of(SqlConnection& db, const RunEntry& entry)
{
    const SqlRows rows = db.query(
        "SELECT COUNT(*) FROM bests WHERE seed = $1 AND category = $2 AND name <> $3"
        " AND (score > $4 OR (score = $4 AND run_id < $5))",
        {seed_key(entry.seed), entry.category, entry.name, std::int64_t{entry.score}, entry.id});
    return number(rows.at(0).at(0)) + 1;
}

// The names on a board (a table of bests and the columns that pick the board).
std::int64_t names_on(SqlConnection& db, const std::string& table, const std::string& board,
                      const std::vector<SqlParam>& key)
{
    return number(
        db.query(("SELECT COUNT(*) FROM " + table + " WHERE " + board).c_str(), key).at(0).at(0));
}

// Where a name's run stands on a board of every name's best: after every other name whose
// best is higher, or as high and earlier; and, unless told not to, how many names it holds.
Place place_on(SqlConnection& db, const std::string& table, const std::string& board,
               const std::vector<SqlParam>& key, const RunEntry& entry, bool counted = true)
{
    // The board's own parameters are $1..$k; the run's follow.
    std::vector<SqlParam> params = key;
    params.push_back(entry.name);
    params.push_back(std::int64_t{entry.score});
    params.push_back(entry.id);
    const std::string name = "$" + std::to_string(key.size() + 1);
    const std::string score = "$" + std::to_string(key.size() + 2);
    const std::string id = "$" + std::to_string(key.size() + 3);
    Place place;
    place.rank = number(db.query(("SELECT COUNT(*) FROM " + table + " WHERE " + board
                                  + " AND name <> " + name + " AND (score > " + score
                                  + " OR (score = " + score + " AND run_id < " + id + "))")
                                     .c_str(),
                                 params)
                            .at(0)
                            .at(0))
                 + 1;
    if (counted)
        place.of = names_on(db, table, board, key);
    return place;
}

std::optional<RunEntry> find_run(SqlConnection& db, std::int64_t id)
{
    const SqlRows rows = db.query(
        (std::string("SELECT ") + RUN_COLUMNS + " FROM runs r WHERE r.id = $1").c_str(), {id});
    if (rows.empty())
        return std::nullopt;
    RunEntry entry = entry_of(rows[0]);
    entry.rank = rank_of(db, entry);
    return entry;
}

std::optional<std::int64_t> run_id(SqlConnection& db, const std::string& name,
                                   const std::string& digest)
{
    const SqlRows rows =
        db.query("SELECT id FROM runs WHERE name = $1 AND digest = $2", {name, digest});
    if (rows.empty())
        return std::nullopt;
    return number(rows[0][0]);
}

// The run entered before with this digest: the first sender's, or the name's own where a
// store from before a run was entered once across names holds it under this name too.
std::optional<std::int64_t> earlier_run(SqlConnection& db, const std::string& name,
                                        const std::string& digest)
{
    const SqlRows rows = db.query(
        "SELECT d.run_id, r.name FROM digests d JOIN runs r ON r.id = d.run_id"
        " WHERE d.digest = $1",
        {digest});
    if (rows.empty())
        return std::nullopt;
    if (rows[0][1] != name)
        if (const std::optional<std::int64_t> own = run_id(db, name, digest))
            return own;
    return number(rows[0][0]);
}

struct Entered {
    std::int64_t id;
    bool fresh; // entered now, not found entered before
};

// Makes a run its name's best on the boards of its day where it beats the one there.
void enter_day_best(SqlConnection& db, const std::string& day, const std::string& name,
                    const std::string& category, std::int64_t score, std::int64_t id)
{
    db.query("INSERT INTO day_bests (day, category, name, score, run_id)"
             " VALUES ($1, $2, $3, $4, $5) ON CONFLICT (day, category, name) DO UPDATE"
             " SET score = excluded.score, run_id = excluded.run_id"
             " WHERE excluded.score > day_bests.score"
             " OR (excluded.score = day_bests.score AND excluded.run_id < day_bests.run_id)",
             {day, category, name, score, id});
    db.query("INSERT INTO day_bests_all (day, name, score, run_id)"
             " VALUES ($1, $2, $3, $4) ON CONFLICT (day, name) DO UPDATE"
             " SET score = excluded.score, run_id = excluded.run_id"
             " WHERE excluded.score > day_bests_all.score"
             " OR (excluded.score = day_bests_all.score AND excluded.run_id < day_bests_all.run_id)",
             {day, name, score, id});
}

// Enters a run unless the same run is there (under any name), and makes it its name's
// best on its boards when it beats the one there.
Entered enter(SqlConnection& db, const std::string& name, const NewRun& run, bool timed,
              std::int64_t now_ms, const std::optional<std::string>& day)
{
    if (const std::optional<std::int64_t> earlier = earlier_run(db, name, run.digest))
        return {*earlier, false};
    const std::int64_t seed = seed_key(tunnel_seed(run.seed));
    const SqlRows inserted = db.query(
        "INSERT INTO runs (name, seed, score, category, timed, when_ms, digest, recording, day)"
        " VALUES ($1, $2, $3, $4, $5, $6, $7, $8, NULLIF($9, '')) ON CONFLICT (name, digest)"
        " DO NOTHING RETURNING id",
        {name, seed, std::int64_t{run.score}, run.category, std::int64_t{timed ? 1 : 0}, now_ms,
         run.digest, run.recording, day.value_or("")});
    // Another server entered it meanwhile (PostgreSQL): that one stands.
    if (inserted.empty())
        return {earlier_run(db, name, run.digest).value(), false};
    const std::int64_t id = number(inserted[0][0]);
    if (db.query("INSERT INTO digests (digest, run_id) VALUES ($1, $2)"
                 " ON CONFLICT (digest) DO NOTHING RETURNING run_id",
                 {run.digest, id})
            .empty()) {
        db.query("DELETE FROM runs WHERE id = $1", {id});
        return {earlier_run(db, name, run.digest).value(), false};
    }
    db.query("INSERT INTO bests (seed, category, name, score, run_id) VALUES ($1, $2, $3, $4, $5)"
             " ON CONFLICT (seed, category, name) DO UPDATE"
             " SET score = excluded.score, run_id = excluded.run_id"
             " WHERE excluded.score > bests.score",
             {seed, run.category, name, std::int64_t{run.score}, id});
    db.query("INSERT INTO bests_all (seed, name, score, run_id) VALUES ($1, $2, $3, $4)"
             " ON CONFLICT (seed, name) DO UPDATE"
             " SET score = excluded.score, run_id = excluded.run_id"
             " WHERE excluded.score > bests_all.score",
             {seed, name, std::int64_t{run.score}, id});
    if (day)
        enter_day_best(db, *day, name, run.category, run.score, id);
    return {id, true};
}

// The milliseconds since an attempt (its row: seed, started_ms, run_id, steady_ms, boot):
// by the steady clock when it was made on this machine since its last boot, else by the
// wall clock.
std::int64_t elapsed_ms(const SqlRow& attempt, const Clock& now)
{
    if (attempt[3] && attempt[4] && *attempt[4] == now.boot)
        return now.steady_ms - number(attempt[3]);
    return now.wall_ms - number(attempt[1]);
}

// The tables of the first store, as it made them.
void make_first_tables(SqlConnection& db, const SqlDatabase& database)
{
    const std::string runs = std::string("CREATE TABLE IF NOT EXISTS runs (id ")
                             + database.serial_key()
                             + ", name TEXT NOT NULL, seed BIGINT NOT NULL,"
                               " score BIGINT NOT NULL, category TEXT NOT NULL,"
                               " timed INTEGER NOT NULL, when_ms BIGINT NOT NULL,"
                               " digest TEXT NOT NULL, recording TEXT NOT NULL,"
                               " UNIQUE (name, digest))";
    db.query("CREATE TABLE IF NOT EXISTS secret (id INTEGER PRIMARY KEY, value TEXT NOT NULL)");
    db.query("CREATE TABLE IF NOT EXISTS attempts (id TEXT PRIMARY KEY, seed BIGINT NOT NULL,"
             " started_ms BIGINT NOT NULL, run_id BIGINT)");
    db.query("CREATE INDEX IF NOT EXISTS attempts_started ON attempts (started_ms)");
    db.query(runs.c_str());
    // Each name's best run on each board: the boards and the ranks read only these.
    db.query("CREATE TABLE IF NOT EXISTS bests (seed BIGINT NOT NULL, category TEXT NOT NULL,"
             " name TEXT NOT NULL, score BIGINT NOT NULL, run_id BIGINT NOT NULL,"
             " PRIMARY KEY (seed, category, name))");
    db.query("CREATE INDEX IF NOT EXISTS bests_board ON bests (seed, category, score DESC, run_id)");
    db.query("INSERT INTO secret (id, value) VALUES (1, $1) ON CONFLICT (id) DO NOTHING",
             {random_hex(32)});
}

// From the first store to the second. Old runs are kept as they were entered, but moved
// under their tunnel's seed; where a name had a best on two seeds of one tunnel, the
// higher (or the earlier of equals) stays.
void make_second_tables(SqlConnection& db, const Store::NameKey& name_key)
{
    db.query("ALTER TABLE attempts ADD COLUMN steady_ms BIGINT");
    db.query("ALTER TABLE attempts ADD COLUMN boot TEXT");
    db.query("UPDATE runs SET seed = " TUNNEL_OF_SEED " WHERE seed <> " TUNNEL_OF_SEED);
    db.query("INSERT INTO bests (seed, category, name, score, run_id)"
             " SELECT tunnel, category, name, score, run_id FROM (SELECT " TUNNEL_OF_SEED
             " AS tunnel, category, name, score, run_id, ROW_NUMBER() OVER (PARTITION BY "
             TUNNEL_OF_SEED ", category, name ORDER BY score DESC, run_id) AS place"
             " FROM bests WHERE seed <> " TUNNEL_OF_SEED ") moved WHERE place = 1"
             " ON CONFLICT (seed, category, name) DO UPDATE"
             " SET score = excluded.score, run_id = excluded.run_id"
             " WHERE excluded.score > bests.score"
             " OR (excluded.score = bests.score AND excluded.run_id < bests.run_id)");
    db.query("DELETE FROM bests WHERE seed <> " TUNNEL_OF_SEED);
    // Each name's best over every category: the board of every category reads the first
    // rows of its index, as a category's board reads bests.
    db.query("CREATE TABLE bests_all (seed BIGINT NOT NULL, name TEXT NOT NULL,"
             " score BIGINT NOT NULL, run_id BIGINT NOT NULL, PRIMARY KEY (seed, name))");
    db.query("CREATE INDEX bests_all_board ON bests_all (seed, score DESC, run_id)");
    db.query("INSERT INTO bests_all (seed, name, score, run_id)"
             " SELECT seed, name, score, run_id FROM (SELECT seed, name, score, run_id,"
             " ROW_NUMBER() OVER (PARTITION BY seed, name ORDER BY score DESC, run_id) AS place"
             " FROM bests) b WHERE place = 1");
    // Each run once, whoever sends it: the first run entered with a digest holds it.
    db.query("CREATE TABLE digests (digest TEXT PRIMARY KEY, run_id BIGINT NOT NULL)");
    db.query("INSERT INTO digests (digest, run_id) SELECT digest, MIN(id) FROM runs"
             " GROUP BY digest");
    // Each name's key (what names that look alike share) and the name as it was first
    // sent, which every later one that looks alike is filed as. Older names that look
    // alike stay apart; the first of them holds the key.
    db.query("CREATE TABLE names (key TEXT PRIMARY KEY, shown TEXT NOT NULL)");
    for (const SqlRow& row : db.query("SELECT name FROM runs GROUP BY name ORDER BY MIN(id)")) {
        const std::string name = row.at(0).value_or("");
        db.query("INSERT INTO names (key, shown) VALUES ($1, $2) ON CONFLICT (key) DO NOTHING",
                 {name_key(name), name});
    }
}

// Moderation: the runs taken off the boards, the names that may send nothing (by key, so
// every name that looks like one is banned with it), and every action with its reason.
void make_moderation_tables(SqlConnection& db, const SqlDatabase& database)
{
    db.query("CREATE TABLE hidden (run_id BIGINT PRIMARY KEY, reason TEXT NOT NULL,"
             " when_ms BIGINT NOT NULL)");
    db.query("CREATE TABLE bans (key TEXT PRIMARY KEY, name TEXT NOT NULL, reason TEXT NOT NULL,"
             " when_ms BIGINT NOT NULL)");
    db.query((std::string("CREATE TABLE audit (id ") + database.serial_key()
              + ", when_ms BIGINT NOT NULL, action TEXT NOT NULL, target TEXT NOT NULL,"
                " reason TEXT NOT NULL)")
                 .c_str());
}

void record(SqlConnection& db, std::int64_t now_ms, const char* action, const std::string& target,
            const std::string& reason)
{
    db.query("INSERT INTO audit (when_ms, action, target, reason) VALUES ($1, $2, $3, $4)",
             {now_ms, action, target, reason});
}

// Why the name's runs are off the boards, where its key is banned.
std::optional<std::string> ban_of(SqlConnection& db, const std::string& key)
{
    const SqlRows rows = db.query("SELECT reason FROM bans WHERE key = $1", {key});
    if (rows.empty())
        return std::nullopt;
    return rows[0].at(0).value_or("");
}

// The name's bests on every board found again from its runs that are not hidden (none
// while the name is banned): after a run of its was hidden or shown again, or the name
// banned or let back.
void rebuild_bests(SqlConnection& db, const std::string& name, bool banned)
{
    db.query("DELETE FROM bests WHERE name = $1", {name});
    db.query("DELETE FROM bests_all WHERE name = $1", {name});
    db.query("DELETE FROM day_bests WHERE name = $1", {name});
    db.query("DELETE FROM day_bests_all WHERE name = $1", {name});
    if (banned)
        return;
    // The days' boards, from the runs that stand on one, one by one as they were entered.
    for (const SqlRow& row : db.query("SELECT day, category, score, id FROM runs r"
                                      " WHERE name = $1 AND day IS NOT NULL AND NOT EXISTS"
                                      " (SELECT 1 FROM hidden h WHERE h.run_id = r.id)"
                                      " ORDER BY id",
                                      {name}))
        enter_day_best(db, row.at(0).value_or(""), name, row.at(1).value_or(""),
                       number(row.at(2)), number(row.at(3)));
    // Highest first, the earlier of equals, as runs entered one by one would leave them.
    db.query("INSERT INTO bests (seed, category, name, score, run_id)"
             " SELECT seed, category, name, score, id FROM (SELECT seed, category, name, score,"
             " id, ROW_NUMBER() OVER (PARTITION BY seed, category ORDER BY score DESC, id)"
             " AS place FROM runs r WHERE name = $1"
             " AND NOT EXISTS (SELECT 1 FROM hidden h WHERE h.run_id = r.id)) b"
             " WHERE place = 1",
             {name});
    db.query("INSERT INTO bests_all (seed, name, score, run_id)"
             " SELECT seed, name, score, run_id FROM (SELECT seed, name, score, run_id,"
             " ROW_NUMBER() OVER (PARTITION BY seed ORDER BY score DESC, run_id) AS place"
             " FROM bests WHERE name = $1) b WHERE place = 1",
             {name});
}

// Names claimed by a key: each name's row holds the hash of its key, or nothing where it
// is not claimed yet (every name entered before claims were made: the next to send under it
// with no key claims it).
void make_claim_tables(SqlConnection& db)
{
    db.query("ALTER TABLE names ADD COLUMN claim TEXT");
}

// The boards of the days: each run that stands on one notes its day, and each name's best of
// each day is kept as each name's best of each tunnel is, so that a day's board reads the
// first rows of an index. Runs entered before are put on the boards of their days, where
// they flew the day's tunnel: by the attempt that timed them, or the time they were sent.
void make_day_tables(SqlConnection& db)
{
    db.query("ALTER TABLE runs ADD COLUMN day TEXT");
    db.query("CREATE TABLE day_bests (day TEXT NOT NULL, category TEXT NOT NULL,"
             " name TEXT NOT NULL, score BIGINT NOT NULL, run_id BIGINT NOT NULL,"
             " PRIMARY KEY (day, category, name))");
    db.query("CREATE INDEX day_bests_board ON day_bests (day, category, score DESC, run_id)");
    db.query("CREATE TABLE day_bests_all (day TEXT NOT NULL, name TEXT NOT NULL,"
             " score BIGINT NOT NULL, run_id BIGINT NOT NULL, PRIMARY KEY (day, name))");
    db.query("CREATE INDEX day_bests_all_board ON day_bests_all (day, score DESC, run_id)");

    const std::string secret =
        db.query("SELECT value FROM secret WHERE id = 1").at(0).at(0).value_or("");
    const SqlRow span = db.query("SELECT MIN(when_ms), MAX(when_ms) FROM runs").at(0);
    if (!span.at(0))
        return;
    // A timed run's attempt was opened at most ATTEMPT_KEPT_MS before it was sent.
    constexpr std::int64_t DAY_MS = 24LL * 3600 * 1000;
    const std::int64_t first = (number(span[0]) - ATTEMPT_KEPT_MS) / DAY_MS * DAY_MS;
    const std::int64_t last = number(span[1]);
    std::string seeds;
    for (std::int64_t day = std::max<std::int64_t>(0, first); day <= last; day += DAY_MS)
        seeds += (seeds.empty() ? "" : ", ") + std::to_string(daily_seed(secret, utc_day(day)));
    const std::string runs =
        "SELECT r.id, r.seed, r.name, r.category, r.score, COALESCE((SELECT a.started_ms"
        " FROM attempts a WHERE a.run_id = r.id AND r.timed = 1), r.when_ms) FROM runs r"
        " WHERE r.seed IN (" + seeds + ") ORDER BY r.id";
    for (const SqlRow& row : db.query(runs.c_str())) {
        const std::string day = utc_day(number(row.at(5)));
        if (static_cast<std::uint64_t>(number(row[1])) != daily_seed(secret, day))
            continue;
        db.query("UPDATE runs SET day = $1 WHERE id = $2", {day, number(row[0])});
        enter_day_best(db, day, row[2].value_or(""), row[3].value_or(""), number(row[4]),
                       number(row[0]));
    }
}


// The log's leaves. Each is a short text whose first line names its kind and version, then
// "key value" lines; a run's ends with a blank line and its recording, as the server gives
// it. A leaf is never changed: what changes later (a run hidden) is a leaf of its own.
constexpr char WHEN_FORMAT[] = "%Y-%m-%dT%H:%M:%SZ";

// A run's leaf up to its recording (which the run's row keeps, and is never changed).
std::string run_leaf(const RunEntry& run)
{
    return "skarvolt run 1\nid " + std::to_string(run.id) + "\nseed " + std::to_string(run.seed)
           + "\nname " + run.name + "\nscore " + std::to_string(run.score) + "\ncategory "
           + run.category + "\ntimed " + (run.timed ? "1" : "0") + "\nwhen "
           + utc(run.when_ms, WHEN_FORMAT) + "\n\n";
}

std::string hide_leaf(bool hide, std::int64_t run, const std::string& reason, std::int64_t when_ms)
{
    return std::string("skarvolt ") + (hide ? "hide" : "unhide") + " 1\nrun "
           + std::to_string(run) + "\nreason " + reason + "\nwhen " + utc(when_ms, WHEN_FORMAT)
           + "\n";
}

// A ban names the name as given and every name runs are filed under that it takes.
std::string ban_leaf(bool ban, const std::string& name, const std::vector<std::string>& filed,
                     const std::string& reason, std::int64_t when_ms)
{
    std::string leaf = std::string("skarvolt ") + (ban ? "ban" : "unban") + " 1\nname " + name
                       + "\n";
    for (const std::string& each : filed)
        leaf += "filed " + each + "\n";
    return leaf + "reason " + reason + "\nwhen " + utc(when_ms, WHEN_FORMAT) + "\n";
}

std::string day_leaf(const std::string& day, const std::string& commitment)
{
    return "skarvolt day 1\nday " + day + "\ncommitment " + commitment + "\n";
}

// Each whole subtree's hash is kept under one number, its place in the tree counted in
// order: level L, index i at i * 2^(L+1) + 2^L - 1 (the leaves at the even numbers).
std::int64_t node_key(int level, std::uint64_t index)
{
    return static_cast<std::int64_t>((index << (level + 1)) + (std::uint64_t{1} << level) - 1);
}

std::optional<std::string> read_hash(const std::optional<std::string>& text)
{
    const std::optional<std::string> hash = tlog::unhex(text.value_or(""));
    if (!hash || hash->size() != 32)
        throw StoreError("the log holds a node that is not a hash");
    return hash;
}

// The hash of a whole subtree, as it is kept.
std::optional<std::string> kept_hash(SqlConnection& db, int level, std::uint64_t index)
{
    const SqlRows rows =
        db.query("SELECT hash FROM log_nodes WHERE id = $1", {node_key(level, index)});
    return rows.empty() ? std::nullopt : read_hash(rows[0].at(0));
}

// Appends a leaf (a run's: its text up to its recording, which the run's row keeps): its
// index. Servers sharing a database take turns (the log's lock, held to the end of the
// transaction); each transaction appends last, after its other writes, so that none waits
// for a row of one that waits for the log. Costs the leaf, and the subtrees it completes
// in one read and one write.
std::int64_t append_leaf(SqlConnection& db, const SqlDatabase& database, const std::string& leaf,
                         std::optional<std::int64_t> run = std::nullopt,
                         const std::string& recording = "")
{
    if (*database.log_lock() != '\0')
        db.query(database.log_lock());
    const std::int64_t index = number(
        db.query("INSERT INTO log_leaves (idx, leaf, run_id) VALUES"
                 " (COALESCE((SELECT MAX(idx) FROM log_leaves) + 1, 0), $1, $2) RETURNING idx",
                 {leaf, run ? SqlParam(*run) : SqlParam::null()})
            .at(0)
            .at(0));
    const auto at = static_cast<std::uint64_t>(index);
    // The left siblings of each subtree this leaf completes.
    const int completes = std::countr_one(at);
    std::map<std::int64_t, std::string> left;
    if (completes > 0) {
        std::string sql = "SELECT id, hash FROM log_nodes WHERE id IN (";
        std::vector<SqlParam> keys;
        for (int level = 0; level < completes; ++level) {
            keys.push_back(node_key(level, (at >> level) - 1));
            sql += (level ? ", $" : "$") + std::to_string(level + 1);
        }
        for (const SqlRow& row : db.query((sql + ")").c_str(), keys))
            left[number(row.at(0))] = read_hash(row.at(1)).value();
    }
    std::string hash = tlog::leaf_hash(leaf + recording);
    std::string sql = "INSERT INTO log_nodes (id, hash) VALUES ($1, $2)";
    std::vector<SqlParam> values = {node_key(0, at), tlog::hex(hash)};
    for (int level = 0; level < completes; ++level) {
        const auto found = left.find(node_key(level, (at >> level) - 1));
        if (found == left.end())
            throw StoreError("the log misses its node " + std::to_string(level) + "/"
                             + std::to_string((at >> level) - 1));
        hash = tlog::node_hash(found->second, hash);
        values.push_back(node_key(level + 1, at >> (level + 1)));
        values.push_back(tlog::hex(hash));
        sql += ", ($" + std::to_string(values.size() - 1) + ", $" + std::to_string(values.size())
               + ")";
    }
    db.query(sql.c_str(), values);
    return index;
}

// The hashes of whole subtrees, each read once a request.
tlog::NodeReader node_reader(SqlConnection& db, std::map<std::pair<int, std::uint64_t>, std::string>& read)
{
    return [&db, &read](int level, std::uint64_t index) {
        const auto key = std::make_pair(level, index);
        const auto found = read.find(key);
        if (found != read.end())
            return found->second;
        const std::optional<std::string> hash = kept_hash(db, level, index);
        if (!hash)
            throw StoreError("the log misses its node " + std::to_string(level) + "/"
                             + std::to_string(index));
        return read[key] = *hash;
    };
}

std::uint64_t log_size(SqlConnection& db)
{
    return static_cast<std::uint64_t>(
        number(db.query("SELECT COALESCE((SELECT MAX(idx) FROM log_leaves) + 1, 0)").at(0).at(0)));
}

// The public log, and the days committed ahead. A store made before holds runs, hidden runs
// and bans already: they are its first leaves, the runs in the order of their ids, then
// what is hidden and banned now. Its days up to the day after this one keep the secret's
// seeds (players may have flown today's already).
void make_log_tables(SqlConnection& db, const SqlDatabase& database, bool older,
                     const Store::NameKey& name_key)
{
    db.query("CREATE TABLE log_state (id INTEGER PRIMARY KEY, signing_key TEXT NOT NULL,"
             " first_day TEXT NOT NULL)");
    // Keyed by numbers of 64 bits that SQLite keeps as the rows' own (no index beside). A
    // run's leaf is kept up to its recording, which its row holds.
    db.query((std::string("CREATE TABLE log_leaves (idx ") + database.serial_key()
              + ", leaf TEXT NOT NULL, run_id BIGINT)")
                 .c_str());
    db.query((std::string("CREATE TABLE log_nodes (id ") + database.serial_key()
              + ", hash TEXT NOT NULL)")
                 .c_str());
    db.query("CREATE TABLE days (day TEXT PRIMARY KEY, reveal TEXT NOT NULL,"
             " commitment TEXT NOT NULL, seed BIGINT NOT NULL, log_index BIGINT)");
    db.query("ALTER TABLE runs ADD COLUMN log_index BIGINT");
    constexpr std::int64_t DAY_MS = 24LL * 3600 * 1000;
    const std::string first_day = older ? utc_day(server_clock().wall_ms + DAY_MS) : "";
    db.query("INSERT INTO log_state (id, signing_key, first_day) VALUES (1, $1, $2)",
             {random_hex(32), first_day});
    if (!older)
        return;
    constexpr std::int64_t BATCH = 500;
    for (std::int64_t after = -1;;) {
        const SqlRows rows = db.query(
            (std::string("SELECT ") + RUN_COLUMNS
             + ", r.recording FROM runs r WHERE r.id > $1 ORDER BY r.id LIMIT $2")
                .c_str(),
            {after, BATCH});
        for (const SqlRow& row : rows) {
            const RunEntry entry = entry_of(row);
            const std::int64_t index =
                append_leaf(db, database, run_leaf(entry), entry.id, row.at(9).value_or(""));
            db.query("UPDATE runs SET log_index = $1 WHERE id = $2", {index, entry.id});
            after = entry.id;
        }
        if (static_cast<std::int64_t>(rows.size()) < BATCH)
            break;
    }
    for (const SqlRow& row : db.query("SELECT run_id, reason, when_ms FROM hidden ORDER BY when_ms, run_id"))
        append_leaf(db, database, hide_leaf(true, number(row.at(0)), row.at(1).value_or(""),
                                            number(row.at(2))));
    const SqlRows names = db.query("SELECT DISTINCT name FROM runs");
    for (const SqlRow& row : db.query("SELECT key, name, reason, when_ms FROM bans ORDER BY when_ms, key")) {
        std::vector<std::string> filed;
        for (const SqlRow& named : names)
            if (name_key(named.at(0).value_or("")) == row.at(0).value_or(""))
                filed.push_back(named.at(0).value_or(""));
        append_leaf(db, database, ban_leaf(true, row.at(1).value_or(""), filed, row.at(2).value_or(""),
                                 number(row.at(3))));
    }
}

std::string read_boot_id()
{
    std::string id;
    if (std::FILE* file = std::fopen("/proc/sys/kernel/random/boot_id", "re")) {
        char line[64] = {};
        if (std::fgets(line, sizeof line, file) != nullptr)
            id = line;
        std::fclose(file);
    }
    while (!id.empty() && (id.back() == '\n' || id.back() == ' '))
        id.pop_back();
    // Without it, this process's own attempts are the only ones it can tell apart.
    if (id.empty())
        id = "process " + random_hex(16);
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        host[0] = '\0';
    return id + " " + host;
}

std::int64_t clock_ms(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

// The first rows of a board, best first, ranked as they stand: from the table of each
// name's best on boards of its kind (table, or table_all for every category), the board
// picked by its column's value.
std::vector<RunEntry> first_rows(SqlDatabase& database, const std::string& table,
                                 const char* column, const SqlParam& board,
                                 const std::string& category, int limit)
{
    std::vector<RunEntry> entries;
    const bool every = category.empty();
    const std::string sql = std::string("SELECT ") + RUN_COLUMNS + " FROM " + table
                            + (every ? "_all" : "") + " b JOIN runs r ON r.id = b.run_id WHERE b."
                            + column + " = $1" + (every ? "" : " AND b.category = $2")
                            + " ORDER BY b.score DESC, b.run_id LIMIT " + (every ? "$2" : "$3");
    std::vector<SqlParam> params = {board};
    if (!every)
        params.push_back(category);
    params.push_back(std::int64_t{limit});
    database.read([&](SqlConnection& db) {
        entries.clear(); // a read may be tried again on a new connection
        for (const SqlRow& row : db.query(sql.c_str(), params)) {
            entries.push_back(entry_of(row));
            entries.back().rank = static_cast<std::int64_t>(entries.size());
        }
    });
    return entries;
}

} // namespace

std::string utc(std::int64_t ms, const char* format)
{
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, format, &parts);
    return text;
}

std::string utc_day(std::int64_t wall_ms)
{
    return utc(wall_ms, "%Y-%m-%d");
}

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

std::string key_hash(const std::string& key)
{
    return tlog::hex(tlog::sha256(key));
}

bool is_key(const std::string& text)
{
    return text.size() == 2 * KEY_BYTES
           && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

bool key_matches(const std::string& sent, const std::string& kept_hash)
{
    // The hashes compared are of one length, whatever was sent: the time taken tells
    // nothing of how much of the key was right.
    const std::string hash = key_hash(sent);
    return hash.size() == kept_hash.size()
           && CRYPTO_memcmp(hash.data(), kept_hash.data(), hash.size()) == 0;
}

Clock server_clock()
{
    static const std::string boot = read_boot_id();
    return {clock_ms(CLOCK_REALTIME), clock_ms(CLOCK_BOOTTIME), boot};
}

std::string random_hex(std::size_t bytes)
{
    std::string raw(bytes, '\0');
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t n = getrandom(raw.data() + got, bytes - got, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            throw StoreError(std::string("no random bytes from the system: ") + std::strerror(errno));
        got += static_cast<std::size_t>(n);
    }
    return tlog::hex(raw);
}


Store::Store(std::unique_ptr<SqlDatabase> database, NameKey name_key)
    : database_(std::move(database)), name_key_(std::move(name_key))
{
    database_->write([&](SqlConnection& db) {
        db.unlimited();
        if (*database_->schema_lock() != '\0')
            db.query(database_->schema_lock());
        std::set<std::string> tables;
        for (const SqlRow& row : db.query(database_->list_tables())) {
            const std::string table = row.at(0).value_or("");
            // The database's own (SQLite's statistics and counters).
            if (table.rfind("sqlite_", 0) != 0)
                tables.insert(table);
        }
        std::int64_t version = 0;
        if (tables.contains("skarvolt_store")) {
            const SqlRows rows = db.query("SELECT version FROM skarvolt_store WHERE id = 1");
            version = rows.empty() ? -1 : number(rows[0].at(0));
        } else if (tables == FIRST_TABLES) {
            version = 1;
        } else if (!tables.empty()) {
            version = -1;
        }
        if (version < 0) {
            std::string held;
            for (const std::string& table : tables)
                held += (held.empty() ? "" : ", ") + table;
            throw StoreError(database_->describe() + " is not a skarvolt-server store (it holds "
                             + held + "); left as it is");
        }
        if (version > STORE_VERSION)
            throw StoreError(database_->describe() + " was made by a later skarvolt-server (store "
                             + std::to_string(version) + "); left as it is");
        if (version == STORE_VERSION)
            return true;
        if (version == 0)
            make_first_tables(db, *database_);
        if (version <= 1)
            make_second_tables(db, name_key_);
        if (version <= 2) {
            make_moderation_tables(db, *database_);
            make_claim_tables(db);
            make_day_tables(db);
        }
        if (version <= 3)
            make_log_tables(db, *database_, version >= 1, name_key_);
        // Last, in the same transaction: a store marked is a store whole.
        db.query("CREATE TABLE IF NOT EXISTS skarvolt_store (id INTEGER PRIMARY KEY,"
                 " version BIGINT NOT NULL)");
        db.query("INSERT INTO skarvolt_store (id, version) VALUES (1, $1)"
                 " ON CONFLICT (id) DO UPDATE SET version = excluded.version",
                 {STORE_VERSION});
        return true;
    });
    secret_ = secret();
    database_->read([&](SqlConnection& db) {
        first_day_ =
            db.query("SELECT first_day FROM log_state WHERE id = 1").at(0).at(0).value_or("");
    });
}

std::string Store::secret()
{
    std::string value;
    database_->read([&](SqlConnection& db) {
        value = db.query("SELECT value FROM secret WHERE id = 1").at(0).at(0).value();
    });
    return value;
}

Attempt Store::new_attempt(std::uint64_t seed, const Clock& now)
{
    Attempt attempt{random_hex(16), seed};
    // Tried twice where the first commit's answer was lost: the same attempt, made once.
    database_->write([&](SqlConnection& db) {
        db.query("INSERT INTO attempts (id, seed, started_ms, steady_ms, boot)"
                 " VALUES ($1, $2, $3, $4, $5) ON CONFLICT (id) DO NOTHING",
                 {attempt.id, seed_key(seed), now.wall_ms, now.steady_ms, now.boot});
        return true;
    });
    return attempt;
}

std::int64_t Store::sweep(const Clock& now)
{
    std::int64_t swept = 0;
    for (;;) {
        std::int64_t batch = 0;
        database_->write([&](SqlConnection& db) {
            // By the wall clock, which the index has; one made on this boot that the
            // steady clock still finds young (the wall clock set forward) is kept.
            batch = static_cast<std::int64_t>(
                db.query("DELETE FROM attempts WHERE id IN (SELECT id FROM attempts"
                         " WHERE started_ms < $1 AND run_id IS NULL"
                         " AND (boot IS NULL OR boot <> $2 OR steady_ms < $3) LIMIT $4)"
                         " RETURNING id",
                         {now.wall_ms - ATTEMPT_KEPT_MS, now.boot, now.steady_ms - ATTEMPT_KEPT_MS,
                          SWEEP_BATCH})
                    .size());
            return true;
        });
        swept += batch;
        if (batch < SWEEP_BATCH)
            return swept;
    }
}

bool Store::may_send(const std::string& name, const std::string& sent_key)
{
    bool may = true;
    database_->read([&](SqlConnection& db) {
        const std::string key = name_key_(name);
        const SqlRows rows = db.query("SELECT claim FROM names WHERE key = $1", {key});
        // A banned name is refused by the ban, which says why, not as taken.
        may = rows.empty() || !rows[0].at(0) || key_matches(sent_key, *rows[0][0])
              || ban_of(db, key);
    });
    return may;
}

Submission Store::submit(const std::string& sent_name, const std::optional<std::string>& attempt,
                         const Clock& now, const std::vector<NewRun>& runs,
                         const std::optional<std::string>& sent_key)
{
    Submission submission;
    const std::string key = name_key_(sent_name);
    const std::string today = utc_day(now.wall_ms);
    // The key of a claim made now: the one sent, where the client made its own (so that it
    // holds its key before it sends, and a claim whose answer was lost is no name lost), or
    // one made here. Made before the transaction, which may be tried again.
    const std::string new_key = !sent_key             ? ""
                                : is_key(*sent_key) ? *sent_key
                                                    : random_hex(KEY_BYTES);
    database_->write([&](SqlConnection& db) {
        submission = {};
        // A name that is one with a name sent before is filed as that one was first sent.
        db.query("INSERT INTO names (key, shown) VALUES ($1, $2) ON CONFLICT (key) DO NOTHING",
                 {key, sent_name});
        const SqlRow named = db.query("SELECT shown, claim FROM names WHERE key = $1", {key}).at(0);
        const std::string name = named.at(0).value();
        if (std::optional<std::string> why = ban_of(db, key)) {
            submission.result = Submitted::BANNED;
            submission.reason = std::move(*why);
            return false;
        }
        if (sent_key) {
            if (named.at(1) && !key_matches(*sent_key, *named[1])) {
                submission.result = Submitted::NAME_TAKEN;
                return false;
            }
            // Unclaimed until now: this submission claims it, should it enter its runs
            // (nothing of a refused one is kept, the claim neither).
            if (!named[1]) {
                db.query("UPDATE names SET claim = $1 WHERE key = $2", {key_hash(new_key), key});
                submission.key = new_key;
            }
        }
        // The last run is timed by the attempt, should it be entered now.
        bool timed = false;
        std::int64_t opened_ms = 0; // when the attempt that times it was opened
        if (attempt) {
            const SqlRows rows = db.query(
                "SELECT seed, started_ms, run_id, steady_ms, boot FROM attempts WHERE id = $1",
                {*attempt});
            if (rows.empty() || runs.empty()) {
                submission.result = Submitted::NO_ATTEMPT;
                return false;
            }
            const NewRun& last = runs.back();
            if (tunnel_seed(static_cast<std::uint64_t>(number(rows[0][0])))
                != tunnel_seed(last.seed)) {
                submission.result = Submitted::WRONG_SEED;
                return false;
            }
            const std::optional<std::int64_t> earlier = earlier_run(db, name, last.digest);
            if (rows[0][2]) {
                // Used: only for the run it timed, sent again.
                if (earlier != number(rows[0][2])) {
                    submission.result = Submitted::ATTEMPT_USED;
                    return false;
                }
            } else if (!earlier) {
                // A run entered before (by anyone) was not flown since this attempt: it is
                // answered as it stands, and the attempt is left unused.
                const std::int64_t elapsed = elapsed_ms(rows[0], now);
                // Whole milliseconds on both sides: a run that took its full time is never
                // refused for the part of a millisecond the clock did not count.
                const double flight_ms = std::floor(last.flight_us / 1000);
                if (static_cast<double>(elapsed) + 1 < flight_ms) {
                    submission.result = Submitted::TOO_FAST;
                    return false;
                }
                timed = static_cast<double>(elapsed) <= flight_ms + TIMED_SLACK_MS
                        && elapsed <= ATTEMPT_KEPT_MS;
                opened_ms = number(rows[0][1]);
            }
        }
        for (std::size_t i = 0; i < runs.size(); ++i) {
            const bool last = i + 1 == runs.size();
            // The day a run counts for: its attempt's, or, untimed, the day it came.
            const std::string day = utc_day(timed && last ? opened_ms : now.wall_ms);
            const std::optional<std::string> on_day =
                tunnel_seed(runs[i].seed) == tunnel_seed(day_seed(db, day))
                    ? std::optional<std::string>(day)
                    : std::nullopt;
            const Entered entered = enter(db, name, runs[i], timed && last, now.wall_ms, on_day);
            if (last && timed && entered.fresh
                && db.query("UPDATE attempts SET run_id = $1 WHERE id = $2 AND run_id IS NULL"
                            " RETURNING id",
                            {entered.id, *attempt})
                       .empty()) {
                // Another server timed a run with it meanwhile.
                submission.result = Submitted::ATTEMPT_USED;
                return false;
            }
            submission.entries.push_back(find_run(db, entered.id).value());
            submission.entries.back().fresh = entered.fresh;
        }
        // Each run entered now is a leaf of the log, last of all this does.
        for (std::size_t i = 0; i < runs.size(); ++i) {
            RunEntry& entry = submission.entries[i];
            if (!entry.fresh)
                continue;
            entry.log_index =
                append_leaf(db, *database_, run_leaf(entry), entry.id, runs[i].recording);
            db.query("UPDATE runs SET log_index = $1 WHERE id = $2", {entry.log_index, entry.id});
        }
        // Where each stands once all are in: the names on a board counted once a board.
        std::map<std::uint64_t, std::int64_t> on_board;
        std::optional<std::int64_t> on_today;
        for (const RunEntry& entry : submission.entries) {
            Standing standing;
            const std::vector<SqlParam> seed = {seed_key(entry.seed)};
            standing.board = place_on(db, "bests_all", "seed = $1", seed, entry, false);
            if (!on_board.contains(entry.seed))
                on_board[entry.seed] = names_on(db, "bests_all", "seed = $1", seed);
            standing.board.of = on_board[entry.seed];
            if (entry.day == today) {
                standing.today = place_on(db, "day_bests_all", "day = $1", {today}, entry, false);
                if (!on_today)
                    on_today = names_on(db, "day_bests_all", "day = $1", {today});
                standing.today->of = *on_today;
            }
            submission.standings.push_back(standing);
        }
        return true;
    });
    return submission;
}

std::optional<RunEntry> Store::run(std::int64_t id)
{
    std::optional<RunEntry> entry;
    database_->read([&](SqlConnection& db) { entry = find_run(db, id); });
    return entry;
}

std::optional<std::string> Store::recording(std::int64_t id)
{
    std::optional<std::string> text;
    database_->read([&](SqlConnection& db) {
        const SqlRows rows = db.query("SELECT recording FROM runs WHERE id = $1", {id});
        if (!rows.empty())
            text = rows[0][0];
    });
    return text;
}

std::vector<RunEntry> Store::day_board(const std::string& day, const std::string& category,
                                       int limit)
{
    return first_rows(*database_, "day_bests", "day", day, category, limit);
}

std::optional<RunEntry> Store::own_entry(std::uint64_t seed, const std::string& day,
                                         const std::string& category, const std::string& sent_name)
{
    std::optional<RunEntry> own;
    const std::string key = name_key_(sent_name);
    database_->read([&](SqlConnection& db) {
        own.reset();
        const SqlRows named = db.query("SELECT shown FROM names WHERE key = $1", {key});
        if (named.empty())
            return;
        const std::string name = named[0].at(0).value_or("");
        // The board's table, and the columns that pick the board in it.
        std::string table = day.empty() ? "bests" : "day_bests";
        std::string board = day.empty() ? "seed = $1" : "day = $1";
        std::vector<SqlParam> params = {day.empty() ? SqlParam(seed_key(tunnel_seed(seed)))
                                                    : SqlParam(day)};
        if (category.empty()) {
            table += "_all";
        } else {
            board += " AND category = $2";
            params.push_back(category);
        }
        std::vector<SqlParam> with_name = params;
        with_name.push_back(name);
        const SqlRows best = db.query(("SELECT run_id FROM " + table + " WHERE " + board
                                       + " AND name = $" + std::to_string(with_name.size()))
                                          .c_str(),
                                      with_name);
        if (best.empty())
            return;
        own = find_run(db, number(best[0].at(0)));
        if (own)
            own->rank = place_on(db, table, board, params, *own).rank;
    });
    return own;
}

std::vector<RunEntry> Store::board(std::uint64_t seed, const std::string& category, int limit)
{
    return first_rows(*database_, "bests", "seed", seed_key(tunnel_seed(seed)), category, limit);
}


void Store::check()
{
    // A table of the store's own, so the file (or the database) itself is read.
    database_->read([](SqlConnection& db) { db.query("SELECT version FROM skarvolt_store"); });
}

std::optional<std::string> Store::withdrawn(std::int64_t id)
{
    std::optional<std::string> why;
    std::string name;
    database_->read([&](SqlConnection& db) {
        why.reset();
        name.clear();
        const SqlRows rows = db.query(
            "SELECT r.name, h.reason FROM runs r LEFT JOIN hidden h ON h.run_id = r.id"
            " WHERE r.id = $1",
            {id});
        if (rows.empty())
            return;
        name = rows[0].at(0).value_or("");
        why = rows[0].at(1);
    });
    if (why || name.empty())
        return why;
    // Banned by the key of the name the run was filed under.
    const std::string key = name_key_(name);
    database_->read([&](SqlConnection& db) { why = ban_of(db, key); });
    return why;
}

Moderated Store::hide(std::int64_t id, const std::string& reason, std::int64_t now_ms)
{
    return set_hidden(id, true, reason, now_ms);
}

Moderated Store::unhide(std::int64_t id, const std::string& reason, std::int64_t now_ms)
{
    return set_hidden(id, false, reason, now_ms);
}

Moderated Store::set_hidden(std::int64_t id, bool hide, const std::string& reason,
                            std::int64_t now_ms)
{
    Moderated result = Moderated::DONE;
    database_->write([&](SqlConnection& db) {
        const SqlRows rows = db.query("SELECT name FROM runs WHERE id = $1", {id});
        if (rows.empty()) {
            result = Moderated::NO_SUCH_RUN;
            return false;
        }
        const bool changed =
            hide ? !db.query("INSERT INTO hidden (run_id, reason, when_ms) VALUES ($1, $2, $3)"
                             " ON CONFLICT (run_id) DO NOTHING RETURNING run_id",
                             {id, reason, now_ms})
                        .empty()
                 : !db.query("DELETE FROM hidden WHERE run_id = $1 RETURNING run_id", {id}).empty();
        if (!changed) {
            result = Moderated::UNCHANGED;
            return false;
        }
        const std::string name = rows[0].at(0).value_or("");
        rebuild_bests(db, name, ban_of(db, name_key_(name)).has_value());
        record(db, now_ms, hide ? "hide" : "unhide", std::to_string(id), reason);
        append_leaf(db, *database_, hide_leaf(hide, id, reason, now_ms));
        result = Moderated::DONE;
        return true;
    });
    return result;
}

namespace {

// Every name runs are filed under that shares the key: the one names holds, and older
// ones that look alike and were kept apart.
std::vector<std::string> names_of_key(SqlConnection& db, const std::string& key,
                                      const Store::NameKey& name_key)
{
    std::vector<std::string> found;
    for (const SqlRow& row : db.query("SELECT DISTINCT name FROM runs")) {
        const std::string name = row.at(0).value_or("");
        if (name_key(name) == key)
            found.push_back(name);
    }
    return found;
}

} // namespace

Moderated Store::ban(const std::string& name, const std::string& reason, std::int64_t now_ms)
{
    Moderated result = Moderated::DONE;
    const std::string key = name_key_(name);
    database_->write([&](SqlConnection& db) {
        if (db.query("INSERT INTO bans (key, name, reason, when_ms) VALUES ($1, $2, $3, $4)"
                     " ON CONFLICT (key) DO NOTHING RETURNING key",
                     {key, name, reason, now_ms})
                .empty()) {
            result = Moderated::UNCHANGED;
            return false;
        }
        const std::vector<std::string> filed = names_of_key(db, key, name_key_);
        for (const std::string& each : filed)
            rebuild_bests(db, each, true);
        record(db, now_ms, "ban", name, reason);
        append_leaf(db, *database_, ban_leaf(true, name, filed, reason, now_ms));
        result = Moderated::DONE;
        return true;
    });
    return result;
}

Moderated Store::unban(const std::string& name, const std::string& reason,
                       std::int64_t now_ms)
{
    Moderated result = Moderated::DONE;
    const std::string key = name_key_(name);
    database_->write([&](SqlConnection& db) {
        if (db.query("DELETE FROM bans WHERE key = $1 RETURNING key", {key}).empty()) {
            result = Moderated::UNCHANGED;
            return false;
        }
        const std::vector<std::string> filed = names_of_key(db, key, name_key_);
        for (const std::string& each : filed)
            rebuild_bests(db, each, false);
        record(db, now_ms, "unban", name, reason);
        append_leaf(db, *database_, ban_leaf(false, name, filed, reason, now_ms));
        result = Moderated::DONE;
        return true;
    });
    return result;
}

std::vector<AuditEntry> Store::audit()
{
    std::vector<AuditEntry> entries;
    database_->read([&](SqlConnection& db) {
        entries.clear();
        for (const SqlRow& row :
             db.query("SELECT when_ms, action, target, reason FROM audit ORDER BY id"))
            entries.push_back({number(row.at(0)), row.at(1).value_or(""), row.at(2).value_or(""),
                               row.at(3).value_or("")});
    });
    return entries;
}

namespace {

// Rows of runs read at once while copying: their recordings may be large.
constexpr std::int64_t COPY_BATCH = 500;

std::vector<std::string> columns_of(SqlConnection& db, const SqlDatabase& database,
                                    const std::string& table)
{
    std::vector<std::string> columns;
    for (const SqlRow& row : db.query(database.list_columns(), {table}))
        columns.push_back(row.at(0).value_or(""));
    return columns;
}

} // namespace

std::int64_t Store::copy(Store& from, Store& to)
{
    std::int64_t copied = 0;
    to.database_->write([&](SqlConnection& out) {
        copied = 0;
        if (!out.query("SELECT id FROM runs LIMIT 1").empty())
            throw StoreError(to.describe() + " holds runs already; copy into an empty store");
        from.database_->read([&](SqlConnection& in) {
            copied = 0;
            for (const SqlRow& listed : in.query(from.database_->list_tables())) {
                const std::string table = listed.at(0).value_or("");
                // The version is each store's own; SQLite's tables are SQLite's.
                if (table == "skarvolt_store" || table.rfind("sqlite_", 0) == 0)
                    continue;
                const std::vector<std::string> columns = columns_of(in, *from.database_, table);
                std::string names, places;
                for (std::size_t i = 0; i < columns.size(); ++i) {
                    names += (i ? ", " : "") + columns[i];
                    places += (i ? ", $" : "$") + std::to_string(i + 1);
                }
                // What the destination made for itself (its secret) gives way to the
                // source's.
                out.query(("DELETE FROM " + table).c_str());
                const std::string insert =
                    "INSERT INTO " + table + " (" + names + ") VALUES (" + places + ")";
                // The tables of recordings, a batch at a time by their key.
                const std::string key = table == "runs" ? "id" : table == "log_leaves" ? "idx" : "";
                const bool paged = !key.empty();
                const std::size_t key_column =
                    paged ? static_cast<std::size_t>(
                                std::find(columns.begin(), columns.end(), key) - columns.begin())
                          : 0;
                const std::string select =
                    "SELECT " + names + " FROM " + table
                    + (paged ? " WHERE " + key + " > $1 ORDER BY " + key + " LIMIT $2" : "");
                std::int64_t after = -1;
                for (;;) {
                    const SqlRows rows =
                        paged ? in.query(select.c_str(), {after, COPY_BATCH})
                              : in.query(select.c_str());
                    for (const SqlRow& row : rows) {
                        std::vector<SqlParam> values;
                        for (const std::optional<std::string>& value : row)
                            values.push_back(value ? SqlParam(*value) : SqlParam::null());
                        out.query(insert.c_str(), values);
                    }
                    copied += static_cast<std::int64_t>(rows.size());
                    if (!paged || static_cast<std::int64_t>(rows.size()) < COPY_BATCH)
                        break;
                    after = number(rows.back().at(key_column));
                }
                to.database_->renumber(out, table);
            }
        });
        return true;
    });
    return copied;
}

std::uint64_t seed_of_reveal(const std::string& reveal)
{
    const std::string hash = tlog::sha256("skarvolt daily seed" + reveal);
    std::uint64_t seed = 0;
    for (int i = 0; i < 4; ++i)
        seed = (seed << 8) | static_cast<unsigned char>(hash[i]);
    return seed;
}

LogHead Store::log_head()
{
    LogHead head;
    database_->read([&](SqlConnection& db) {
        std::map<std::pair<int, std::uint64_t>, std::string> read;
        head.size = log_size(db);
        head.root = head.size == 0 ? tlog::sha256("")
                                   : tlog::subtree_root(0, head.size, node_reader(db, read));
    });
    return head;
}

std::vector<std::string> Store::log_leaves(std::uint64_t first, std::uint64_t last,
                                           std::size_t max_bytes)
{
    std::vector<std::string> leaves;
    database_->read([&](SqlConnection& db) {
        leaves.clear();
        std::size_t bytes = 0;
        // A few at a time: the budget may stop it long before last.
        constexpr std::int64_t BATCH = 100;
        for (std::uint64_t at = first; at <= last && bytes < max_bytes;) {
            // A run's leaf goes on with its recording (missing where its row is: then the
            // leaf is not the one logged, and says so to whoever checks it).
            const SqlRows rows = db.query(
                "SELECT l.leaf, r.recording FROM log_leaves l LEFT JOIN runs r ON r.id = l.run_id"
                " WHERE l.idx >= $1 AND l.idx <= $2 ORDER BY l.idx LIMIT $3",
                {static_cast<std::int64_t>(at), static_cast<std::int64_t>(last), BATCH});
            for (const SqlRow& row : rows) {
                if (bytes >= max_bytes && !leaves.empty())
                    break;
                leaves.push_back(row.at(0).value_or("") + row.at(1).value_or(""));
                bytes += leaves.back().size();
            }
            if (rows.size() < static_cast<std::size_t>(BATCH))
                break;
            at = first + leaves.size();
        }
    });
    return leaves;
}

namespace {

// A proof against the tree of size leaves, made by make over its subtrees' hashes (each read
// once); nullopt where the tree is not that large yet.
template <class Make>
std::optional<std::vector<std::string>> proof_in(SqlDatabase& database, std::uint64_t size,
                                                 Make make)
{
    std::optional<std::vector<std::string>> proof;
    database.read([&](SqlConnection& db) {
        proof.reset();
        std::map<std::pair<int, std::uint64_t>, std::string> read;
        if (size <= log_size(db))
            proof = make(node_reader(db, read));
    });
    return proof;
}

} // namespace

std::optional<std::vector<std::string>> Store::inclusion_proof(std::uint64_t index,
                                                               std::uint64_t size)
{
    if (index >= size)
        return std::nullopt;
    return proof_in(*database_, size, [&](const tlog::NodeReader& node) {
        return tlog::inclusion_proof(index, size, node);
    });
}

std::optional<std::vector<std::string>> Store::consistency_proof(std::uint64_t first,
                                                                 std::uint64_t second)
{
    if (first == 0 || first > second)
        return std::nullopt;
    return proof_in(*database_, second, [&](const tlog::NodeReader& node) {
        return tlog::consistency_proof(first, second, node);
    });
}

std::string Store::log_signing_seed()
{
    std::string seed;
    database_->read([&](SqlConnection& db) {
        seed = tlog::unhex(
                   db.query("SELECT signing_key FROM log_state WHERE id = 1").at(0).at(0).value_or(""))
                   .value_or("");
    });
    if (seed.size() != 32)
        throw StoreError(describe() + ": the log's signing key is not 32 bytes of hex");
    return seed;
}

void Store::commit_days(std::int64_t now_ms)
{
    constexpr std::int64_t DAY_MS = 24LL * 3600 * 1000;
    // Drawn before the transaction, which may be tried again.
    std::vector<std::string> reveals;
    for (int i = 0; i <= DAYS_AHEAD; ++i)
        reveals.push_back(tlog::unhex(random_hex(32)).value());
    database_->write([&](SqlConnection& db) {
        const std::string first_day =
            db.query("SELECT first_day FROM log_state WHERE id = 1").at(0).at(0).value_or("");
        bool changed = false;
        for (int i = 0; i <= DAYS_AHEAD; ++i) {
            const std::string day = utc_day(now_ms + i * DAY_MS);
            if (day < first_day)
                continue;
            const std::string& reveal = reveals[static_cast<std::size_t>(i)];
            const std::string commitment = tlog::hex(tlog::sha256(reveal));
            if (db.query("INSERT INTO days (day, reveal, commitment, seed) VALUES ($1, $2, $3, $4)"
                         " ON CONFLICT (day) DO NOTHING RETURNING day",
                         {day, tlog::hex(reveal), commitment,
                          static_cast<std::int64_t>(seed_of_reveal(reveal))})
                    .empty())
                continue;
            db.query("UPDATE days SET log_index = $1 WHERE day = $2",
                     {append_leaf(db, *database_, day_leaf(day, commitment)), day});
            changed = true;
        }
        return changed;
    });
    // Read once now, so that today's tunnel is told even while the database is away.
    for (int i = 0; i <= DAYS_AHEAD; ++i)
        day(utc_day(now_ms + i * DAY_MS));
}

std::uint64_t Store::day_seed(SqlConnection& db, const std::string& day)
{
    {
        std::lock_guard lock(days_mutex_);
        const auto found = days_.find(day);
        if (found != days_.end())
            return found->second.seed;
    }
    const SqlRows rows = db.query("SELECT seed FROM days WHERE day = $1", {day});
    return rows.empty() ? daily_seed(secret_, day) : static_cast<std::uint64_t>(number(rows[0].at(0)));
}

DayTunnel Store::day(const std::string& day)
{
    DayTunnel tunnel;
    tunnel.day = day;
    {
        std::lock_guard lock(days_mutex_);
        const auto found = days_.find(day);
        if (found != days_.end())
            return found->second;
    }
    if (day < first_day_) {
        tunnel.seed = daily_seed(secret_, day);
        return tunnel;
    }
    database_->read([&](SqlConnection& db) {
        const SqlRows rows =
            db.query("SELECT reveal, commitment, seed FROM days WHERE day = $1", {day});
        tunnel.committed = !rows.empty();
        if (rows.empty()) {
            tunnel.seed = daily_seed(secret_, day);
            return;
        }
        tunnel.reveal = rows[0].at(0).value_or("");
        tunnel.commitment = rows[0].at(1).value_or("");
        tunnel.seed = static_cast<std::uint64_t>(number(rows[0].at(2)));
    });
    if (tunnel.committed) {
        std::lock_guard lock(days_mutex_);
        days_[day] = tunnel;
    }
    return tunnel;
}
