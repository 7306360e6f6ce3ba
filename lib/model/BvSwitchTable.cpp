/*
 * Collects the rows of a step's network tables, moves them over the wire and keeps the tables in a
 * reference-counted list. Rows enter a table by decoding, appendRow or add, and a set of task ids
 * beside the rows lets the first row of a task win. The list finds a table by its identity, merges
 * incoming rows into it or makes a new one, and passes tables to a sender callback. List and table
 * each have their own lock; list methods take the table's lock while holding the list's, so table
 * code must not call back into the list.
 */
#include "model/BvSwitchTable.h"

#include <mutex>

#include "core/Log.h"
#include "wire/BvStream.h"

// ---------------------------------------------------------------------------------------------
// BvSwitchTable

int BvSwitchTable::routeFastPath(BvStream& s) {
    // Encoding and decoding share this chain, so its order is the wire order; changing it breaks
    // peers that use the old order. A failed field ends the transfer with 0.
    if (!(s.route(stepId) && s.route(jobKey) && s.route(networkId) && s.route(usageIndex) && s.route(ordinal) &&
          s.route(instance) && s.route(protocol) && s.route(userSpace) && s.route(ip) && s.route(family) &&
          s.route(fixed)))
        return 0;
    std::unique_lock<std::shared_mutex> g(lock_);
    // When encoding, this is the count sent; when decoding, route overwrites it with the sender's
    // count.
    int n = (int)rows_.size();
    if (!s.route(n)) return 0;
    if (s.isDecoding()) {
        // The count comes from the stream, so it is checked before the old rows are dropped: a
        // refused table keeps its rows, though the identity fields above are already replaced.
        if (n < 0 || n > maxRows) {
            dprintfx(D_ALWAYS, "BvSwitchTable: a table of %d rows is refused.\n", n);
            return 0;
        }
        rows_.clear();
        // The id set has to be emptied with the rows, or the insert below would reject tasks known
        // from the old contents.
        taskIds_.clear();
        for (int i = 0; i < n; ++i) {
            Row r;
            if (!(s.route(r.taskId) && s.route(r.c2) && s.route(r.c3) && s.route(r.c4) && s.route(r.c5) &&
                  s.route(r.c6) && s.route(r.c7) && s.route(r.c8) && s.route(r.c9) && s.route(r.c10) && s.route(r.c11)))
                return 0;
            // Incoming task ids 3, 5, 3 leave two rows: the second row for 3 is read to keep the
            // stream in step, then dropped.
            if (taskIds_.insert(r.taskId).second) rows_.push_back(r);
        }
        return 1;
    }
    for (Row& r : rows_)
        if (!(s.route(r.taskId) && s.route(r.c2) && s.route(r.c3) && s.route(r.c4) && s.route(r.c5) && s.route(r.c6) &&
              s.route(r.c7) && s.route(r.c8) && s.route(r.c9) && s.route(r.c10) && s.route(r.c11)))
            return 0;
    return 1;
}

string BvSwitchTable::label() const { return string::format("(%d,%d)", usageIndex, ordinal); }

bool BvSwitchTable::match(const BvSwitchTable& o) const {
    return usageIndex == o.usageIndex && ordinal == o.ordinal && stepId == o.stepId;
}

// Only reserves memory, so rowCount stays unchanged. A total outside 1 to maxRows is ignored and
// the rows then grow as they arrive.
void BvSwitchTable::initTable(int rows) {
    std::unique_lock<std::shared_mutex> g(lock_);
    if (rows > 0 && rows <= maxRows) rows_.reserve((size_t)rows);
}

void BvSwitchTable::appendRow(const Row& r) {
    std::unique_lock<std::shared_mutex> g(lock_);
    if (taskIds_.insert(r.taskId).second) rows_.push_back(r);
}

