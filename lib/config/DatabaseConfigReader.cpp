/*
 * Configuration rows and change times are read through one helper, which picks a connection, runs
 * the work it is given and ends the transaction. The full read then builds the cluster from the
 * rows and attaches the statistics.
 */
#include "config/DatabaseConfigReader.h"

#include <functional>
#include <memory>

#include "config/BvCluster.h"
#include "config/BvConfigStats.h"
#include "config/ConfigDatabase.h"
#include "dbapi/DBConnection.h"

namespace {

// Runs `work` on a connection to the data source: the process's pool when it is one for that
// source, else a connection of its own. False with `error` set.
bool onDatabase(const string& dsn, string& error, const std::function<bool(brev::ConfigDatabase&, DBConnection&)>& work) {
    if (DBLibrary::init("libodbc.so") != 0) {
        error = string(DBLibrary::lastError());
        return false;
    }
    DBConnectionPool* pool = DBConnectionPool::instance();
    std::unique_ptr<DBConnectionHolder> held;
    std::unique_ptr<DBConnection> own;
    DBConnection* c = nullptr;
    // A pool for another data source would deliver the wrong configuration, so the names must
    // match.
    if (pool && pool->dsn() == dsn.str()) {
        held = std::make_unique<DBConnectionHolder>();
        c = held->get();
    }
    // Also reached when the pool's holder gives no connection.
    if (!c) {
        own = std::make_unique<DBConnection>(dsn.str(), nullptr, nullptr);
        c = own.get();
    }
    if (!c->ok()) {
        error = string("configuration database " + dsn.str() + ": " + c->error());
        return false;
    }
    brev::ConfigDatabase db(*c);
    bool ok = work(db, *c);
    // Taken before the rollback, so that the work's own failure is reported. The connection's text
    // stands in when the database object has none, as when begin fails.
    std::string why = db.error().empty() ? c->error() : db.error();
    // Done on success too: the work given here only reads, so there is nothing to commit.
    c->rollback();
    if (!ok) error = string("configuration database " + dsn.str() + ": " + why);
    return ok;
}

}  // namespace

bool DatabaseConfigReader::readRaw(const string& dsn, brev::RawConfig& raw, long long times[3], string& error) {
    // One transaction: the rows and the times belong to one state of the database.
    return onDatabase(dsn, error, [&](brev::ConfigDatabase& db, DBConnection& c) {
        // Evaluation stops at the first failure: without a cluster record no rows are loaded.
        return c.begin() == 0 && db.times(times[0], times[1], times[2]) == 0 && db.load(raw) == 0;
    });
}

bool DatabaseConfigReader::readTimes(const string& dsn, long long times[3], string& error) {
    return onDatabase(dsn, error, [&](brev::ConfigDatabase& db, DBConnection& c) {
        return c.begin() == 0 && db.times(times[0], times[1], times[2]) == 0;
    });
}

BvCluster* DatabaseConfigReader::read(string& error) {
    std::unique_ptr<BvMasterConfig> master;
    string dsn = dsn_;
    if (dsn.empty()) {
        master = BvMasterConfig::read(error);
        if (!master) return nullptr;
        dsn = master->database();
        if (dsn.empty()) {
            error = string(master->fileName().str() + ": BrevDB names no configuration database");
            return nullptr;
        }
    }
    brev::RawConfig raw;
    long long times[3] = {0, 0, 0};
    if (!readRaw(dsn, raw, times, error)) return nullptr;
    BvCluster* c = BvCluster::build(raw, error);
    if (!c) return nullptr;
    // Counts global and stanza entries together: 3 global lines and two stanzas of 4 and 5 entries
    // give 12.
    int keywords = static_cast<int>(raw.globals.size());
    for (const auto& s : raw.stanzas) keywords += static_cast<int>(s.entries.size());
    // The file name is read from master here, so this has to come before master is moved into the
    // cluster.
    c->setDbStats(new BvConfigStats(master ? master->fileName().str() : std::string(),
                                    BvConfigDBTimes(times[0], times[1], times[2]),
                                    static_cast<int>(raw.stanzas.size()), keywords));
    if (master) c->setMasterConfig(std::move(master));
    return c;
}
