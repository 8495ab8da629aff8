// The store in a PostgreSQL database, which several servers may share: each request takes
// a connection of this server's own for one transaction, and PostgreSQL keeps the
// servers' writes apart. A database that stops answering (stopped, restarting, its
// machine gone) holds no request for long: connecting, each statement and the wait for a
// connection of the pool are bounded, and the request is answered busy (StoreBusy).
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <libpq-fe.h>
#include <poll.h>

#include "server/store.h"

namespace {

// How long a connection may take to be made, and a statement to be answered.
constexpr char CONNECT_TIMEOUT_S[] = "5";
constexpr char STATEMENT_TIMEOUT[] = "-c statement_timeout=5000";
// The statement's own limit is PostgreSQL's to keep; a database that cannot (stopped, or
// its machine gone) is given this long before the connection is given up.
constexpr auto ANSWER_WAIT = std::chrono::milliseconds(7000);
// How long a request waits for a connection of the pool when all are busy.
constexpr auto POOL_WAIT = std::chrono::milliseconds(2000);

using Deadline = std::chrono::steady_clock::time_point;

// The connection broke (the database restarted, or went away): the transaction may be
// tried once more on a new one.
struct ConnectionLost : StoreBusy {
    using StoreBusy::StoreBusy;
};

std::string first_line(const std::string& text)
{
    return text.substr(0, text.find('\n'));
}

class PostgresConnection final : public SqlConnection {
public:
    explicit PostgresConnection(const std::string& uri)
    {
        // The address's own settings (put last) win over these.
        const char* keys[] = {"connect_timeout", "keepalives",         "keepalives_idle",
                              "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                              "options",         "dbname",             nullptr};
        const char* values[] = {CONNECT_TIMEOUT_S, "1", "10", "5", "3", "10000",
                                STATEMENT_TIMEOUT, uri.c_str(), nullptr};
        db_ = PQconnectdbParams(keys, values, 1);
        if (PQstatus(db_) != CONNECTION_OK) {
            const std::string why = PQerrorMessage(db_);
            PQfinish(db_);
            throw StoreError("cannot connect to PostgreSQL: " + first_line(why));
        }
        // The store's own notices (a table that is there already) are nobody's business.
        PQsetNoticeProcessor(db_, [](void*, const char*) {}, nullptr);
        // Sent and read without blocking, so that the wait for an answer is bounded.
        PQsetnonblocking(db_, 1);
    }
    ~PostgresConnection() override { PQfinish(db_); }

    bool broken() const { return lost_ || PQstatus(db_) != CONNECTION_OK; }

    void unlimited() override
    {
        query("SET LOCAL statement_timeout = 0");
        unlimited_ = true;
    }
    // At the end of each transaction.
    void limited() { unlimited_ = false; }

    SqlRows query(const char* sql, const std::vector<SqlParam>& params = {}) override
    {
        std::vector<std::string> texts;
        texts.reserve(params.size());
        for (const SqlParam& p : params)
            texts.push_back(p.integer ? std::to_string(p.number) : p.text);
        std::vector<const char*> values;
        for (std::size_t i = 0; i < texts.size(); ++i)
            values.push_back(params[i].is_null ? nullptr : texts[i].c_str());
        const Deadline deadline = std::chrono::steady_clock::now() + ANSWER_WAIT;
        if (!PQsendQueryParams(db_, sql, static_cast<int>(values.size()), nullptr,
                               values.data(), nullptr, nullptr, 0))
            lose();
        for (;;) {
            const int flushed = PQflush(db_);
            if (flushed < 0)
                lose();
            if (flushed == 0)
                break;
            wait(POLLOUT | POLLIN, deadline);
            if (!PQconsumeInput(db_))
                lose();
        }
        PGresult* result = nullptr;
        for (;;) {
            while (PQisBusy(db_)) {
                wait(POLLIN, deadline);
                if (!PQconsumeInput(db_))
                    lose();
            }
            PGresult* next = PQgetResult(db_);
            if (next == nullptr)
                break;
            // One statement gives one result; the first error is the one to tell.
            if (result == nullptr)
                result = next;
            else
                PQclear(next);
        }
        if (result == nullptr)
            lose();
        const ExecStatusType status = PQresultStatus(result);
        if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
            const std::string why = first_line(PQresultErrorMessage(result));
            const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
            const std::string code = state != nullptr ? state : "";
            PQclear(result);
            // Connection failures (08...), a server shutting down (57P...): the connection
            // is gone.
            if (PQstatus(db_) != CONNECTION_OK || code.rfind("08", 0) == 0
                || code.rfind("57P", 0) == 0) {
                lost_ = true;
                throw ConnectionLost("PostgreSQL: " + why);
            }
            // Its own time limit (57014), or a lock not had in time (55P03).
            if (code == "57014" || code == "55P03")
                throw StoreBusy("PostgreSQL: " + why);
            throw StoreError("PostgreSQL: " + why);
        }
        SqlRows rows;
        const int count = PQntuples(result);
        const int columns = PQnfields(result);
        for (int r = 0; r < count; ++r) {
            SqlRow row;
            for (int c = 0; c < columns; ++c) {
                if (PQgetisnull(result, r, c))
                    row.emplace_back();
                else
                    row.emplace_back(std::string(PQgetvalue(result, r, c),
                                                 static_cast<std::size_t>(PQgetlength(result, r, c))));
            }
            rows.push_back(std::move(row));
        }
        PQclear(result);
        return rows;
    }

private:
    [[noreturn]] void lose()
    {
        lost_ = true;
        throw ConnectionLost("PostgreSQL: " + first_line(PQerrorMessage(db_)));
    }

