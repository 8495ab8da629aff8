// The store in one SQLite file. Writes queue for one writer, which commits everything
// waiting in one transaction and one flush to disk: a thousand submissions a second cost
// a few hundred flushes, and every one is on disk before it is answered. Readers each
// have a connection of their own and read beside the writer (write-ahead log).
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server/store.h"

namespace {

// How long a connection waits for the file's lock (another program holding it) before
// the request fails.
constexpr int BUSY_MS = 10000;
// The writer commits at most this many writes at once.
constexpr std::size_t BATCH = 256;

class SqliteConnection final : public SqlConnection {
public:
    SqliteConnection(const std::string& path, bool create)
    {
        // A link put at the store's path is not written through.
        const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0)
                          | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            const std::string why = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            db_ = nullptr;
            throw StoreError(path + ": " + why);
        }
        sqlite3_busy_timeout(db_, BUSY_MS);
        sqlite3_extended_result_codes(db_, 1);
    }
    ~SqliteConnection() override
    {
        for (auto& [sql, statement] : statements_)
            sqlite3_finalize(statement);
        sqlite3_close(db_);
    }

    SqlRows query(const char* sql, const std::vector<SqlParam>& params = {}) override
    {
        sqlite3_stmt* statement = prepare(sql);
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        for (std::size_t i = 0; i < params.size(); ++i) {
            char name[24];
            std::snprintf(name, sizeof name, "$%zu", i + 1);
            const int index = sqlite3_bind_parameter_index(statement, name);
            if (index == 0)
                continue;
            const SqlParam& p = params[i];
            const int bound = p.is_null ? sqlite3_bind_null(statement, index)
                : p.integer
                ? sqlite3_bind_int64(statement, index, p.number)
                : sqlite3_bind_text(statement, index, p.text.data(),
                                    static_cast<int>(p.text.size()), SQLITE_TRANSIENT);
            if (bound != SQLITE_OK)
                fail();
        }
        SqlRows rows;
        for (;;) {
            const int step = sqlite3_step(statement);
            if (step == SQLITE_DONE)
                break;
            if (step != SQLITE_ROW) {
                sqlite3_reset(statement);
                fail();
            }
            SqlRow row;
            const int columns = sqlite3_column_count(statement);
            for (int c = 0; c < columns; ++c) {
                if (sqlite3_column_type(statement, c) == SQLITE_NULL) {
                    row.emplace_back();
                    continue;
                }
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, c));
                row.emplace_back(std::string(text, static_cast<std::size_t>(
                                                       sqlite3_column_bytes(statement, c))));
            }
            rows.push_back(std::move(row));
        }
        sqlite3_reset(statement);
        return rows;
    }

    // Every page of source's, as one view of what it has committed (its writers go on
    // meanwhile: the store's log keeps their pages apart).
    void backup_from(SqliteConnection& source)
    {
        sqlite3_backup* backup = sqlite3_backup_init(db_, "main", source.db_, "main");
        if (backup == nullptr)
            fail();
        const int stepped = sqlite3_backup_step(backup, -1);
        sqlite3_backup_finish(backup);
        if (stepped != SQLITE_DONE)
            throw StoreError(sqlite3_errstr(stepped));
    }

    void exec(const char* sql)
    {
        if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            fail();
    }

private:
    sqlite3_stmt* prepare(const char* sql)
    {
        auto found = statements_.find(sql);
        if (found != statements_.end())
            return found->second;
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr)
            != SQLITE_OK)
            fail();
        statements_.emplace(sql, statement);
        return statement;
    }

    [[noreturn]] void fail()
    {
        throw StoreError(sqlite3_errmsg(db_));
    }

    sqlite3* db_ = nullptr;
    std::map<std::string, sqlite3_stmt*> statements_;
};

// A file that is not a store of the server's.
struct NotOurs {};

// Marks the file as a store of the server's, or finds it marked; throws NotOurs, before
// anything is written, for a database of another program's. An empty one is made a
// store; one made before stores were marked (the first store's tables, nothing else) is
// marked.
void claim(SqliteConnection& db)
{
    const SqlRows id = db.query("PRAGMA application_id");
    if (!id.empty() && id[0].at(0) == std::to_string(SQLITE_APPLICATION_ID))
        return;
    std::set<std::string> tables;
    for (const SqlRow& row : db.query("SELECT name FROM sqlite_master WHERE type = 'table'")) {
        const std::string table = row.at(0).value_or("");
        if (table.rfind("sqlite_", 0) != 0)
            tables.insert(table);
    }
    const std::set<std::string> first = {"secret", "attempts", "runs", "bests"};
    if (id.empty() || id[0].at(0) != "0" || !(tables.empty() || tables == first))
        throw NotOurs();
    db.exec(("PRAGMA application_id = " + std::to_string(SQLITE_APPLICATION_ID)).c_str());
}

