// The configuration's database connection pool (the master and the resource manager).
#include "config/BvConfig.h"
#include "core/Log.h"
#include "dbapi/DBConnection.h"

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
