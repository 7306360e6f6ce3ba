/*
 * Runs SQL through ODBC and shares open connections among threads. A connection opens in its
 * constructor and leaves an error text on failure; its statements all go through one routine that
 * prepares, binds, executes and fetches. A pool lends idle connections, opens more up to its
 * maximum and takes them back on release. One current pool sits behind a global lock, and a
 * replaced or terminated pool is set aside until a later init finds none of its connections lent
 * out. Where both locks are needed, the global one is taken before the pool's own. DBLibrary must
 * be loaded first.
 */
#include "dbapi/DBConnection.h"

#include <chrono>

namespace {
// A value inside an ODBC connection string: as it is when plain, else braced with '}' doubled
// (drivers that parse the string themselves do not all take braces).
std::string braced(const std::string& v) {
    if (v.find_first_of(";{}=[](),?*!@ ") == std::string::npos) return v;
    std::string out = "{";
    for (char c : v) {
        out += c;
        if (c == '}') out += '}';
    }
    return out + "}";
}

// Guards gPool, gRetired and gPoolError; the counts and idle list inside a pool have that pool's
// own lock_.
std::mutex gPoolLock;
DBConnectionPool* gPool = nullptr;
// Pools replaced or terminated: kept (a connection of theirs may still be out), freed once
// nothing of theirs is in use when the next pool is made.
// (On the heap and never freed itself: the pools it holds stay reachable to the end.)
std::vector<DBConnectionPool*>& gRetired = *new std::vector<DBConnectionPool*>;
std::string gPoolError;
}  // namespace

// dbc_ is set only after everything has succeeded. Each failure after the handle is allocated
// frees it on the spot, so the destructor has nothing to do for a connection that never opened.
DBConnection::DBConnection(const std::string& dsn, const char* user, const char* password) {
    if (!DBLibrary::loaded()) {
        error_ = "the database library is not initialised";
        return;
    }
    const DBFunctions& f = DBLibrary::fn();
    SQLHDBC h = SQL_NULL_HDBC;
    if (!SQL_SUCCEEDED(f.AllocHandle(SQL_HANDLE_DBC, DBLibrary::environment(), &h))) {
        error_ = "no connection handle";
        return;
    }
    // A source without '=' is a bare name to be put after "DSN=", where a ';' would end the name
    // early and start another keyword.
    if (dsn.find('=') == std::string::npos && dsn.find_first_of(";{}") != std::string::npos) {
        error_ = "the data source name " + dsn + " holds ';', '{' or '}'";
        f.FreeHandle(SQL_HANDLE_DBC, h);
        return;
    }
    // A bare name "sales" with user "joe" gives "DSN=sales;UID=joe;". Anything holding '=' is
    // taken as a connection string already.
    std::string cs = dsn.find('=') != std::string::npos ? dsn : "DSN=" + dsn + ";";
    if (user && *user) cs += "UID=" + braced(user) + ";";
    if (password && *password) cs += "PWD=" + braced(password) + ";";
    SQLCHAR outbuf[1024];
    SQLSMALLINT outlen = 0;
    // Taken before connecting, because the driver manager loads the driver's library during that
    // call; keepLoadedSince can then tell which objects are new.
    std::set<std::string> before = DBLibrary::loadedObjects();
    SQLRETURN rc = f.DriverConnect(h, nullptr, (SQLCHAR*)cs.c_str(), SQL_NTS, outbuf, sizeof outbuf, &outlen,
                                   SQL_DRIVER_NOPROMPT);
    if (!SQL_SUCCEEDED(rc)) {
        // The diagnostics belong to the handle, so they are read before it is freed. The text is
        // masked because dsn may be a full connection string with a password in it.
        error_ = dbMaskSecrets("cannot connect to data source " + dsn + ": " +
                               DBLibrary::diagnostics(SQL_HANDLE_DBC, h));
        dbtrace("DBConnection: %s\n", error_.c_str());
        f.FreeHandle(SQL_HANDLE_DBC, h);
        return;
    }
    DBLibrary::keepLoadedSince(before);
    // Every statement is its own transaction unless begin() says otherwise.
    f.SetConnectAttr(h, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0);
    dbc_ = h;
    dbtrace("DBConnection: connected to %s\n", dsn.c_str());
}

DBConnection::~DBConnection() {
    if (dbc_ == SQL_NULL_HDBC) return;
    const DBFunctions& f = DBLibrary::fn();
    f.Disconnect(dbc_);
    f.FreeHandle(SQL_HANDLE_DBC, dbc_);
}

