#pragma once
// A transaction on one connection of the process's pool, and the records it reads.
#include <string>
#include <vector>

#include "dbapi/DBConnection.h"

// The cluster record of the configuration database: one row, written when the configuration
// is loaded and updated on every change (the change times the configuration service
// compares). The configuration's schema (lib/config/ConfigDatabase) creates the table.
struct RBV_Cluster {
    static constexpr const char* table = "RBV_Cluster";
    // Columns in table order; a query names the ones it wants by their bits (1 << index).
    static const std::vector<const char*>& columns();

    std::string cluster_name;
    long long created = 0;     // when the configuration was loaded (seconds since the epoch)
    long long changed = 0;     // the last change
    long long generation = 0;  // raised by every load and change
    std::string loaded_by;     // user and host of the last load
};

class TxObject {
public:
    // Takes a connection of the pool (none when the pool is null or has none to give).
    explicit TxObject(DBConnectionPool* pool, int waitSeconds = 30);
    // Rolls back what was not committed and gives the connection back.
    ~TxObject();
    TxObject(const TxObject&) = delete;
    TxObject& operator=(const TxObject&) = delete;

    bool connected() const { return conn_ != nullptr; }
    DBConnection* connection() const { return conn_; }
    // Off: statements run in one transaction until commit or rollback.
    int setAutoCommit(bool on);
    int commit();
    int rollback();

    // Reads the first row of the cluster table into `rec`, only the columns whose bits are
    // set in `columnMask`. 0 when a row was read; -1 when the query failed or the table is
    // empty.
    int query(RBV_Cluster& rec, unsigned columnMask);
    const std::string& error() const;

private:
    DBConnectionPool* pool_;
    DBConnection* conn_;
    bool open_ = false;  // a transaction is running
    std::string error_;
};
