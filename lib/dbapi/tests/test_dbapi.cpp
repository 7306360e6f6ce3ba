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
#include "tests/support/TempDir.h"

namespace {
std::string gTraces;
void collect(const char* fmt, va_list ap) {
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    gTraces += buf;
}

// A user data-source file naming a SQLite database in a fresh directory.
struct DataSource {
    brevtest::TempDir tmp{"dbtest"};
    std::string dir = tmp.path();
    DataSource() {
        std::ofstream(dir + "/odbc.ini") << "[brevtest]\nDriver = SQLite3\nDatabase = " << dir
                                         << "/brev.db\n";
        setenv("ODBCINI", (dir + "/odbc.ini").c_str(), 1);
    }
};
}  // namespace

TEST(DBApi, RoundTripThroughThePool) {
    DataSource ds;
    dbtrace_config(1);
    dbtrace_register(collect);
    ASSERT_EQ(DBLibrary::init("libodbc.so"), 0) << DBLibrary::lastError();
    ASSERT_EQ(DBConnectionPool::init("brevtest", nullptr, nullptr, nullptr, 10, 15), 0)
        << DBConnectionPool::lastError();
    EXPECT_EQ(DBConnectionPool::instance()->size(), 10);
    EXPECT_NE(gTraces.find("10 connections to brevtest"), std::string::npos) << gTraces;

    DBConnectionHolder c;
    ASSERT_TRUE(c);
    ASSERT_EQ(c->execute("CREATE TABLE machines (name TEXT, note TEXT, slots INTEGER)"), 0) << c->error();
    // Values travel as parameters: quotes and statement text stay data.
    const std::string tricky = "O'Brien'); DROP TABLE machines; --";
    long changed = 0;
    ASSERT_EQ(c->execute("INSERT INTO machines VALUES (?, ?, ?)", {"node1", tricky, "4"}, &changed), 0) << c->error();
    EXPECT_EQ(changed, 1);
    ASSERT_EQ(c->execute("INSERT INTO machines (name, slots) VALUES (?, ?)", {"node2", "8"}), 0) << c->error();

    DBResult r;
    ASSERT_EQ(c->query("SELECT name, note, slots FROM machines WHERE slots > ? ORDER BY name", {"1"}, r), 0)
        << c->error();
    ASSERT_EQ(r.columns.size(), 3u);
    EXPECT_EQ(r.columns[0], "name");
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(r.rows[0][1], tricky);
    EXPECT_EQ(r.rows[0][2], "4");
    EXPECT_TRUE(r.null[1][1]);
    EXPECT_FALSE(r.null[0][1]);

    // A rolled-back change is not kept; a committed one is.
    ASSERT_EQ(c->begin(), 0);
    ASSERT_EQ(c->execute("DELETE FROM machines WHERE name = ?", {"node1"}), 0);
    ASSERT_EQ(c->rollback(), 0);
    ASSERT_EQ(c->begin(), 0);
    ASSERT_EQ(c->execute("UPDATE machines SET slots = ? WHERE name = ?", {"16", "node2"}), 0);
    ASSERT_EQ(c->commit(), 0);
    ASSERT_EQ(c->query("SELECT slots FROM machines ORDER BY name", {}, r), 0);
    ASSERT_EQ(r.rows.size(), 2u);
    EXPECT_EQ(r.rows[1][0], "16");

    EXPECT_EQ(access((ds.dir + "/brev.db").c_str(), F_OK), 0);  // the data source's file, not memory
    EXPECT_EQ(c->execute("SELEKT nothing"), -1);
    EXPECT_FALSE(c->error().empty());

    // Connections are shared by threads up to the pool's limit.
    std::atomic<int> failures{0};
    std::vector<std::thread> users;
    for (int t = 0; t < 20; ++t)
        users.emplace_back([&] {
            DBConnectionHolder h(10);
            DBResult rr;
            if (!h || h->query("SELECT count(*) FROM machines", {}, rr) != 0 || rr.rows[0][0] != "2") ++failures;
        });
    for (auto& u : users) u.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_LE(DBConnectionPool::instance()->size(), 15);
}

TEST(DBApi, UnknownSourcesAndLibrariesAreReported) {
    DataSource ds;
    ASSERT_EQ(DBLibrary::init("libodbc.so"), 0);
    EXPECT_EQ(DBConnectionPool::init("no_such_dsn", nullptr, nullptr, nullptr, 10, 15), -1);
    EXPECT_NE(DBConnectionPool::lastError().find("no_such_dsn"), std::string::npos) << DBConnectionPool::lastError();
    EXPECT_EQ(DBConnectionPool::init("", nullptr, nullptr, nullptr, 1, 1), -1);
}