// Common path of execute() and query(): returns 0, or -1 with the reason in error_. Values travel
// as bound text parameters, never pasted into the SQL, and a null out or rows means that result is
// not wanted.
int DBConnection::run(const std::string& sql, const std::vector<std::string>& params, DBResult* out,
                      long* rows) {
    if (!ok()) {
        if (error_.empty()) error_ = "not connected";
        return -1;
    }
    const DBFunctions& f = DBLibrary::fn();
    SQLHSTMT st = SQL_NULL_HSTMT;
    if (!SQL_SUCCEEDED(f.AllocHandle(SQL_HANDLE_STMT, dbc_, &st))) {
        error_ = "no statement handle: " + DBLibrary::diagnostics(SQL_HANDLE_DBC, dbc_);
        return -1;
    }
    // Reads the diagnostics before freeing the statement they hang on, and returns -1 so that
    // callers can return its result directly.
    auto fail = [&](const char* what) {
        error_ = std::string(what) + ": " + DBLibrary::diagnostics(SQL_HANDLE_STMT, st);
        dbtrace("DBConnection: %s (%s)\n", error_.c_str(), sql.c_str());
        f.FreeHandle(SQL_HANDLE_STMT, st);
        return -1;
    };
    if (!SQL_SUCCEEDED(f.Prepare(st, (SQLCHAR*)sql.c_str(), SQL_NTS))) return fail("cannot prepare the statement");
    // Sized in full before the loop: the driver keeps the address of each element until Execute,
    // so the vector must not grow and move.
    std::vector<SQLLEN> lens(params.size());
    for (size_t i = 0; i < params.size(); ++i) {
        lens[i] = static_cast<SQLLEN>(params[i].size());
        // ODBC numbers parameters from 1. An empty string is declared with column size 1, since a
        // size of 0 can be rejected, while its real length of 0 still goes in lens.
        SQLRETURN rc = f.BindParameter(st, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                                       SQL_VARCHAR, params[i].size() ? params[i].size() : 1, 0,
                                       (SQLPOINTER)params[i].data(), lens[i], &lens[i]);
        if (!SQL_SUCCEEDED(rc)) return fail("cannot bind a parameter");
    }
    SQLRETURN rc = f.Execute(st);
    // SQL_NO_DATA is what an UPDATE or DELETE that matched no row returns, so it counts as
    // success.
    if (!SQL_SUCCEEDED(rc) && rc != SQL_NO_DATA) return fail("the statement failed");
    if (rows) {
        SQLLEN n = 0;
        f.RowCount(st, &n);
        *rows = static_cast<long>(n);
    }
    if (out) {
        // Emptied only once the statement has run: a failed prepare or execute leaves the caller's
        // old result alone, while a failed fetch leaves the rows read so far.
        out->columns.clear();
        out->rows.clear();
        out->null.clear();
        SQLSMALLINT ncols = 0;
        f.NumResultCols(st, &ncols);
        for (SQLSMALLINT c = 1; c <= ncols; ++c) {
            SQLCHAR name[256] = {0};
            SQLSMALLINT nlen = 0, type = 0, digits = 0, nullable = 0;
            SQLULEN size = 0;
            f.DescribeCol(st, static_cast<SQLUSMALLINT>(c), name, sizeof name, &nlen, &type, &size, &digits,
                          &nullable);
            out->columns.emplace_back(reinterpret_cast<char*>(name));
        }
        while ((rc = f.Fetch(st)) != SQL_NO_DATA) {
            if (!SQL_SUCCEEDED(rc)) return fail("cannot fetch a row");
            std::vector<std::string> row;
            std::vector<bool> nulls;
            for (SQLSMALLINT c = 1; c <= ncols; ++c) {
                std::string v;
                bool isNull = false;
                char buf[4096];
                // Long values come in pieces. With 5000 characters the first call reports 5000 and
                // fills the buffer, so 4095 are kept; the second reports the remaining 905 and
                // returns SQL_SUCCESS, which ends the loop.
                for (;;) {
                    SQLLEN ind = 0;
                    SQLRETURN g = f.GetData(st, static_cast<SQLUSMALLINT>(c), SQL_C_CHAR, buf, sizeof buf, &ind);
                    if (g == SQL_NO_DATA) break;
                    if (!SQL_SUCCEEDED(g)) return fail("cannot read a value");
                    if (ind == SQL_NULL_DATA) {
                        isNull = true;
                        break;
                    }
                    // The indicator is the length still left before this call, not the bytes
                    // delivered, and SQL_NO_TOTAL is negative, so both cases are settled before
                    // the cast. The last byte of a full buffer is the terminator.
                    size_t got = (ind == SQL_NO_TOTAL || ind >= static_cast<SQLLEN>(sizeof buf))
                                     ? sizeof buf - 1
                                     : static_cast<size_t>(ind);
                    v.append(buf, got);
                    if (g == SQL_SUCCESS) break;  // no more pieces
                }
                // A NULL is stored as an empty string, and the flag at the same place in null
                // tells it from a real empty value.
                row.push_back(std::move(v));
                nulls.push_back(isNull);
            }
            out->rows.push_back(std::move(row));
            out->null.push_back(std::move(nulls));
        }
    }
    f.FreeHandle(SQL_HANDLE_STMT, st);
    return 0;
}

