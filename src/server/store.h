// Where the server keeps its runs, attempts and secret: one small interface, two
// databases. SQLite (one file, nothing to install) for a server of its own; PostgreSQL for
// several servers sharing one database. The rules of what is kept (one run entered once,
// an attempt used once, the best run of each name on its board) are written once, in
// SQL both understand (store.cpp); the databases differ only in how a statement reaches
// them (sqlite_store.cpp, postgres_store.cpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// A database that failed (full disk, lost connection): the request is answered 500 and
// nothing of it is kept.
struct StoreError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The database cannot be had now (every connection busy for longer than a request should
// wait, or the database unreachable): the request is answered 503, nothing of it is kept,
// and it may be sent again. The store says once that the database is gone and once that
// it is back, so a request that meets it need not say anything.
struct StoreBusy : StoreError {
    using StoreError::StoreError;
};

// A value bound to a statement's parameter $1, $2... (each numbered in the order it
// first appears in the statement).
struct SqlParam {
    bool integer;
    std::int64_t number;
    std::string text;
    SqlParam(std::int64_t n) : integer(true), number(n) {}
    SqlParam(std::string t) : integer(false), number(0), text(std::move(t)) {}
    SqlParam(const char* t) : integer(false), number(0), text(t) {}
    // NULL.
    static SqlParam null()
    {
        SqlParam p(std::int64_t{0});
        p.is_null = true;
        return p;
    }
    bool is_null = false;
};

// Rows of text, NULL as an empty optional.
using SqlRow = std::vector<std::optional<std::string>>;
using SqlRows = std::vector<SqlRow>;

class SqlConnection {
public:
    virtual ~SqlConnection() = default;
    virtual SqlRows query(const char* sql, const std::vector<SqlParam>& params = {}) = 0;
    // Lifts the time limit of each statement for the rest of the transaction: bringing a
    // large older store up to date at start may take longer than any request should.
    virtual void unlimited() {}
};

// A database: statements run on a connection it lends, inside a transaction.
class SqlDatabase {
public:
    virtual ~SqlDatabase() = default;
    // Runs work in a transaction that is on disk when this returns, unless work returns
    // false (it refused: nothing it did is kept) or throws (StoreError: nothing kept).
    virtual void write(const std::function<bool(SqlConnection&)>& work) = 0;
    // Runs work on a consistent view of what is committed.
    virtual void read(const std::function<void(SqlConnection&)>& work) = 0;
    // The column type of an id that the database counts up by itself.
    virtual const char* serial_key() const = 0;
    // A statement that keeps other servers from making the tables at the same time, for
    // the rest of the transaction; "" where only one server opens the database.
    virtual const char* schema_lock() const = 0;
    // A statement that makes the servers sharing the database append to the log in turn,
    // for the rest of the transaction; "" where only one server writes at a time.
    virtual const char* log_lock() const { return ""; }
    // A statement that lists the names of the tables of the database (its own schema).
    virtual const char* list_tables() const = 0;
    // A statement that lists the columns of the table named by $1, in their order.
    virtual const char* list_columns() const = 0;
    // After rows were copied into table with their ids: the ids it counts up by itself
    // go on after the highest copied (PostgreSQL's sequences; SQLite finds it alone).
    virtual void renumber(SqlConnection&, const std::string& /*table*/) const {}
    // "SQLite file PATH", "PostgreSQL database NAME on HOST": for the start-up line.
    virtual std::string describe() const = 0;
};

// The SQLite file at path, made (with its directory's parents left as they are) when it
// is not there, readable by its owner only. Throws StoreError, naming the path, when it
// cannot be had: not a regular file, a symbolic link, or a database of another program's
// (which is left as it is).
std::unique_ptr<SqlDatabase> open_sqlite(const std::string& path);
// The store of the folder given to --data: the folder (and its parents) made where
// missing, a one-line warning on standard error when other users may read or write in
// it, then open_sqlite of its file.
std::unique_ptr<SqlDatabase> open_sqlite_folder(const std::string& folder);
// The store's file in that folder.
inline constexpr char SQLITE_FILE[] = "skarvolt-server.sqlite";
// What marks a SQLite file as a store of the server's (its application id): "Skvt".
inline constexpr std::int32_t SQLITE_APPLICATION_ID = 0x536b7674;
// A consistent copy of the store in the SQLite file at store_path (which must be one),
// made while servers keep writing to it (SQLite's online backup, from one view of what is
// committed), checked, flushed to disk and put at file in one rename, readable by its
// owner only. Throws StoreError, naming what failed, and leaves file as it was.
void backup_sqlite(const std::string& store_path, const std::string& file);
// The PostgreSQL database at a libpq connection URI; connections up to `connections`.
std::unique_ptr<SqlDatabase> open_postgres(const std::string& uri, int connections);

// The game seeds its generator with the low 32 bits of a seed, and seed 0 flies the
// tunnel of seed 1: the seed of the tunnel a seed flies, under which its runs and its
// board are kept.
constexpr std::uint64_t tunnel_seed(std::uint64_t seed)
{
    const std::uint64_t low = seed & 0xffffffffu;
    return low == 0 ? 1 : low;
}

// The time as the store counts it: the wall clock for what is shown and for attempts made
// on another machine, a clock that only goes forward for the time between an attempt and
// its run on the same machine since its last boot (the wall clock may be set).
struct Clock {
    std::int64_t wall_ms = 0;   // milliseconds since 1970 UTC
    std::int64_t steady_ms = 0; // since the machine's boot, counting its sleep
    std::string boot;           // this machine and boot; steady_ms compares only within one
};
// The clock of this machine now.
Clock server_clock();

// The run is timed when it comes no sooner than its flight time after its attempt (sooner
// is refused) and no later than this after that: a player who waits longer before
// submitting is entered untimed.
inline constexpr std::int64_t TIMED_SLACK_MS = 5 * 60 * 1000;
// An attempt is good for this long (longer than the longest run a submission may hold
// takes at the slowest pace: 10 million ticks of 24 ms, 67 hours); sweep forgets unused
// ones older.
inline constexpr std::int64_t ATTEMPT_KEPT_MS = 4LL * 24 * 3600 * 1000;

// A run entered on a board.
struct RunEntry {
    std::int64_t id = 0;
    std::uint64_t seed = 0;
    std::string name;
    std::uint32_t score = 0;
    std::string category;
    bool timed = false;
    std::int64_t when_ms = 0; // milliseconds since 1970 UTC, when it was entered
    std::int64_t rank = 0;    // on the board of its seed and category
    bool fresh = false;       // entered by this submission, not found entered before
    std::string day;          // "YYYY-MM-DD" of the day's board it stands on, "" for none
    std::int64_t log_index = -1; // its leaf in the public log
};

// Where a run stands among the names of a board: rank R of N.
struct Place {
    std::int64_t rank = 0;
    std::int64_t of = 0;
};

// Where a run entered stands on the boards a player looks at.
struct Standing {
    Place board;                // on its tunnel's board of every category
    std::optional<Place> today; // on the board of the day of the store's clock, where it
                                // stands on that one
};

// A run to enter, as the server flew it.
struct NewRun {
    std::uint64_t seed;
    std::uint32_t score;
    std::string category;
    double flight_us;
    std::string recording; // the run alone
    std::string digest;    // of the run's inputs and tunnel: the same run is entered once,
                           // under the name that sent it first
};

struct Attempt {
    std::string id;
    std::uint64_t seed;
};

// What a submission came to.
enum class Submitted {
    ENTERED,         // entries holds each run (an equal run entered before: that one)
    NO_ATTEMPT,      // the attempt named is unknown
    WRONG_SEED,      // the attempt was for another tunnel than the last run's
    TOO_FAST,        // the last run came in before it could have been flown since the attempt
    ATTEMPT_USED,    // the attempt has timed another run already
    BANNED,          // the name is banned: reason says why
    NAME_TAKEN,      // the name is claimed, and the key sent is not its key
};

struct Submission {
    Submitted result = Submitted::ENTERED;
    std::vector<RunEntry> entries;
    std::string reason;
    std::vector<Standing> standings; // one for each entry
    std::string key;                 // the name's key, where this submission claimed it
};

// What a moderation command came to.
enum class Moderated {
    DONE,
    UNCHANGED,   // the run was hidden already (or not hidden), the name banned (or not)
    NO_SUCH_RUN,
};

// One line of the moderation's record: who did what is the operator's own business, what
// was done and why is kept for good.
struct AuditEntry {
    std::int64_t when_ms = 0;
    std::string action; // hide, unhide, ban, unban
    std::string target; // the run's id, or the name as given
    std::string reason;
};

// The day of a time (milliseconds since 1970), UTC: "YYYY-MM-DD".
std::string utc_day(std::int64_t wall_ms);
// A time (milliseconds since 1970) as strftime writes it in UTC, at most 31 characters.
std::string utc(std::int64_t ms, const char* format);

// A name's key: 32 random bytes as 64 lowercase hex digits.
inline constexpr std::size_t KEY_BYTES = 32;
bool is_key(const std::string& text);
// A name's key, as the store keeps it: its hex SHA-256, so that a copy of the database
// gives no key away.
std::string key_hash(const std::string& key);
// Whether a key sent is the one whose hash is kept; as long whatever the bytes compared.
bool key_matches(const std::string& sent, const std::string& kept_hash);

// The public log's tree as the store holds it now: its size and root (32 bytes).
struct LogHead {
    std::uint64_t size = 0;
    std::string root;
};

// A day's tunnel. Days are committed ahead: a random reveal drawn, its hash (the
// commitment) put in the log, and the seed told only once the day has begun, from the
// reveal. The days of a store made before the log have seeds of the store's secret instead,
// and no commitment.
struct DayTunnel {
    std::string day;
    std::uint64_t seed = 0;
    bool committed = false;
    std::string commitment; // hex SHA-256 of the reveal's bytes
    std::string reveal;     // hex, 32 bytes
};
// How many days after today are committed at least.
inline constexpr int DAYS_AHEAD = 7;
// The seed of a reveal (32 raw bytes): the first 4 bytes, big-endian, of
// SHA-256("skarvolt daily seed" || reveal).
std::uint64_t seed_of_reveal(const std::string& reveal);

class Store {
public:
    // Makes the tables in an empty database, or brings those of an older store up to
    // date; refuses (StoreError), leaving it as it is, a database that holds tables but is
    // not a store of the server's.
    // name_key: what names that are one name share (by default each name is its own).
    using NameKey = std::function<std::string(const std::string&)>;
    explicit Store(std::unique_ptr<SqlDatabase> database,
                   NameKey name_key = [](const std::string& name) { return name; });
    std::string describe() const { return database_->describe(); }

    // The server's secret, made at the first start: 32 random bytes, hex.
    std::string secret();

    Attempt new_attempt(std::uint64_t seed, const Clock& now);
    // Forgets the attempts that timed nothing and are older than ATTEMPT_KEPT_MS, a batch
    // at a time so that submissions go on meanwhile; the number forgotten. For a timer.
    std::int64_t sweep(const Clock& now);

    // Enters the runs under name (as it was first sent, where a name that is one with it
    // came before), each under its tunnel's seed. A run entered before,
    // under any name, is not entered again: its entry is answered, under the name that
    // sent it first. With an attempt, the last run is timed against it: refused when it
    // comes sooner than its flight time after the attempt; timed when it comes no later
    // than TIMED_SLACK_MS after that, from an attempt at most ATTEMPT_KEPT_MS old;
    // otherwise entered untimed, the attempt left unused. An attempt times one new run
    // only. Nothing is entered unless all can be.
    // Names are claimed: with sent_key given ("" where none came), a name nobody has
    // claimed (a new one, or one entered before names were claimed) is claimed by this
    // submission, whose answer holds its key: the one sent where it is shaped as a key
    // (a client that made its own), else a new random one. A claimed name takes runs only
    // with its key (NAME_TAKEN otherwise, and nothing changes). Without sent_key, claims
    // are neither checked nor made (for the store's own tests).
    // A run stands on a day's board when it flies that day's tunnel (day_seed) and its
    // attempt was opened that day (UTC), or, untimed, it was sent that day.
    Submission submit(const std::string& name, const std::optional<std::string>& attempt,
                      const Clock& now, const std::vector<NewRun>& runs,
                      const std::optional<std::string>& sent_key = std::nullopt);
    // Whether runs sent under name with sent_key ("" for none) may be entered: the name is
    // unclaimed, or the key is its own. A read before the work of flying a submission; the
    // submission checks again.
    bool may_send(const std::string& name, const std::string& sent_key);

    std::optional<RunEntry> run(std::int64_t id);
    std::optional<std::string> recording(std::int64_t id);
    // The best run of each name on the board of the seed's tunnel, highest first, ties by
    // the earlier; category "" for every category.
    std::vector<RunEntry> board(std::uint64_t seed, const std::string& category, int limit);
    // The board of a day ("YYYY-MM-DD"): each name's best among the runs that stand on it,
    // as board() has them.
    std::vector<RunEntry> day_board(const std::string& day, const std::string& category,
                                    int limit);
    // The best run of a name (as sent: a name one with it counts) on a board (of the seed,
    // or of the day where day is not ""), with its rank there; nullopt when it has none.
    std::optional<RunEntry> own_entry(std::uint64_t seed, const std::string& day,
                                      const std::string& category, const std::string& name);

    // Whether the database answers: throws StoreBusy or StoreError when it does not.
    void check();

    // Moderation, from the command line. A hidden run leaves every board (each name's best
    // found again among its other runs) and is answered gone with the reason; a banned
    // name (by its key: every name that looks like it) leaves every board and may send
    // nothing more. Each action is recorded, with its time and reason, in the same
    // transaction.
    Moderated hide(std::int64_t run, const std::string& reason, std::int64_t now_ms);
    Moderated unhide(std::int64_t run, const std::string& reason, std::int64_t now_ms);
    Moderated ban(const std::string& name, const std::string& reason, std::int64_t now_ms);
    Moderated unban(const std::string& name, const std::string& reason, std::int64_t now_ms);
    // Every action, oldest first.
    std::vector<AuditEntry> audit();
    // Why a run is off the boards (hidden, or its name banned); nullopt when it is not.
    std::optional<std::string> withdrawn(std::int64_t run);

    // The log: every run entered, hidden or shown again, every ban and its end, and every
    // day's commitment is a leaf, appended in the transaction that made it.
    LogHead log_head();
    // The leaves first to last (inclusive, last < size), stopping early after max_bytes.
    std::vector<std::string> log_leaves(std::uint64_t first, std::uint64_t last,
                                        std::size_t max_bytes);
    // Proofs against the tree of size leaves; nullopt when the tree is not that large yet.
    std::optional<std::vector<std::string>> inclusion_proof(std::uint64_t index,
                                                            std::uint64_t size);
    std::optional<std::vector<std::string>> consistency_proof(std::uint64_t first,
                                                              std::uint64_t second);
    // The seed (32 raw bytes) of the Ed25519 key the log's checkpoints are signed with,
    // made with the store.
    std::string log_signing_seed();
    // Commits today and the next DAYS_AHEAD days where they are not yet (a store made
    // before the log keeps the seed of every day up to the one it was brought up to date).
    void commit_days(std::int64_t now_ms);
    // The tunnel of a day.
    DayTunnel day(const std::string& day);

    // Everything of from (runs with their ids, attempts, the secret, names, bests and
    // moderation) into to, which must hold no run yet, in one transaction of to's on one
    // consistent view of from's; the number of rows copied. Both are stores of this
    // server's version (opened as Stores, so brought up to date).
    static std::int64_t copy(Store& from, Store& to);

private:
    Moderated set_hidden(std::int64_t run, bool hide, const std::string& reason,
                         std::int64_t now_ms);
    // The seed of a day in a transaction: its commitment's (told from memory once read), or,
    // for a day of a store made before the log, the secret's.
    std::uint64_t day_seed(SqlConnection& db, const std::string& day);

    std::unique_ptr<SqlDatabase> database_;
    NameKey name_key_;
    std::string secret_;
    // Committed days never change: once read, a day's tunnel is told without the database.
    std::mutex days_mutex_;
    std::map<std::string, DayTunnel> days_;
    std::string first_day_; // the first day committed; those before have the secret's seeds
};

// The tunnel of a UTC day ("YYYY-MM-DD"): from the day and the server's secret, so nobody
// can know it before the day begins. A seed from 1 to 2^31 - 1.
std::uint64_t daily_seed(const std::string& secret, const std::string& day);

// Random bytes from the system, as hex.
std::string random_hex(std::size_t bytes);
