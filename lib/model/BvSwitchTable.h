#pragma once
// The network tables of a parallel step: one table per network usage instance and network,
// with one row per task instance of the step holding what the adapter's allocation gave that
// task instance. Each execution daemon of the step builds the rows of its own task instances
// (local tables), merges them with its children's (merged tables) and ends with complete
// tables (final tables) that it loads on its adapters.
//
// Wire form (fast path, tag BV_TYPE_SWITCH_TABLE): step id, job key, network id (64-bit),
// usage index, table ordinal, instance, protocol, user-space flag, IP flag, adapter family,
// fixed attribute, row count (at most maxRows), then each row: task instance id, columns 2 to
// 4 (int), column 5 (64-bit), columns 6 to 8 (int), columns 9 and 10 (string), column 11 (int).
#include <functional>
#include <set>
#include <shared_mutex>
#include <vector>

#include "core/String.h"
#include "wire/Context.h"
#include "wire/FieldIds.h"

class BvSwitchTable : public Context {
public:
    // One task instance's row: column 1 is the task instance id, the others are the adapter
    // usage's values, carried by position.
    struct Row {
        int taskId = 0;      // 1
        int c2 = 0, c3 = 0, c4 = 0;
        long long c5 = 0;
        int c6 = 0, c7 = 0, c8 = 0;
        string c9, c10;
        int c11 = 0;
        bool operator==(const Row&) const = default;
    };
    enum Family { SWITCH = 0, ETHERNET = 1, MULTILINK = 2 };
    static constexpr int maxRows = 1 << 20;

    BvSwitchTable() = default;
    int sub_type() const override { return BV_TYPE_SWITCH_TABLE; }
    const char* type_name() const override { return "BvSwitchTable"; }
    int routeFastPath(BvStream& s) override;
    int preferFastPath() const override { return 1; }

    // Identity and description.
    string stepId;
    int jobKey = 0;
    unsigned long long networkId = 0;
    int usageIndex = 0;
    int ordinal = 0;
    int instance = 0;
    string protocol;
    int userSpace = 0;
    int ip = 1;
    int family = SWITCH;
    int fixed = 0;

    // "(usage,ordinal)".
    string label() const;
    // The same network table of the same step: step id, usage index and ordinal.
    virtual bool match(const BvSwitchTable& other) const;

    void initTable(int rows);
    // Appends the other table's rows whose task instance is not here yet (a row never
    // comes twice); with a sender name, records one contribution of that sender (a sender
    // counts once however often it contributes; an empty name counts nothing).
    void add(BvSwitchTable& other);
    void add(BvSwitchTable& other, const string& sender);
    void appendRow(const Row& r);
    std::vector<Row> rows() const;
    int rowCount() const;
    // Column 6 holds the adapter id.
    bool hasAdapterId(int id) const;

    // Bookkeeping under the table's lock ("Switch Table Lock").
    bool isLoaded() const;
    void isLoaded(bool v);
    bool isSent() const;
    void isSent(bool v);
    int tasksUpdated() const;
    int reportedChildren() const;

    void displaySwitchTable() const;
    // A copy of the identity (no rows, no bookkeeping, no family).
    void copyIdentity(const BvSwitchTable& model);

private:
    mutable std::shared_mutex lock_;
    std::vector<Row> rows_;
    std::set<int> taskIds_;
    std::set<std::string> contributors_;
    bool loaded_ = false;
    bool sent_ = false;
};

class BvSwitchTableList {
public:
    BvSwitchTableList() = default;
    BvSwitchTableList(const BvSwitchTableList& other);
    BvSwitchTableList& operator=(const BvSwitchTableList&) = delete;
    ~BvSwitchTableList();

    void clearNetworkTableList();
    bool insertNetworkTable(BvSwitchTable* t);
    // The caller holds the lock exclusively.
    BvSwitchTable* allocateTable(BvSwitchTable* model);
    // Merge into the matching kept table (made when new); a reference on the kept table for
    // the caller. With a total, a new kept table is prepared for that many rows.
    BvSwitchTable* addNetworkTable(BvSwitchTable* t, int total);
    BvSwitchTable* addNetworkTable(BvSwitchTable* t, const string& sender);
    // The caller holds writeLock(); a reference on the kept copy for the caller.
    BvSwitchTable* saveNetworkTable(BvSwitchTable* t);
    BvSwitchTable* getMatchedTable(BvSwitchTable* t) const;
    BvSwitchTable* getSwitchTable(int i) const;
    int size() const;
    std::vector<BvSwitchTable*>& getNetworkTables(std::vector<BvSwitchTable*>& out) const;
    bool areAllTablesLoaded() const;
    void markLoaded(BvSwitchTable* t);
    void displaySwitchTables() const;
    void writeLock() { lock_.lock(); }
    void unlock() { lock_.unlock(); }

    // How a table goes to a host: false when the host is unknown (nothing queued).
    using Sender = std::function<bool(const string& host, BvSwitchTable* t)>;
    // Every kept table to the host, then direct send from now on; the caller holds
    // writeLock(). The flag stays 0 when the host is unknown.
    void sendAllTables(const string& host, const Sender& send, const std::function<bool(const string&)>& known);
    // Resends to the host each table sent up (loaded) but not acknowledged (not sent).
    void verifyTablesSent(const string& host, const Sender& send, const std::function<bool(const string&)>& known);

    int directSend = 0;

private:
    mutable std::shared_mutex lock_;
    std::vector<BvSwitchTable*> tables_;
};