    // Until the socket is ready for events, or the deadline (unless unlimited), when the
    // connection is given up: a database that answers nothing for so long is not there.
    void wait(short events, Deadline deadline)
    {
        pollfd socket{PQsocket(db_), events, 0};
        for (;;) {
            int timeout_ms = -1;
            if (!unlimited_) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    lost_ = true;
                    throw StoreBusy("PostgreSQL did not answer within "
                                    + std::to_string(ANSWER_WAIT.count() / 1000) + " s");
                }
                timeout_ms = static_cast<int>(left.count());
            }
            const int ready = poll(&socket, 1, timeout_ms);
            if (ready > 0)
                return;
            if (ready < 0 && errno != EINTR) {
                lost_ = true;
                throw ConnectionLost(std::string("PostgreSQL: ") + std::strerror(errno));
            }
        }
    }

    PGconn* db_ = nullptr;
    bool lost_ = false;
    bool unlimited_ = false;
};

class PostgresDatabase final : public SqlDatabase {
public:
    PostgresDatabase(const std::string& uri, int connections) : uri_(uri), most_(connections)
    {
        // Connects once now, so that a wrong address is said at start-up.
        auto first = std::make_unique<PostgresConnection>(uri_);
        const SqlRows where = first->query(
            "SELECT current_database(), COALESCE(inet_server_addr()::text, 'a local socket')", {});
        description_ = "the PostgreSQL database " + where.at(0).at(0).value_or("?") + " on "
                       + where.at(0).at(1).value_or("?");
        give_back(std::move(first));
    }

    void write(const std::function<bool(SqlConnection&)>& work) override
    {
        transaction([&](SqlConnection& db) { return work(db); });
    }

    void read(const std::function<void(SqlConnection&)>& work) override
    {
        transaction([&](SqlConnection& db) {
            work(db);
            return true;
        });
    }

    const char* serial_key() const override { return "BIGSERIAL PRIMARY KEY"; }
    // Servers started together would each make the tables, and all but one fail.
    const char* schema_lock() const override
    {
        return "SELECT pg_advisory_xact_lock(hashtext('skarvolt-server schema'))";
    }
    const char* log_lock() const override
    {
        return "SELECT pg_advisory_xact_lock(hashtext('skarvolt-server log'))";
    }
    const char* list_tables() const override
    {
        return "SELECT tablename FROM pg_tables WHERE schemaname = current_schema()";
    }
    const char* list_columns() const override
    {
        return "SELECT column_name FROM information_schema.columns"
               " WHERE table_schema = current_schema() AND table_name = $1"
               " ORDER BY ordinal_position";
    }
    // Each column that counts up by itself (a BIGSERIAL's sequence) goes on after the
    // highest id copied.
    void renumber(SqlConnection& db, const std::string& table) const override
    {
        for (const SqlRow& row : db.query(
                 "SELECT column_name FROM information_schema.columns"
                 " WHERE table_schema = current_schema() AND table_name = $1"
                 " AND column_default LIKE 'nextval(%'",
                 {table})) {
            const std::string column = row.at(0).value_or("");
            db.query(("SELECT setval(pg_get_serial_sequence($1, $2), COALESCE(MAX(" + column
                      + "), 0) + 1, false) FROM " + table)
                         .c_str(),
                     {table, column});
        }
    }
    std::string describe() const override { return description_; }

private:
    // A connection found broken (the database restarted) costs the request nothing: the
    // work is tried once more on a new connection. It may run twice: what it did the first
    // time was not kept, unless the commit was, and then it finds its own work done (a run
    // entered once, an attempt that timed it).
    void transaction(const std::function<bool(SqlConnection&)>& work)
    {
        for (int tried = 0;; ++tried) {
            std::unique_ptr<PostgresConnection> db = take();
            try {
                db->query("BEGIN", {});
                const bool keep = work(*db);
                db->query(keep ? "COMMIT" : "ROLLBACK", {});
                db->limited();
            } catch (const StoreBusy& busy) {
                const bool lost = db->broken();
                if (!lost)
                    roll_back(*db);
                give_back(std::move(db));
                if (lost && tried == 0 && dynamic_cast<const ConnectionLost*>(&busy) != nullptr)
                    continue;
                outage(busy.what());
                throw StoreBusy(busy.what());
            } catch (...) {
                if (!db->broken())
                    roll_back(*db);
                give_back(std::move(db));
                throw;
            }
            give_back(std::move(db));
            back_up();
            return;
        }
    }