int DBConnection::execute(const std::string& sql, const std::vector<std::string>& params, long* rows) {
    return run(sql, params, nullptr, rows);
}

int DBConnection::query(const std::string& sql, const std::vector<std::string>& params, DBResult& out) {
    return run(sql, params, &out, nullptr);
}

// ODBC has no call to begin: with autocommit off, the next statement opens a transaction that
// lasts until commit() or rollback().
int DBConnection::begin() {
    if (!ok()) return -1;
    SQLRETURN rc = DBLibrary::fn().SetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_OFF, 0);
    if (!SQL_SUCCEEDED(rc)) {
        error_ = "cannot begin a transaction: " + DBLibrary::diagnostics(SQL_HANDLE_DBC, dbc_);
        return -1;
    }
    return 0;
}

int DBConnection::endTran(SQLSMALLINT how) {
    if (!ok()) return -1;
    const DBFunctions& f = DBLibrary::fn();
    SQLRETURN rc = f.EndTran(SQL_HANDLE_DBC, dbc_, how);
    f.SetConnectAttr(dbc_, SQL_ATTR_AUTOCOMMIT, (SQLPOINTER)SQL_AUTOCOMMIT_ON, 0);
    if (!SQL_SUCCEEDED(rc)) {
        error_ = "cannot end the transaction: " + DBLibrary::diagnostics(SQL_HANDLE_DBC, dbc_);
        return -1;
    }
    return 0;
}

int DBConnection::commit() { return endTran(SQL_COMMIT); }
int DBConnection::rollback() { return endTran(SQL_ROLLBACK); }

// ----------------------------------------------------------------------- pool

DBConnectionPool::DBConnectionPool(const std::string& dsn, const char* user, const char* password, int max)
    : dsn_(dsn), max_(max < 1 ? 1 : max) {
    // The flags remember whether a pointer was given at all, so that acquire() can pass null
    // again.
    if (user) user_ = user, haveUser_ = true;
    if (password) password_ = password, havePassword_ = true;
}

// Only idle connections are closed here, so a pool may be deleted only when none is lent out;
// init() checks that first.
DBConnectionPool::~DBConnectionPool() {
    for (DBConnection* c : idle_) delete c;
}

int DBConnectionPool::init(const char* dsn, const char* user, const char* password, const char*, int initial,
                           int max) {
    if (!dsn || !*dsn) {
        std::lock_guard<std::mutex> g(gPoolLock);
        gPoolError = "no data source name";
        return -1;
    }
    if (!DBLibrary::loaded()) {
        std::lock_guard<std::mutex> g(gPoolLock);
        gPoolError = "the database library is not initialised (DBLibrary::init)";
        dbtrace("DBConnectionPool::init: %s\n", gPoolError.c_str());
        return -1;
    }
    // The new pool is filled before gPoolLock is taken, so slow connects do not hold up instance()
    // and the old pool stays in use meanwhile.
    DBConnectionPool* p = new DBConnectionPool(dsn, user, password, max);
    // With a maximum of 5, an initial count of 0 becomes 1 and one of 9 becomes 5.
    int want = initial < 1 ? 1 : (initial > p->max_ ? p->max_ : initial);
    for (int i = 0; i < want; ++i) {
        DBConnection* c = new DBConnection(dsn, user, password);
        if (!c->ok()) {
            std::string e = c->error();
            delete c;
            // If even the first connection fails, the new pool is dropped and the current one
            // stays in place.
            if (i == 0) {
                delete p;
                std::lock_guard<std::mutex> g(gPoolLock);
                gPoolError = e;
                return -1;
            }
            break;  // fewer than asked: more are opened on demand
        }
        p->idle_.push_back(c);
        p->opened_++;
    }
    dbtrace("DBConnectionPool::init: %d connections to %s (at most %d)\n", p->opened_, dsn, p->max_);
    std::lock_guard<std::mutex> g(gPoolLock);
    if (gPool) {
        std::lock_guard<std::mutex> pg(gPool->lock_);
        gPool->retired_ = true;  // its connections close as they come back; the object stays
        for (DBConnection* c : gPool->idle_) delete c;
        // What is left in opened_ is the connections not idle: 5 opened with 3 idle leaves 2.
        gPool->opened_ -= static_cast<int>(gPool->idle_.size());
        gPool->idle_.clear();
        gRetired.push_back(gPool);
    }
    // The pool retired just above is looked at too, so it goes at once if nothing of it is lent
    // out.
    for (auto it = gRetired.begin(); it != gRetired.end();) {
        bool idle;
        {
            // The inner block lets go of the lock before the delete, because the mutex is a member
            // of the pool being deleted.
            std::lock_guard<std::mutex> pg((*it)->lock_);
            idle = (*it)->outstanding_ == 0;
        }
        if (idle) {
            delete *it;
            it = gRetired.erase(it);
        } else {
            ++it;
        }
    }
    gPool = p;
    return 0;
}

