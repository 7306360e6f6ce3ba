/*
 * Runs work on one pooled connection, borrowed in the constructor and given back in the
 * destructor. open_ records whether a transaction is running: setAutoCommit(false) raises it, and
 * commit, rollback or setAutoCommit(true) lower it. query turns a column mask into a SELECT and
 * copies the first row into the record.
 */
#include "dbapi/TxObject.h"

#include <cstdlib>

// A position here is also the mask bit and the case number in TxObject::query, so the order cannot
// change in one place alone.
const std::vector<const char*>& RBV_Cluster::columns() {
    static const std::vector<const char*> c = {"cluster_name", "created", "changed", "generation", "loaded_by"};
    return c;
}

TxObject::TxObject(DBConnectionPool* pool, int waitSeconds)
    : pool_(pool), conn_(pool ? pool->acquire(waitSeconds) : nullptr) {}

TxObject::~TxObject() {
    if (!conn_) return;
    // Must come before release, or the next user of the connection would inherit the open
    // transaction.
    if (open_) conn_->rollback();
    pool_->release(conn_);
}

int TxObject::setAutoCommit(bool on) {
    if (!conn_) return -1;
    // Switching automatic commit back on commits the running transaction.
    if (on) {
        if (!open_) return 0;
        open_ = false;
        return conn_->commit();
    }
    if (open_) return 0;
    if (conn_->begin() != 0) return -1;
    open_ = true;
    return 0;
}

int TxObject::commit() {
    if (!conn_) return -1;
    if (!open_) return 0;
    open_ = false;
    return conn_->commit();
}

int TxObject::rollback() {
    if (!conn_) return -1;
    if (!open_) return 0;
    open_ = false;
    return conn_->rollback();
}

int TxObject::query(RBV_Cluster& rec, unsigned columnMask) {
    if (!conn_) {
        error_ = "no connection";
        return -1;
    }
    const auto& cols = RBV_Cluster::columns();
    std::vector<size_t> picked;
    std::string sql = "SELECT ";
    for (size_t i = 0; i < cols.size(); ++i) {
        // Mask 9 (1 | 8) picks indexes 0 and 3: "SELECT cluster_name, generation FROM
        // RBV_Cluster".
        if (!(columnMask & (1u << i))) continue;
        if (!picked.empty()) sql += ", ";
        sql += cols[i];
        picked.push_back(i);
    }
    if (picked.empty()) {
        error_ = "no column selected";
        return -1;
    }
    sql += std::string(" FROM ") + RBV_Cluster::table;
    DBResult r;
    if (conn_->query(sql, {}, r) != 0) {
        error_ = conn_->error();
        return -1;
    }
    if (r.rows.empty()) {
        error_ = "the cluster table is empty";
        return -1;
    }
    // k is the position in the result, picked[k] the column's index: with mask 9, k = 1 leads to
    // case 3. Fields not selected keep their old values.
    for (size_t k = 0; k < picked.size(); ++k) {
        const std::string& v = r.rows[0][k];
        switch (picked[k]) {
            case 0: rec.cluster_name = v; break;
            case 1: rec.created = std::atoll(v.c_str()); break;
            case 2: rec.changed = std::atoll(v.c_str()); break;
            case 3: rec.generation = std::atoll(v.c_str()); break;
            case 4: rec.loaded_by = v; break;
        }
    }
    return 0;
}

const std::string& TxObject::error() const { return error_.empty() && conn_ ? conn_->error() : error_; }