void BvSwitchTable::add(BvSwitchTable& other) {
    // Can happen when the list already holds the very table that is being merged into it.
    if (&other == this) return;
    // Copies the rows under the other table's lock and releases it before taking this one. Holding
    // both would let two threads that merge a pair of tables in opposite directions block each
    // other.
    std::vector<Row> theirs = other.rows();
    std::unique_lock<std::shared_mutex> g(lock_);
    for (const Row& r : theirs)
        if (taskIds_.insert(r.taskId).second) rows_.push_back(r);
}

void BvSwitchTable::add(BvSwitchTable& other, const string& sender) {
    // Takes and releases the lock itself, so the lock below must come after it: std::shared_mutex
    // is not recursive. The sender is recorded even if none of its rows were new.
    add(other);
    if (sender.empty()) return;
    std::unique_lock<std::shared_mutex> g(lock_);
    contributors_.insert(std::string(sender.c_str()));
}

std::vector<BvSwitchTable::Row> BvSwitchTable::rows() const {
    std::shared_lock<std::shared_mutex> g(lock_);
    return rows_;
}

int BvSwitchTable::rowCount() const {
    std::shared_lock<std::shared_mutex> g(lock_);
    return (int)rows_.size();
}

bool BvSwitchTable::hasAdapterId(int id) const {
    std::shared_lock<std::shared_mutex> g(lock_);
    for (const Row& r : rows_)
        if (r.c6 == id) return true;
    return false;
}

bool BvSwitchTable::isLoaded() const {
    std::shared_lock<std::shared_mutex> g(lock_);
    return loaded_;
}
void BvSwitchTable::isLoaded(bool v) {
    std::unique_lock<std::shared_mutex> g(lock_);
    loaded_ = v;
}
bool BvSwitchTable::isSent() const {
    std::shared_lock<std::shared_mutex> g(lock_);
    return sent_;
}
void BvSwitchTable::isSent(bool v) {
    std::unique_lock<std::shared_mutex> g(lock_);
    sent_ = v;
}
// Each row stands for a different task id, so the row count is also the number of tasks.
int BvSwitchTable::tasksUpdated() const { return rowCount(); }
int BvSwitchTable::reportedChildren() const {
    std::shared_lock<std::shared_mutex> g(lock_);
    return (int)contributors_.size();
}

void BvSwitchTable::displaySwitchTable() const {
    // Leaves before locking and formatting when job logging is off.
    if (!dprintf_flag_is_set(D_JOB)) return;
    std::shared_lock<std::shared_mutex> g(lock_);
    dprintfx(D_JOB, "Switch table %s of step %s: network %llu, protocol %s, instance %d, family %d, %d rows\n",
             string::format("(%d,%d)", usageIndex, ordinal).c_str(), stepId.c_str(), networkId, protocol.c_str(),
             instance, family, (int)rows_.size());
    for (const Row& r : rows_)
        dprintfx(D_JOB, "\ttask %d: %d %d %d %lld %d %d %d %s %s %d\n", r.taskId, r.c2, r.c3, r.c4, r.c5, r.c6, r.c7,
                 r.c8, r.c9.c_str(), r.c10.c_str(), r.c11);
}

// Takes no lock, so the caller must keep other threads away from the identity fields of both
// tables.
void BvSwitchTable::copyIdentity(const BvSwitchTable& m) {
    networkId = m.networkId;
    usageIndex = m.usageIndex;
    ordinal = m.ordinal;
    fixed = m.fixed;
    stepId = m.stepId;
    jobKey = m.jobKey;
    protocol = m.protocol;
    instance = m.instance;
    userSpace = m.userSpace;
    ip = m.ip;
}

// ---------------------------------------------------------------------------------------------
// BvSwitchTableList

BvSwitchTableList::BvSwitchTableList(const BvSwitchTableList& other) {
    // Locks only the source, as no other thread can see the list under construction. The tables
    // are shared, not duplicated: a change through one list shows in the other, and each list
    // holds its own reference.
    std::shared_lock<std::shared_mutex> g(other.lock_);
    directSend = other.directSend;
    for (BvSwitchTable* t : other.tables_) {
        t->get_ref("BvSwitchTableList::BvSwitchTableList(BvSwitchTableList&)");
        tables_.push_back(t);
    }
}

