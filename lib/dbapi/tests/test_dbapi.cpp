// The database layer against SQLite's ODBC driver through the real driver manager, with a
// data source the test writes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "dbapi/DBConnection.h"
#include "dbapi/TxObject.h"
#include "tests/support/TempDir.h"

namespace {
// Grows across tests; one that searches for absent text has to clear it first.
std::string gTraces;
void collect(const char* fmt, va_list ap) {
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    gTraces += buf;
}

// A user data-source file naming a SQLite database in a fresh directory.
struct DataSource {
    // Must stay declared before dir, whose initializer calls tmp.path().
    brevtest::TempDir tmp{"dbtest"};
    std::string dir = tmp.path();
    DataSource() {
        std::ofstream(dir + "/odbc.ini") << "[brevtest]\nDriver = SQLite3\nDatabase = " << dir
                                         << "/brev.db\n";
        // unixODBC reads the user's data sources from the file ODBCINI names. The last argument,
        // 1, replaces the value an earlier test left. The SQLite3 driver itself must already be
        // known to the driver manager.
        setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
    }
};
}  // namespace

TEST(DBApi, RoundTripThroughThePool) {
    DataSource ds;
    // Tracing has to be on before the pool is made, because the test looks for the line that
    // reports the opened connections.
    dbtrace_config(1);
    dbtrace_register(collect);
    ASSERT_EQ(DBLibrary::init("libodbc.so"), 0) << DBLibrary::lastError();
    ASSERT_EQ(DBConnectionPool::init("brevtest", nullptr, nullptr, nullptr, 10, 15), 0)
        << DBConnectionPool::lastError();
    EXPECT_EQ(DBConnectionPool::instance()->size(), 10);
    EXPECT_NE(gTraces.find("10 connections to brevtest"), std::string::npos) << gTraces;

    DBConnectionHolder c;
    // An ASSERT, since the lines below dereference the connection.
    ASSERT_TRUE(c);
    ASSERT_EQ(c->execute("CREATE TABLE machines (name TEXT, note TEXT, slots INTEGER)"), 0) << c->error();
    // Values travel as parameters: quotes and statement text stay data.
    const std::string tricky = "O'Brien'); DROP TABLE machines; --";
    long changed = 0;
    ASSERT_EQ(c->execute("INSERT INTO machines VALUES (?, ?, ?)", {"node1", tricky, "4"}, &changed), 0) << c->error();
    EXPECT_EQ(changed, 1);
    // Leaves out the note column, so node2 gets a NULL there for the check on r.null below.
    ASSERT_EQ(c->execute("INSERT INTO machines (name, slots) VALUES (?, ?)", {"node2", "8"}), 0) << c->error();

    DBResult r;
    ASSERT_EQ(c->query("SELECT name, note, slots FROM machines WHERE slots > ? ORDER BY name", {"1"}, r), 0)
        << c->error();
    ASSERT_EQ(r.columns.size(), 3u);
    EXPECT_EQ(r.columns[0], "name");
    ASSERT_EQ(r.rows.size(), 2u);
    // The text comes back unchanged and the table still exists, so the quote and the DROP were
    // stored as data.
    EXPECT_EQ(r.rows[0][1], tricky);
    EXPECT_EQ(r.rows[0][2], "4");
    // Row 1 is node2, inserted without a note; row 0 is node1, which has one.
    EXPECT_TRUE(r.null[1][1]);
    EXPECT_FALSE(r.null[0][1]);

    // A rolled-back change is not kept; a committed one is.
    ASSERT_EQ(c->begin(), 0);
    ASSERT_EQ(c->execute("DELETE FROM machines WHERE name = ?", {"node1"}), 0);
    ASSERT_EQ(c->rollback(), 0);
    ASSERT_EQ(c->begin(), 0);
    ASSERT_EQ(c->execute("UPDATE machines SET slots = ? WHERE name = ?", {"16", "node2"}), 0);
    ASSERT_EQ(c->commit(), 0);
    // Reusing r also checks that query replaces earlier rows, since appending would give four. Two
    // rows mean the rolled-back DELETE left node1 in place.
    ASSERT_EQ(c->query("SELECT slots FROM machines ORDER BY name", {}, r), 0);
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(r.rows[1][0], "16");

    EXPECT_EQ(access((ds.dir + "/brev.db").c_str(), F_OK), 0);  // the data source's file, not memory
    EXPECT_EQ(c->execute("SELEKT nothing"), -1);
    EXPECT_FALSE(c->error().empty());

    // Connections are shared by threads up to the pool's limit.
    std::atomic<int> failures{0};
    // Twenty threads compete for at most 15 connections, one of which c still holds, so some may
    // have to wait for a release.
    std::vector<std::thread> users;
    for (int t = 0; t < 20; ++t)
        users.emplace_back([&] {
            DBConnectionHolder h(10);
            DBResult rr;
            // The order matters: h is tested before it is used, and rows is read only after the
            // query succeeded. The expected count is 2, for node1 and node2.
            if (!h || h->query("SELECT count(*) FROM machines", {}, rr) != 0 || rr.rows[0][0] != "2") ++failures;
        });
    // The threads capture failures by reference, so they must end before it is read or goes out of
    // scope.
    for (auto& u : users) u.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(DBConnectionPool::instance()->size(), 15);
}