    static void roll_back(PostgresConnection& db)
    {
        try {
            db.query("ROLLBACK", {});
        } catch (...) {
        }
        db.limited();
    }

    // A connection of the pool, or a new one while there are fewer than most_; while the
    // database is away, one request at a time tries a new connection and the others are
    // answered busy at once.
    std::unique_ptr<PostgresConnection> take()
    {
        std::unique_lock lock(mutex_);
        bool probe = false;
        if (down_) {
            if (probing_)
                throw StoreBusy("PostgreSQL is unreachable");
            probing_ = probe = true;
        } else if (!returned_.wait_for(lock, POOL_WAIT,
                                       [this] { return !idle_.empty() || open_ < most_; })) {
            throw StoreBusy("no connection to PostgreSQL free within "
                            + std::to_string(POOL_WAIT.count() / 1000) + " s");
        }
        if (!probe && !idle_.empty()) {
            std::unique_ptr<PostgresConnection> db = std::move(idle_.back());
            idle_.pop_back();
            return db;
        }
        ++open_;
        lock.unlock();
        try {
            auto db = std::make_unique<PostgresConnection>(uri_);
            lock.lock();
            probing_ = probing_ && !probe;
            return db;
        } catch (const StoreError& failure) {
            lock.lock();
            --open_;
            probing_ = probing_ && !probe;
            returned_.notify_one();
            lock.unlock();
            outage(failure.what());
            throw StoreBusy(failure.what());
        }
    }

    // A broken connection is dropped, and with it those waiting in the pool, which broke
    // too when the database went (or restarted); the next request opens a new one.
    void give_back(std::unique_ptr<PostgresConnection> db)
    {
        std::vector<std::unique_ptr<PostgresConnection>> dropped;
        {
            std::lock_guard lock(mutex_);
            if (db->broken()) {
                --open_;
                dropped = std::move(idle_);
                idle_.clear();
                open_ -= static_cast<int>(dropped.size());
            } else {
                idle_.push_back(std::move(db));
            }
            returned_.notify_all();
        }
    }

    // Said once when the database is lost, and once when it answers again: never once a
    // request.
    void outage(const std::string& why)
    {
        std::lock_guard lock(mutex_);
        if (down_)
            return;
        down_ = true;
        std::fprintf(stderr, "skarvolt-server: %s does not answer (%s); requests are answered"
                             " 503 until it does\n",
                     description_.c_str(), why.c_str());
    }

    void back_up()
    {
        std::lock_guard lock(mutex_);
        if (!down_)
            return;
        down_ = false;
        std::fprintf(stderr, "skarvolt-server: %s answers again\n", description_.c_str());
    }

    std::string uri_;
    int most_;
    int open_ = 1; // the first, made by the constructor
    std::string description_;
    std::mutex mutex_;
    std::condition_variable returned_;
    std::vector<std::unique_ptr<PostgresConnection>> idle_;
    bool down_ = false;
    bool probing_ = false;
};

} // namespace

std::unique_ptr<SqlDatabase> open_postgres(const std::string& uri, int connections)
{
    return std::make_unique<PostgresDatabase>(uri, connections);
}