BvSwitchTableList::~BvSwitchTableList() { clearNetworkTableList(); }

void BvSwitchTableList::clearNetworkTableList() {
    std::unique_lock<std::shared_mutex> g(lock_);
    // Gives back the reference the list took when it inserted, allocated or copied the entry.
    // Tables that others still reference live on.
    for (BvSwitchTable* t : tables_) t->rel_ref("BvSwitchTableList::clearNetworkTableList");
    tables_.clear();
}

// Keeps the caller's own object, whereas addNetworkTable merges into a table of the list. A match
// is refused without merging any rows, and no reference is taken then.
bool BvSwitchTableList::insertNetworkTable(BvSwitchTable* t) {
    static const char* fn = "Boolean BvSwitchTableList::insertNetworkTable(BvSwitchTable*)";
    if (!t) return false;
    std::unique_lock<std::shared_mutex> g(lock_);
    dprintfx(D_JOB, "%s: The _network_tables_size ()  %d.\n", fn, (int)tables_.size());
    t->displaySwitchTable();
    for (BvSwitchTable* o : tables_)
        if (t->match(*o)) {
            dprintfx(D_JOB, "%s: The above Table is matched with existing Table.\n", fn);
            return false;
        }
    t->get_ref(fn);
    tables_.push_back(t);
    dprintfx(D_JOB, "%s: The  above new Table is inserted .\n", fn);
    return true;
}

// The new table starts with one reference, which belongs to the list. Methods that hand the table
// out add another for their caller.
BvSwitchTable* BvSwitchTableList::allocateTable(BvSwitchTable* model) {
    auto* t = new BvSwitchTable();
    t->get_ref("BvSwitchTableList::allocateTable");
    tables_.push_back(t);
    t->copyIdentity(*model);
    return t;
}

namespace {
// Does no locking: the caller must hold the list's lock, shared or exclusive, while the vector is
// walked.
BvSwitchTable* firstMatch(const std::vector<BvSwitchTable*>& v, BvSwitchTable* t) {
    for (BvSwitchTable* o : v)
        if (o->match(*t)) return o;
    return nullptr;
}
}  // namespace

BvSwitchTable* BvSwitchTableList::addNetworkTable(BvSwitchTable* t, int total) {
    static const char* fn = "BvSwitchTable* BvSwitchTableList::addNetworkTable(BvSwitchTable*, int)";
    if (!t) return nullptr;
    BvSwitchTable* kept;
    {
        std::unique_lock<std::shared_mutex> g(lock_);
        // Search and allocation stay under one exclusive lock; otherwise two threads could both
        // miss and add the same table twice.
        kept = firstMatch(tables_, t);
        if (!kept) {
            kept = allocateTable(t);
            kept->initTable(total);
        }
        kept->add(*t);
        // The caller's reference is taken before the lock is released, so a concurrent
        // clearNetworkTableList cannot free the table on its way out.
        kept->get_ref(fn);
    }
    t->displaySwitchTable();
    dprintfx(D_JOB, "%s: The  above Table is added to existing Table .\n", fn);
    return kept;
}

BvSwitchTable* BvSwitchTableList::addNetworkTable(BvSwitchTable* t, const string& sender) {
    static const char* fn = "BvSwitchTable* BvSwitchTableList::addNetworkTable(BvSwitchTable*, string&)";
    if (!t) return nullptr;
    BvSwitchTable* kept;
    {
        std::unique_lock<std::shared_mutex> g(lock_);
        kept = firstMatch(tables_, t);
        if (!kept) kept = allocateTable(t);
        kept->add(*t, sender);
        kept->get_ref(fn);
    }
    t->displaySwitchTable();
    dprintfx(D_JOB, "%s: The  above Table is added to existing Table .\n", fn);
    return kept;
}