class SqliteDatabase final : public SqlDatabase {
public:
    explicit SqliteDatabase(const std::string& path) : path_(path)
    {
        writer_connection_ = std::make_unique<SqliteConnection>(path, true);
        try {
            claim(*writer_connection_);
            // Nothing answered is lost when the server is killed, nor when the machine
            // stops: every commit reaches the disk before the writer goes on.
            writer_connection_->query("PRAGMA journal_mode = WAL");
            writer_connection_->exec("PRAGMA synchronous = FULL");
        } catch (const NotOurs&) {
            throw StoreError(path + " is not a skarvolt-server store; left as it is");
        } catch (const StoreError& failure) {
            throw StoreError(path + ": " + failure.what());
        }
        writer_ = std::thread([this] { write_loop(); });
    }

    ~SqliteDatabase() override
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_writer_.notify_all();
        writer_.join();
    }

    void write(const std::function<bool(SqlConnection&)>& work) override
    {
        Job job{&work, {}};
        std::future<void> done = job.done.get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_writer_.notify_one();
        done.get();
    }

    void read(const std::function<void(SqlConnection&)>& work) override
    {
        std::unique_ptr<SqliteConnection> connection;
        {
            std::lock_guard lock(mutex_);
            if (!readers_.empty()) {
                connection = std::move(readers_.back());
                readers_.pop_back();
            }
        }
        if (!connection)
            connection = std::make_unique<SqliteConnection>(path_, false);
        connection->exec("BEGIN");
        try {
            work(*connection);
        } catch (...) {
            connection->exec("ROLLBACK");
            give_back(std::move(connection));
            throw;
        }
        connection->exec("COMMIT");
        give_back(std::move(connection));
    }

    const char* serial_key() const override { return "INTEGER PRIMARY KEY"; }
    const char* schema_lock() const override { return ""; }
    const char* list_tables() const override
    {
        return "SELECT name FROM sqlite_master WHERE type = 'table'";
    }
    const char* list_columns() const override
    {
        return "SELECT name FROM pragma_table_info($1) ORDER BY cid";
    }
    std::string describe() const override { return "the SQLite file " + path_; }

private:
    struct Job {
        const std::function<bool(SqlConnection&)>* work;
        std::promise<void> done;
    };

    void give_back(std::unique_ptr<SqliteConnection> connection)
    {
        std::lock_guard lock(mutex_);
        readers_.push_back(std::move(connection));
    }

    // Each job in a savepoint of its own, so that one that refuses or fails takes nothing
    // of the others with it; then one commit for all.
    void write_loop()
    {
        for (;;) {
            std::vector<Job> batch;
            {
                std::unique_lock lock(mutex_);
                wake_writer_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                if (jobs_.empty())
                    return;
                while (!jobs_.empty() && batch.size() < BATCH) {
                    batch.push_back(std::move(jobs_.front()));
                    jobs_.pop_front();
                }
            }
            std::vector<std::exception_ptr> failed(batch.size());
            std::exception_ptr commit_failed;
            SqliteConnection& db = *writer_connection_;
            try {
                db.exec("BEGIN IMMEDIATE");
                for (std::size_t i = 0; i < batch.size(); ++i) {
                    db.exec("SAVEPOINT job");
                    bool keep = false;
                    try {
                        keep = (*batch[i].work)(db);
                    } catch (...) {
                        failed[i] = std::current_exception();
                    }
                    if (!keep)
                        db.exec("ROLLBACK TO job");
                    db.exec("RELEASE job");
                }
                db.exec("COMMIT");
            } catch (...) {
                commit_failed = std::current_exception();
                try {
                    db.exec("ROLLBACK");
                } catch (...) {
                }
            }
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (commit_failed)
                    batch[i].done.set_exception(commit_failed);
                else if (failed[i])
                    batch[i].done.set_exception(failed[i]);
                else
                    batch[i].done.set_value();
            }
        }
    }

    std::string path_;
    std::unique_ptr<SqliteConnection> writer_connection_;
    std::thread writer_;
    std::mutex mutex_;
    std::condition_variable wake_writer_;
    std::deque<Job> jobs_;
    bool stopping_ = false;
    std::vector<std::unique_ptr<SqliteConnection>> readers_;
};

} // namespace

namespace {

// Refuses what may not be the store's file, or one of SQLite's beside it: a symbolic link
// (written through, it would change whatever it names) or anything but a regular file (a
// FIFO would hang the open).
void check_file(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISLNK(st.st_mode))
        throw StoreError(path + " is a symbolic link, not the store's own file; left as it is");
    if (!S_ISREG(st.st_mode))
        throw StoreError(path + " is not a regular file");
}

