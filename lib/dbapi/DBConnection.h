#pragma once
// One connection to a data source, and the process-wide pool of them.
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "core/String.h"
#include "dbapi/DBLibrary.h"

// Rows of a query: every value as text; `null` marks SQL NULL values.
struct DBResult {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
    std::vector<std::vector<bool>> null;
};

class DBConnection {
public:
    // `dsn` is a data source name, or a connection string when it holds '='. Connects at
    // once; ok() tells whether it worked, error() why not. `user` and `password` may be null.
    DBConnection(const std::string& dsn, const char* user, const char* password);
    ~DBConnection();
    DBConnection(const DBConnection&) = delete;
    DBConnection& operator=(const DBConnection&) = delete;

    bool ok() const { return dbc_ != SQL_NULL_HDBC; }
    const std::string& error() const { return error_; }

    // A statement with its values bound as parameters (one '?' each). 0 when it ran; -1 with
    // error() set. `rows` receives the number of rows changed when given.
    int execute(const std::string& sql, const std::vector<std::string>& params = {}, long* rows = nullptr);
    // A query; the rows go into `out`.
    int query(const std::string& sql, const std::vector<std::string>& params, DBResult& out);
    // Transactions: off the automatic commit until commit or rollback.
    int begin();
    int commit();
    int rollback();

private:
    int run(const std::string& sql, const std::vector<std::string>& params, DBResult* out, long* rows);
    int endTran(SQLSMALLINT how);

    SQLHDBC dbc_ = SQL_NULL_HDBC;
    std::string error_;
};

class DBConnectionPool {
public:
    // Makes the process's pool for the data source: opens `initial` connections (at least
    // one, to check the source) and allows up to `max`. A pool made before is replaced; its
    // connections close as they are given back. 0 when the first connection opened, -1
    // otherwise (the reason in lastError() and the trace).
    static int init(const char* dsn, const char* user, const char* password, const char* unused,
                    int initial, int max);
    static int init(const std::string& dsn, const char* user, const char* password, const char* unused,
                    int initial, int max) {
        return init(dsn.c_str(), user, password, unused, initial, max);
    }
    static int init(const string& dsn, const char* user, const char* password, const char* unused,
                    int initial, int max) {
        return init(dsn.c_str(), user, password, unused, initial, max);
    }
    static DBConnectionPool* instance();
    static DBConnectionPool* Instance();
    // Closes the idle connections of the process's pool and gives out no more; connections
    // in use close as they come back. A later init makes a new pool.
    static void terminate();
    static std::string lastError();

    // A connection of the pool, waiting up to `waitSeconds` when all are in use; null when
    // none could be had.
    DBConnection* acquire(int waitSeconds = 30);
    void release(DBConnection* c);
    int size() const;
    // Connections open and free at this moment.
    int availableCount() const;
    const std::string& dsn() const { return dsn_; }
    ~DBConnectionPool();

private:
    DBConnectionPool(const std::string& dsn, const char* user, const char* password, int max);
    std::string dsn_, user_, password_;
    bool haveUser_ = false, havePassword_ = false;
    int max_;
    int opened_ = 0;
    int outstanding_ = 0;
    bool retired_ = false;
    std::vector<DBConnection*> idle_;
    mutable std::mutex lock_;
    std::condition_variable cv_;
    friend class DBConnectionHolder;
};

// A pool connection for one scope.
class DBConnectionHolder {
public:
    explicit DBConnectionHolder(int waitSeconds = 30);
    ~DBConnectionHolder();
    DBConnection* get() const { return conn_; }
    DBConnection* operator->() const { return conn_; }
    explicit operator bool() const { return conn_ != nullptr; }

private:
    DBConnectionPool* pool_;
    DBConnection* conn_;
};