BvSwitchTable* BvSwitchTableList::saveNetworkTable(BvSwitchTable* t) {
    static const char* fn = "BvSwitchTable* BvSwitchTableList::saveNetworkTable(BvSwitchTable*)";
    if (!t) return nullptr;
    // Relies on the lock the caller holds; taking it again here would hang or worse, since it is
    // not recursive.
    BvSwitchTable* kept = firstMatch(tables_, t);
    if (!kept) kept = allocateTable(t);
    kept->add(*t, string(""));
    kept->get_ref(fn);
    dprintfx(D_JOB, "%s: The Network Table is saved.\n", fn);
    return kept;
}

BvSwitchTable* BvSwitchTableList::getMatchedTable(BvSwitchTable* t) const {
    if (!t) return nullptr;
    std::shared_lock<std::shared_mutex> g(lock_);
    // Adds no reference, unlike getNetworkTables: the pointer is good only while the list or
    // another holder keeps the table.
    return firstMatch(tables_, t);
}

BvSwitchTable* BvSwitchTableList::getSwitchTable(int i) const {
    std::shared_lock<std::shared_mutex> g(lock_);
    return i >= 0 && i < (int)tables_.size() ? tables_[(size_t)i] : nullptr;
}

int BvSwitchTableList::size() const {
    std::shared_lock<std::shared_mutex> g(lock_);
    return (int)tables_.size();
}

std::vector<BvSwitchTable*>& BvSwitchTableList::getNetworkTables(std::vector<BvSwitchTable*>& out) const {
    out.clear();
    std::shared_lock<std::shared_mutex> g(lock_);
    for (BvSwitchTable* t : tables_) {
        // One reference per table goes to the caller, who must release each of them.
        t->get_ref("BvSwitchTableList::getNetworkTables");
        out.push_back(t);
    }
    return out;
}

// True for an empty list as well, so a caller that needs at least one table must also check
// size().
bool BvSwitchTableList::areAllTablesLoaded() const {
    std::shared_lock<std::shared_mutex> g(lock_);
    for (BvSwitchTable* t : tables_)
        if (!t->isLoaded()) return false;
    return true;
}

void BvSwitchTableList::markLoaded(BvSwitchTable* t) {
    if (!t) return;
    // A shared lock is enough because the list itself does not change; the flag is written under
    // the table's own lock.
    std::shared_lock<std::shared_mutex> g(lock_);
    if (BvSwitchTable* o = firstMatch(tables_, t)) o->isLoaded(true);
}

void BvSwitchTableList::displaySwitchTables() const {
    std::shared_lock<std::shared_mutex> g(lock_);
    for (BvSwitchTable* t : tables_) t->displaySwitchTable();
}

void BvSwitchTableList::sendAllTables(const string& host, const Sender& send,
                                      const std::function<bool(const string&)>& known) {
    static const char* fn = "void BvSwitchTableList::sendAllTables(string&)";
    if (!known(host)) {
        dprintfx(D_ALWAYS, "NTBL:%s: The Network Table can not be sent to host (%s).\n", fn, host.c_str());
        return;
    }
    // Runs under the caller's writeLock(), so neither callback may call a list method that locks.
    for (BvSwitchTable* t : tables_)
        if (send(host, t)) dprintfx(D_JOB, "NTBL:%s: The Network Table is sent to host (%s).\n", fn, host.c_str());
    // Set once the host is known, whatever send returned for the single tables, and also when the
    // list is empty.
    directSend = 1;
}

void BvSwitchTableList::verifyTablesSent(const string& host, const Sender& send,
                                         const std::function<bool(const string&)>& known) {
    static const char* fn = "void BvSwitchTableList::verifyTablesSent(string&)";
    if (!known(host)) {
        dprintfx(D_ALWAYS, "NTBL:%s: The Network Table can not be sent to host (%s).\n", fn, host.c_str());
        return;
    }
    // Unlike sendAllTables this locks for itself, so a caller must not already hold writeLock().
    std::unique_lock<std::shared_mutex> g(lock_);
    for (BvSwitchTable* t : tables_) {
        if (!t->isLoaded() || t->isSent()) continue;
        t->isSent(true);
        if (send(host, t)) dprintfx(D_JOB, "NTBL:%s: The Network Table is sent to host (%s).\n", fn, host.c_str());
    }
}