// The file (made where missing, when create) readable and writable by its owner only:
// the store holds the secret every day's tunnel comes from. One of another user's is left
// as it is.
void keep_private(const std::string& path, bool create)
{
    const int fd = open(path.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0),
                        S_IRUSR | S_IWUSR);
    if (fd < 0) {
        if (errno == ENOENT && !create)
            return;
        throw StoreError(path + ": " + std::strerror(errno));
    }
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular && st.st_uid == geteuid() && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        fchmod(fd, st.st_mode & S_IRWXU);
    close(fd);
    if (!regular)
        throw StoreError(path + " is not a regular file");
}

// The folder and its parents, made as the owner's own where they are missing.
void make_folders(const std::string& path)
{
    for (std::size_t at = 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/')
            continue;
        const std::string part = path.substr(0, at);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            throw StoreError("cannot make " + part + ": " + std::strerror(errno));
    }
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw StoreError(path + " is not a folder");
}

} // namespace

std::unique_ptr<SqlDatabase> open_sqlite(const std::string& path)
{
    // Each opened before SQLite opens the store: closing a file of the store later would
    // drop the locks SQLite holds on it.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        check_file(path + suffix);
    keep_private(path, true);
    for (const char* suffix : {"-wal", "-shm", "-journal"})
        keep_private(path + suffix, false);
    // What SQLite makes beside the store (its log, its shared memory) is the owner's alone
    // too.
    const mode_t mask = umask(S_IRWXG | S_IRWXO);
    try {
        auto database = std::make_unique<SqliteDatabase>(path);
        umask(mask);
        return database;
    } catch (...) {
        umask(mask);
        throw;
    }
}

std::unique_ptr<SqlDatabase> open_sqlite_folder(const std::string& folder)
{
    make_folders(folder);
    struct stat st {};
    if (stat(folder.c_str(), &st) == 0
        && (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0)
        std::fprintf(stderr,
                     "skarvolt-server: warning: other users may read or write in %s (mode %03o):"
                     " chmod go-rwx it\n",
                     folder.c_str(), static_cast<unsigned>(st.st_mode & 0777));
    return open_sqlite(folder + "/" + SQLITE_FILE);
}

void backup_sqlite(const std::string& store_path, const std::string& file)
{
    struct stat store {};
    if (stat(store_path.c_str(), &store) != 0)
        throw StoreError(store_path + ": " + std::strerror(errno));
    check_file(store_path);
    // Written over, the store would be lost with its copy.
    struct stat target {};
    if (stat(file.c_str(), &target) == 0 && target.st_dev == store.st_dev
        && target.st_ino == store.st_ino)
        throw StoreError(file + " is the store itself");
    if (stat(file.c_str(), &target) == 0 && !S_ISREG(target.st_mode))
        throw StoreError(file + " is not a regular file");

    SqliteConnection source(store_path, false);
    const SqlRows id = source.query("PRAGMA application_id");
    if (id.empty() || id[0].at(0) != std::to_string(SQLITE_APPLICATION_ID))
        throw StoreError(store_path + " is not a skarvolt-server store");

    // Beside the file, so the last step is a rename on one file system.
    std::string temporary = file + ".XXXXXX";
    const mode_t mask = umask(S_IRWXG | S_IRWXO);
    const int fd = mkstemp(temporary.data());
    umask(mask);
    if (fd < 0)
        throw StoreError(file + ": " + std::strerror(errno));
    close(fd);
    auto remove_temporary = [&] {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"})
            unlink((temporary + suffix).c_str());
    };
    try {
        {
            SqliteConnection copy(temporary, false);
            copy.backup_from(source);
            // What was copied reads whole before it takes the file's place.
            const SqlRows checked = copy.query("PRAGMA quick_check");
            if (checked.empty() || checked[0].at(0) != "ok")
                throw StoreError("the copy does not read back whole: "
                                 + checked.at(0).at(0).value_or("?"));
        }
        const int written = open(temporary.c_str(), O_RDONLY | O_CLOEXEC);
        if (written < 0 || fsync(written) != 0) {
            const int error = errno;
            if (written >= 0)
                close(written);
            throw StoreError(file + ": " + std::strerror(error));
        }
        close(written);
        if (rename(temporary.c_str(), file.c_str()) != 0)
            throw StoreError(file + ": " + std::strerror(errno));
    } catch (...) {
        remove_temporary();
        throw;
    }
    remove_temporary(); // what SQLite may have left beside it
    // The rename itself on disk.
    const std::size_t slash = file.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
    const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
}