// A failed init must return -1 and name the data source in lastError(); an empty source name must
// fail too.
TEST(DBApi, UnknownSourcesAndLibrariesAreReported) {
    DataSource ds;
    ASSERT_EQ(DBLibrary::init("libodbc.so"), 0);
    EXPECT_EQ(DBConnectionPool::init("no_such_dsn", nullptr, nullptr, nullptr, 10, 15), -1);
    EXPECT_NE(DBConnectionPool::lastError().find("no_such_dsn"), std::string::npos) << DBConnectionPool::lastError();
    EXPECT_EQ(DBConnectionPool::init("", nullptr, nullptr, nullptr, 1, 1), -1);
}

TEST(DBApi, PasswordsNeverReachTheTraceOrTheErrors) {
    DataSource ds;
    // Drops the lines of earlier tests, so the search covers only what this test causes.
    gTraces.clear();
    dbtrace_config(1);
    dbtrace_register(collect);
    ASSERT_EQ(DBLibrary::init("libodbc.so"), 0);
    DBConnection c("DSN=no_such_dsn;UID=brev;PWD=s3cret;", nullptr, nullptr);
    EXPECT_FALSE(c.ok());
    // The braced value holds a ';' and a doubled '}'. Masking that stopped at the first ';' would
    // leave "cret}};x}" behind, which is why the loop below also searches for "cret".
    DBConnection braced("DSN=no_such_dsn;PASSWORD={s3;cret}};x}", "u", "s3cret");
    EXPECT_FALSE(braced.ok());
    EXPECT_EQ(DBConnectionPool::init("DSN=no_such_dsn;PWD=s3cret", nullptr, nullptr, nullptr, 1, 1), -1);
    // Mixed case in the key checks that the match ignores case.
    dbtrace("connect %s\n", "DSN=x;Pwd=s3cret");
    for (const std::string& text : {gTraces, c.error(), braced.error(), DBConnectionPool::lastError()}) {
        EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
        EXPECT_EQ(text.find("cret"), std::string::npos) << text;
    }
    // Proves that traces were collected at all; with an empty string the checks above would pass
    // for nothing.
    EXPECT_NE(gTraces.find("no_such_dsn"), std::string::npos) << gTraces;
    EXPECT_EQ(dbMaskSecrets("DSN=a;PWD=p;UID=u"), "DSN=a;PWD=*****;UID=u");
    EXPECT_EQ(dbMaskSecrets("DSN=a;password={x;y}}z};UID=u"), "DSN=a;password=*****;UID=u");
    // Sends later traces to stderr again; tracing itself stays on.
    dbtrace_register(nullptr);
}

TEST(DBApi, TransactionObjectProbesTheClusterTable) {
    DataSource ds;
    ASSERT_EQ(DBLibrary::init("libodbc.so"), 0);
    // With a pool of exactly one connection, availableCount() shows directly whether the
    // transaction object holds it.
    ASSERT_EQ(DBConnectionPool::init("brevtest", nullptr, nullptr, nullptr, 1, 1), 0) << DBConnectionPool::lastError();
    EXPECT_EQ(DBConnectionPool::Instance()->availableCount(), 1);
    {
        TxObject tx(DBConnectionPool::Instance());
        ASSERT_TRUE(tx.connected());
        EXPECT_EQ(DBConnectionPool::Instance()->availableCount(), 0);
        RBV_Cluster rec;
        // Two different failures give -1: here the table does not exist, and further down it
        // exists but has no row.
        EXPECT_EQ(tx.query(rec, 1u), -1);  // no table
        // Runs before setAutoCommit(false), so the table is not part of the transaction that is
        // rolled back later.
        ASSERT_EQ(tx.connection()->execute("CREATE TABLE RBV_Cluster (cluster_name TEXT, created BIGINT, changed "
                                           "BIGINT, generation BIGINT, loaded_by TEXT)"),
                  0);
        EXPECT_EQ(tx.query(rec, 1u), -1);  // no row
        ASSERT_EQ(tx.setAutoCommit(false), 0);
        ASSERT_EQ(tx.connection()->execute("INSERT INTO RBV_Cluster VALUES ('c1', 1, 2, 3, 'root@h')"), 0);
        // Bits 0 and 3 select cluster_name and generation. The uncommitted row is visible because
        // the query runs on the same connection.
        ASSERT_EQ(tx.query(rec, 1u | 8u), 0);
        EXPECT_EQ(rec.cluster_name, "c1");
        EXPECT_EQ(rec.generation, 3);
        EXPECT_EQ(rec.created, 0);  // not selected
    }  // not committed: rolled back
    // Gets the pool's only connection, which the end of the block above gave back.
    TxObject again(DBConnectionPool::Instance());
    RBV_Cluster rec;
    EXPECT_EQ(again.query(rec, 1u), -1);
    // The connection is still held by again here. Its destructor uses the pool pointer it stored,
    // so it does not need Instance(), which is null by then.
    DBConnectionPool::terminate();
    EXPECT_EQ(DBConnectionPool::Instance(), nullptr);
}
