// The configuration's database connection pool (the master and the resource manager), and
// the registered hosts, change times and statistics the master's configuration service keeps.
#include <functional>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvConfigStats.h"
#include "config/ConfigDatabase.h"
#include "core/Log.h"
#include "dbapi/DBConnection.h"

// The library must load before a pool can be made, so a failed load returns before the pool is
// tried. Each failure is logged with the error text of the step that failed.
bool BvConfig::initDBConnectionPool(const string& dsn, int initial, int max) {
    if (DBLibrary::init("libodbc.so") != 0) {
        dprintfx(D_ALWAYS, "%s: %s\n", dprintf_command(), DBLibrary::lastError().c_str());
        return false;
    }
    if (DBConnectionPool::init(dsn.c_str(), nullptr, nullptr, nullptr, initial, max) != 0) {
        dprintfx(D_ALWAYS, "%s: cannot create the database connection pool: %s\n", dprintf_command(),
                 DBConnectionPool::lastError().c_str());
        return false;
    }
    return true;
}

namespace {
// Runs `work` on a connection to the configuration database of the configuration in force;
// -1 when there is none.
int withConfigDatabase(const char* who, const std::function<int(brev::ConfigDatabase&, DBConnection&)>& work) {
    BvCluster* c = BvConfig::this_cluster;
    // No configuration, no master configuration and an empty database name all end in the same -1,
    // logged under D_DATABASE only.
    BvMasterConfig* mc = c ? c->masterConfig() : nullptr;
    string dsn = mc ? mc->database() : string();
    if (dsn.empty()) {
        dprintfx(D_DATABASE, "%s: the configuration names no configuration database\n", who);
        return -1;
    }
    DBConnectionPool* pool = DBConnectionPool::instance();
    // An existing pool is reused only while its data source equals the one now configured. After a
    // reread that names another database, the next call initialises the pool again, with 1
    // connection opened and at most 4.
    if ((!pool || pool->dsn() != dsn.str()) && !BvConfig::initDBConnectionPool(dsn, 1, 4)) return -1;
    DBConnectionHolder h;
    if (!h) {
        dprintfx(D_ALWAYS, "%s: no connection to the configuration database %s\n", who, dsn.c_str());
        return -1;
    }
    // The wrapper and the second argument of work share one connection, so a transaction begun on
    // the connection covers the statements run through the wrapper.
    brev::ConfigDatabase db(*h.get());
    int rc = work(db, *h.get());
    if (rc != 0)
        dprintfx(D_ALWAYS, "%s: configuration database %s: %s\n", who, dsn.c_str(),
                 db.error().empty() ? h->error().c_str() : db.error().c_str());
    return rc;
}
}  // namespace

int BvConfig::registerHost(const char* host, const char* server) {
    if (!host || !*host) return -1;
    return withConfigDatabase("BvConfig::registerHost", [&](brev::ConfigDatabase& db, DBConnection& c) {
        // The schema step comes before begin, so a failure in this line returns with no
        // transaction to roll back.
        if (db.createSchema() != 0 || c.begin() != 0) return -1;
        if (db.registerHost(host, server ? server : "") != 0 || c.commit() != 0) {
            c.rollback();
            return -1;
        }
        return 0;
    });
}

int BvConfig::deregisterHost(const char* host) {
    if (!host || !*host) return -1;
    return withConfigDatabase("BvConfig::deregisterHost",
                              [&](brev::ConfigDatabase& db, DBConnection&) { return db.deregisterHost(host); });
}

int BvConfig::getRegisteredHostList(std::vector<string>& hosts) {
    return withConfigDatabase("BvConfig::getRegisteredHostList", [&](brev::ConfigDatabase& db, DBConnection&) {
        // Names are gathered locally and appended only after the query succeeds, so a failure
        // leaves the caller's list as it was.
        std::vector<std::string> names;
        if (db.registeredHosts(names) != 0) return -1;
        for (auto& n : names) hosts.emplace_back(n);
        return 0;
    });
}

BvConfigDBTimes* BvConfig::getDBTimes() {
    BvConfigDBTimes* t = nullptr;
    // The return code can be ignored here: on every failure t is still null, and that is the
    // answer.
    withConfigDatabase("BvConfig::getDBTimes", [&](brev::ConfigDatabase& db, DBConnection&) {
        long long created = 0, changed = 0, generation = 0;
        if (db.times(created, changed, generation) != 0) return -1;
        t = new BvConfigDBTimes(created, changed, generation);
        // A new object counts 0, so this makes it 1 and the caller's single rel_ref frees it.
        t->get_ref("BvConfigDBTimes* BvConfig::getDBTimes()");
        return 0;
    });
    return t;
}

BvConfigStats* BvConfig::configStats() {
    BvCluster* c = this_cluster;
    BvConfigStats* s = c ? c->dbStats() : nullptr;
    if (s) s->get_ref("BvConfigStats* BvConfig::configStats()");
    return s;
}