DBConnectionPool* DBConnectionPool::Instance() { return instance(); }

// Afterwards instance() returns null, and a second call does nothing. The pool object itself
// stays, so connections still out can be released to it.
void DBConnectionPool::terminate() {
    std::lock_guard<std::mutex> g(gPoolLock);
    if (!gPool) return;
    {
        std::lock_guard<std::mutex> pg(gPool->lock_);
        gPool->retired_ = true;
        for (DBConnection* c : gPool->idle_) delete c;
        gPool->opened_ -= static_cast<int>(gPool->idle_.size());
        gPool->idle_.clear();
    }
    gRetired.push_back(gPool);
    gPool = nullptr;
}

DBConnectionPool* DBConnectionPool::instance() {
    std::lock_guard<std::mutex> g(gPoolLock);
    return gPool;
}

std::string DBConnectionPool::lastError() {
    std::lock_guard<std::mutex> g(gPoolLock);
    return gPoolError;
}

// Returns null when the pool is retired, the wait runs out or a new connection fails to open.
// Anything else must go back through release() on this same pool.
DBConnection* DBConnectionPool::acquire(int waitSeconds) {
    std::unique_lock<std::mutex> g(lock_);
    // Fixed once, so being woken without getting a connection does not lengthen the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds < 0 ? 0 : waitSeconds);
    for (;;) {
        if (retired_) return nullptr;
        if (!idle_.empty()) {
            DBConnection* c = idle_.back();
            idle_.pop_back();
            ++outstanding_;
            return c;
        }
        if (opened_ < max_) {
            // The place is reserved before the lock is dropped for the slow connect. With a
            // maximum of 5 and 4 open, a second thread sees 5 and waits instead of opening a
            // sixth.
            ++opened_;
            g.unlock();
            DBConnection* c = new DBConnection(dsn_, haveUser_ ? user_.c_str() : nullptr,
                                               havePassword_ ? password_.c_str() : nullptr);
            g.lock();
            if (!c->ok()) {
                --opened_;
                delete c;
                // The reserved place is free again, so one waiting thread is woken to try it.
                cv_.notify_one();
                return nullptr;
            }
            ++outstanding_;
            return c;
        }
        // A connection that came back just as the time ran out is still taken on the next pass.
        if (cv_.wait_until(g, deadline) == std::cv_status::timeout && idle_.empty()) return nullptr;
    }
}

// The count of lent connections drops without a check, so c must come from this pool's acquire()
// and be released once.
void DBConnectionPool::release(DBConnection* c) {
    if (!c) return;
    std::lock_guard<std::mutex> g(lock_);
    --outstanding_;
    // A closed connection lowers opened_, so the thread woken below can open a new one where no
    // idle one was added.
    if (retired_ || !c->ok()) {
        --opened_;
        delete c;
    } else {
        idle_.push_back(c);
    }
    cv_.notify_one();
}

int DBConnectionPool::availableCount() const {
    std::lock_guard<std::mutex> g(lock_);
    return retired_ ? 0 : static_cast<int>(idle_.size());
}

// Counts idle and lent connections, and also those still being opened.
int DBConnectionPool::size() const {
    std::lock_guard<std::mutex> g(lock_);
    return opened_;
}

// conn_ is worked out from pool_, so the class has to declare pool_ first.
DBConnectionHolder::DBConnectionHolder(int waitSeconds)
    : pool_(DBConnectionPool::instance()), conn_(pool_ ? pool_->acquire(waitSeconds) : nullptr) {}

DBConnectionHolder::~DBConnectionHolder() {
    // The kept pointer returns the connection to the pool it came from, even if another has become
    // current since.
    if (pool_ && conn_) pool_->release(conn_);
}
