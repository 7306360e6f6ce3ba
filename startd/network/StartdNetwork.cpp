// The network tables of a step: the local build on this machine's adapters, the status-file
// items that keep them over a restart, and the exchange with the other execution daemons of
// the step's tree (212) until every daemon holds the complete tables, which it then loads.
#include "startd/network/StartdNetwork.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "config/BvConfig.h"
#include "core/Log.h"
#include "daemon/BvNetProcess.h"
#include "daemon/StatusFile.h"
#include "startd/tree/HierStatus.h"
#include "startd/StartdParams.h"
#include "startd/StartdServices.h"
#include "startd/StartdLog.h"
#include "startd/StartdServices.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StarterTable.h"
#include "startd/steps/StepRules.h"
#include "startd/network/SwitchTableFunctors.h"

using namespace startd;

namespace {

// Number of ordinal counters in buildLocalNetworks(), which accepts usage positions 0 to 1023 and
// rejects the step for others before they can index the array.
constexpr int kUsageIndexes = 1024;
// A table header and a table row both take nine 32-bit words, 36 bytes, so a saved record is found
// from its index alone. Changing this makes the records already on file unreadable.
constexpr int kRecordWords = 9;

bool knownHost(const string& host) { return Machine::get_machine(host) != nullptr; }

// Queues one 212 with the table to the host; false when the host is unknown. A table that
// cannot be delivered rejects its step, looked up in `steps` (the sending step's table).
bool queueTable(StarterTable* steps, const string& host, BvSwitchTable* t) {
    if (!knownHost(host)) return false;
    auto* tx = new NetworkTableOutboundTransaction(t);
    tx->steps = steps;
    // This reference keeps the transaction alive until queue() has returned, whatever the queue
    // does with it. After the release below it lives on only through references held elsewhere, so
    // it must not be touched again here.
    tx->get_ref("queueTable");
    int queued = hierLinks().queue(host, false, tx);
    tx->rel_ref("queueTable");
    return queued != 0;
}

// The starter table of a step bound to the daemon's services, else none.
StarterTable* stepTable(const StartdStep* s) { return s->hasServices() ? &s->svc().table : nullptr; }

// The step's tables go out with its starter table named.
BvSwitchTableList::Sender senderOf(const StartdStep* s) {
    // The function captures the table pointer and not the step, so calling it does not depend on
    // the step still being there.
    StarterTable* steps = stepTable(s);
    return [steps](const string& host, BvSwitchTable* t) { return queueTable(steps, host, t); };
}

// The step's task instances that are not master tasks, on every machine.
int taskCount(StartdStep& s) {
    // Instances are counted, not tasks: two nodes that each have a master task and one other task
    // of four instances give 8. The inner cursors start from null for each node and task, so each
    // list is walked from its beginning.
    int n = 0;
    UiList<Node>::cursor_t nc = nullptr;
    while (Node* node = s.nodes().next(nc)) {
        UiList<Task>::cursor_t tc = nullptr;
        while (Task* t = node->tasks().next(tc)) {
            if (t->type == Task::TASK_MASTER) continue;
            UiList<TaskInstance>::cursor_t ic = nullptr;
            while (t->instances().next(ic)) ++n;
        }
    }
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The local build

void StartdStep::buildLocalNetworks() {
    // Ends in one of three ways: without network usages the job is requested at once, a failed
    // build rejects the step with 27, and otherwise the tables are saved and then the job is
    // requested. The exchange with the other daemons is not started here.
    static const char* fn = "void StartdStep::buildLocalNetworks()";
    int counters[kUsageIndexes] = {0};
    // The adapter resources of the steps this one preempts become free for it first.
    if (!preemptedSteps.empty()) {
        std::vector<std::string> ids;
        for (const string& s : preemptedSteps) ids.emplace_back(s.c_str());
        svc().table.generatePreemptedResources(ids);
    }
    dprintfx(D_JOB, "%s: The Network Usages received is %d.\n", fn, (int)networkUsages.size());
    if (networkUsages.empty()) {
        dprintfx(D_JOB, "NTBL:%s: No Network Usages are specified .\n", fn);
        svc().table.start_job_request(this);
        return;
    }
    StartdNetworkManager& net = *svc().network;
    bool failed = false;
    {
        // Held exclusively over the whole build and the clearing of the preempted resources, so
        // other holders of this lock do not see adapters half way through. It is released before
        // the step is rejected or its tables are loaded and saved.
        std::unique_lock<std::shared_mutex> g(net.managed);
        auto makeTables = [&](BvNetworkUsage& u, std::vector<BvSwitchTable*>& v) {
            for (int i = 0; i < u.count; ++i) {
                auto* t = new BvSwitchTable();
                // This reference lasts until build() has passed the tables to the network manager
                // and drops it. A table then lives on through the references of those who kept it,
                // such as the list of local tables.
                t->get_ref(fn);
                t->networkId = (unsigned long long)u.networkId;
                t->usageIndex = u.position;
                // The ordinal runs on over all usages with the same position, while the instance
                // restarts with each build. Two usages at position 3 with counts 2 and 1 get
                // ordinals 0, 1, 2 and instances 0, 1, 0.
                t->ordinal = counters[u.position]++;
                t->fixed = 1;
                t->stepId = id();
                t->jobKey = jobKey;
                t->protocol = u.name;
                t->instance = i;
                // A communication mode of 0 gives userSpace 1 and ip 0, and other modes give the
                // reverse, so exactly one of the two is set.
                t->userSpace = u.commMode == 0 ? 1 : 0;
                t->ip = t->userSpace ? 0 : 1;
                t->family = u.adapterCode;
                t->isLoaded(false);
                v.push_back(t);
                if (!localTables.insertNetworkTable(t))
                    dprintfx(D_ALWAYS, "%s: Error while inserting BvSwitchTable to local Tables.\n", fn);
            }
        };
        auto build = [&](BvNetworkUsage& u) {
            std::vector<BvSwitchTable*> v;
            makeTables(u, v);
            bool ok = net.buildLocalPartialNetworkTables(this, u, v);
            for (BvSwitchTable* t : v) t->rel_ref(fn);
            return ok;
        };
        for (BvNetworkUsage& u : networkUsages) {
            string text;
            dprintfx(D_JOB, "NTBL:%s: The Network Usage is network %lld count %d protocol %s mode %s \n", fn, u.networkId,
                     u.count, u.name.c_str(), u.modeName());
            // The ordinals are counted per usage index; an index out of their range names no
            // usage this daemon can build.
            if (u.position < 0 || u.position >= kUsageIndexes) {
                dprintfx(D_ALWAYS, "%s: Network usage index %d of step %s is out of range.\n", fn, u.position,
                         stepId().c_str());
                failed = true;
                break;
            }
            // Network id 0 stands for the networks of all aggregate adapters: the usage is built
            // once for each of them. The usage itself is changed on the way and is left with the
            // id of the last network tried.
            if (u.networkId == 0) {
                std::vector<BvAdapter*> aggregates;
                for (BvAdapter* a : net.allAdapters()) {
                    if (!a->isKindOf(BV_TYPE_AGGREGATE_ADAPTER)) continue;
                    // Each adapter goes in before the first one with a greater network id, which
                    // keeps the list ascending: ids found as 7, 3, 5 are built as 3, 5, 7.
                    // Adapters with equal ids keep the order in which they were found.
                    auto at = std::find_if(aggregates.begin(), aggregates.end(),
                                           [a](BvAdapter* o) { return o->networkId > a->networkId; });
                    aggregates.insert(at, a);
                }
                for (BvAdapter* a : aggregates) {
                    u.networkId = (long long)a->networkId;
                    // A successful build goes on to the next adapter and the first failure ends
                    // the loop. The usage therefore succeeds only if it was built on every
                    // aggregate adapter, not on just one of them.
                    if (!(failed = !build(u))) continue;
                    break;
                }
            } else {
                failed = !build(u);
            }
            if (failed) break;
        }
        // Runs after a failed build as well, since the breaks above leave only the loop. What was
        // set aside from the preempted steps is not left over for another step's build.
        net.clearPreemptedResources();
    }
    if (failed) {
        rejectJob(27, "");
        return;
    }
    // A step without other daemons in its tree loads its tables now.
    if (treeLevel == 0 && childCount == 0)
        for (int i = 0; i < localTables.size(); ++i)
            if (BvSwitchTable* t = localTables.getSwitchTable(i)) loadSwitchTable(t);
    // The list can be empty without a failure, for example when network 0 was asked for and no
    // aggregate adapter exists, or when a usage has a count of 0. No job is requested then.
    if (localTables.size() == 0) {
        saveLocalNetworkTables();  // rejects the step (27)
        return;
    }
    saveLocalNetworkTables();
    svc().table.start_job_request(this);
    dprintfx(D_JOB, "NTBL:%s: The local Network Tables are builted and Job is Started.\n", fn);
}

// ---------------------------------------------------------------------------------------------
// Status-file items 31 and 110

int StartdStep::saveLocalNetworkTables() {
    static const char* fn = "int StartdStep::saveLocalNetworkTables()";
    if (localTables.size() == 0) {
        rejectJob(27, "");
        return 0;
    }
    std::vector<BvSwitchTable*> tables;
    localTables.getNetworkTables(tables);
    std::vector<uint32_t> words;
    std::vector<string> protocols;
    for (BvSwitchTable* t : tables) {
        protocols.push_back(t->protocol);
        std::vector<BvSwitchTable::Row> rows = t->rows();
        // A header comes first and its rows follow, with their number in word 8. The 64-bit
        // network id is split low half first, so 0x100000002 is kept as 2 and then 1.
        // restoreLocalNetworkTables() reads the words by position, so both must change together.
        uint32_t h[kRecordWords] = {(uint32_t)t->jobKey, (uint32_t)(t->networkId & 0xffffffffu),
                                    (uint32_t)(t->networkId >> 32), (uint32_t)t->usageIndex, (uint32_t)t->ordinal,
                                    (uint32_t)t->ip, (uint32_t)t->userSpace, (uint32_t)t->family, (uint32_t)rows.size()};
        words.insert(words.end(), h, h + kRecordWords);
        for (const BvSwitchTable::Row& r : rows) {
            // c8 is stored before c7 and the restore reads them in that order. The last word only
            // fills the row up to the nine words of a record.
            uint32_t w[kRecordWords] = {(uint32_t)r.taskId, (uint32_t)r.c2, (uint32_t)r.c3, (uint32_t)r.c4, (uint32_t)r.c6,
                                        (uint32_t)r.c8, (uint32_t)r.c7, (uint32_t)r.c11, 0};
            words.insert(words.end(), w, w + kRecordWords);
        }
        t->rel_ref(fn);
    }
    // This counts records, not tables: one table with three rows and one with none make 4 + 1 = 5
    // records, or 180 bytes in the buffer.
    int n = (int)(words.size() / kRecordWords);
    std::string buffer(reinterpret_cast<const char*>(words.data()), words.size() * sizeof(uint32_t));
    int result = 0;
    // Taken before the test for a status file and kept until the write is done, so code that holds
    // the same lock cannot take the file away or write in between.
    std::lock_guard<std::mutex> g(statusLock);
    if (!statusFile) {
        dprintfx(D_ALWAYS, "%s: Failed to write Local Network Tables. The Status file s NULL.\n", fn);
        return 0;
    }
    // Both items are byte records of the status file: the count is kept as its four bytes.
    // The records go to the file with one write.
    std::string size(reinterpret_cast<const char*>(&n), sizeof n);
    StatusFile& core = *statusFile->core();
    int rcSize = StatusFile::OK, rcBuf = StatusFile::OK, rcProto = StatusFile::OK;
    int written = core.saveAtOnce([&] {
        rcSize = core.save(StatusFile::NETWORK_TABLES, &size);
        rcBuf = core.save(StatusFile::NETWORK_TABLES_2, &buffer);
        // The protocol of each table, a text the fixed records cannot hold, follows in item
        // 111: an unload after a restart names the table as the load did.
        rcProto = core.clear(StatusFile::NETWORK_TABLE_PROTOCOLS);
        // The texts follow the order of the headers, because the restore gives the k-th text to
        // the k-th table. An entry left out would shift the protocols of all tables after it. The
        // loop stops at the first failed save.
        for (size_t k = 0; k < protocols.size() && rcProto == StatusFile::OK; ++k)
            rcProto = core.save(StatusFile::NETWORK_TABLE_PROTOCOLS, &protocols[k]);
        return StatusFile::OK;
    });
    if (rcSize == StatusFile::IO_ERROR)
        dprintfx(D_ALWAYS, "%s: Failed to write Local Network Tables Size to Status file for step (%s).\n", fn,
                 stepId().c_str());
    // The function passed to saveAtOnce() returns OK whatever its saves gave, so an I/O error of
    // the joint write is seen in this result. Charging it to the record buffer logs it and makes
    // the method return 0.
    if (written == StatusFile::IO_ERROR) rcBuf = StatusFile::IO_ERROR;
    if (rcBuf == StatusFile::IO_ERROR)
        dprintfx(D_ALWAYS, "%s: Failed to write Local Network Tables to Status file for step (%s).\n", fn,
                 stepId().c_str());
    if (rcProto != StatusFile::OK)
        dprintfx(D_ALWAYS, "%s: Failed to write the protocols of the Local Network Tables to Status file for step (%s).\n",
                 fn, stepId().c_str());
    result = rcSize == StatusFile::OK && rcBuf == StatusFile::OK && rcProto == StatusFile::OK ? 1 : 0;
    return result;
}

int StartdStep::restoreLocalNetworkTables() {
    static const char* fn = "int StartdStep::restoreLocalNetworkTables()";
    if (!statusFile) {
        dprintfx(D_JOB, "%s: No valid status file exist.\n", fn);
        return 0;
    }
    int n = 0;
    std::string size;
    // The count was saved as the raw bytes of an int, so an item of another length cannot be one
    // and nothing is restored.
    if (statusFile->core()->restore(StatusFile::NETWORK_TABLES, &size) != StatusFile::OK || size.size() != sizeof n)
        return 0;
    std::memcpy(&n, size.data(), sizeof n);
    dprintfx(D_JOB, "The network tables buffer size %d.\n", n);
    std::string buffer;
    if (statusFile->core()->restore(StatusFile::NETWORK_TABLES_2, &buffer) != StatusFile::OK) return 0;
    // The count and each table's row count must fit the records saved.
    const size_t recordBytes = kRecordWords * sizeof(uint32_t);
    if (n < 0 || buffer.size() != (size_t)n * recordBytes) {
        dprintfx(D_ALWAYS, "%s: The network tables of step %s do not fit their record count %d; none are restored.\n",
                 fn, stepId().c_str(), n);
        return 0;
    }
    // A file written before the protocols were kept has none: those tables come back without.
    std::vector<string> protocols;
    if (statusFile->core()->restoreAll(StatusFile::NETWORK_TABLE_PROTOCOLS, protocols) != StatusFile::OK) protocols.clear();
    size_t table = 0;
    // Record i starts at byte i * 36, so record 2 starts at byte 72. The bytes are copied out
    // because a string's data need not be aligned for 32-bit words. The caller must keep i below
    // n, as no range is tested here.
    auto record = [&](int i, uint32_t (&w)[kRecordWords]) { std::memcpy(w, buffer.data() + (size_t)i * recordBytes, recordBytes); };
    for (int i = 0; i < n;) {
        uint32_t h[kRecordWords];
        record(i, h);
        int rows = (int)h[8];
        // Only the records after this header can be its rows: with n = 5 and i = 3 at most one row
        // is possible. A stored count too large for an int turns negative and is caught by the
        // first test. The break keeps the tables restored so far, and the method still returns 1.
        if (rows < 0 || rows > n - i - 1) {
            dprintfx(D_ALWAYS, "%s: Network table record %d of step %s names %d rows beyond the records saved.\n", fn, i,
                     stepId().c_str(), rows);
            break;
        }
        auto* t = new BvSwitchTable();
        t->get_ref(fn);
        // The step id is not part of the saved record; it comes from the step that owns the status
        // file.
        t->stepId = id();
        t->jobKey = (int)h[0];
        // Both halves are widened to 64 bits before they are joined; shifting the 32-bit word
        // itself by 32 would be undefined.
        t->networkId = (unsigned long long)h[1] | ((unsigned long long)h[2] << 32);
        t->usageIndex = (int)h[3];
        t->ordinal = (int)h[4];
        t->ip = (int)h[5];
        t->userSpace = (int)h[6];
        t->family = (int)h[7];
        if (table < protocols.size()) t->protocol = protocols[table];
        ++table;
        for (int r = 0; r < rows; ++r) {
            uint32_t w[kRecordWords];
            record(i + 1 + r, w);
            BvSwitchTable::Row row;
            row.taskId = (int)w[0];
            row.c2 = (int)w[1];
            row.c3 = (int)w[2];
            row.c4 = (int)w[3];
            row.c6 = (int)w[4];
            row.c8 = (int)w[5];
            row.c7 = (int)w[6];
            row.c11 = (int)w[7];
            t->appendRow(row);
        }
        localTables.insertNetworkTable(t);
        t->rel_ref(fn);
        // Moves past the header and its rows to the next header: a table at record 0 with three
        // rows puts the next one at record 4.
        i += 1 + rows;
    }
    dprintfx(D_JOB, "The network tables size %d.\n", localTables.size());
    ConsumeSWT consume(std::string(fn) + ": Consume Switch Table");
    traverseSwitchTables(consume);
    return 1;
}

// ---------------------------------------------------------------------------------------------
// The exchange

bool StartdStep::areNetworkTablesLoaded() const { return localTables.areAllTablesLoaded(); }

void StartdStep::displaySwitchTables() { localTables.displaySwitchTables(); }

void StarterTable::displayNetworkTables() {
    for (StartdStep* s : snapshot()) {
        s->displaySwitchTables();
        // Each step of the snapshot is given back after use, so leaving the loop early would keep
        // the rest held.
        release(s, "StarterTable::displayNetworkTables");
    }
}

// The ready status and the loading of the tables may come in either order. A call with 1 reports
// the ready status: it is processed at once if the tables are loaded, and otherwise noted in
// readyProcessed. A call with 0, made from buildNetworkTables() after the loading, processes it
// only if it was noted.
void StartdStep::processReadyStatus(int first) {
    if (first == 1) {
        if (!areNetworkTablesLoaded()) {
            readyProcessed = 1;
            return;
        }
        processStatus();
        return;
    }
    if (readyProcessed == 1) processStatus();
}

void StartdStep::processLocalNetworkTables() {
    static const char* fn = "void StartdStep::processLocalNetworkTables()";
    if (localTables.size() == 0) return;
    dprintfx(D_JOB, "NTBL:%s : The local Network tables would be processed.\n", fn);
    string me = BvConfig::localHostName();
    // This machine's own tables take the same path as those of a child, with the local host as
    // sender. That is why receivedNetworkTableFromChild() waits for one report more than there are
    // children.
    for (int i = 0; i < localTables.size(); ++i)
        if (BvSwitchTable* t = localTables.getSwitchTable(i)) receivedNetworkTableFromChild(me, t);
}

void StartdStep::sendToChildren(BvSwitchTable* t, const string& sender, bool fromParent) {
    static const char* fn = "void StartdStep::receivedNetworkTableFromChild(string&, BvSwitchTable*)";
    // The count and the list of names may differ in length; the smaller one keeps the index within
    // the list.
    int n = std::min(childCount, (int)allChildrenList.size());
    for (int k = 0; k < n; ++k) {
        const string& child = allChildrenList[(size_t)k];
        if (sameMachine(child, BvConfig::localHostName())) continue;
        if (k >= (int)childSwitchTables.size()) {
            if (fromParent)
                dprintfx(D_ALWAYS, "NTBL:%s: Partial Network table can not be sent to %s.\n", fn, child.c_str());
            else
                dprintfx(D_ALWAYS, "NTBL:%s: Partial Network table received from %s can not processed.\n", fn,
                         sender.c_str());
            continue;
        }
        BvSwitchTableList& list = childSwitchTables[(size_t)k];
        // A child is not sent back the table it has just reported. Its report shows instead that
        // it can take tables, so those kept for it are sent, unless its list is already in direct
        // mode.
        if (!fromParent && sameMachine(child, sender)) {
            // The child has reported: what was kept for it goes now.
            list.writeLock();
            if (list.directSend != 1) list.sendAllTables(child, senderOf(this), knownHost);
            list.unlock();
            continue;
        }
        list.writeLock();
        // The mode is read and the table kept under one lock, so a table cannot be put aside just
        // after the kept ones were sent. The direct send comes after the unlock and does not hold
        // up other users of the list.
        int direct = list.directSend;
        if (direct != 1) {
            dprintfx(D_JOB, "NTBL:%s: Partial Network table is saved for %s .\n", fn, child.c_str());
            if (BvSwitchTable* kept = list.saveNetworkTable(t)) kept->rel_ref(fn);
        }
        list.unlock();
        if (direct == 1) {
            dprintfx(D_JOB, "NTBL:%s: Partial Network table is send from %s to %s.\n", fn, sender.c_str(), child.c_str());
            sendNetworkTable(child, t);
        }
    }
}

void StartdStep::receivedNetworkTableFromChild(const string& sender, BvSwitchTable* t) {
    static const char* fn = "void StartdStep::receivedNetworkTableFromChild(string&, BvSwitchTable*)";
    sendToChildren(t, sender, false);
    BvSwitchTable* merged = mergedTables.addNetworkTable(t, sender);
    if (!merged) return;
    int count = merged->reportedChildren();
    dprintfx(D_JOB, "%s : %s : Partial Network table %s is built by %d children and Total Children are  %d.\n",
             stepId().c_str(), merged->label().c_str(), merged->label().c_str(), count, childCount + 1);
    // A merged table is complete when all children and this machine have reported: with two
    // children the count must reach 3. Earlier reports only add to the table. A daemon without
    // children completes it with its own report.
    if (count == childCount + 1) {
        // The root of the tree, at level 0, has no parent to send to and goes straight on to the
        // final table.
        if (treeLevel > 0) {
            if (!merged->isLoaded()) {
                dprintfx(D_JOB, "NTBL:%s: The complete Partial Network table is being sent to parent (%s).\n", fn,
                         parentName.c_str());
                // Counted as sent while its 212 is under way: the status timer sends again only
                // what the parent answered it did not know, not a table still being retried.
                merged->isSent(true);
                sendNetworkTable(parentName, merged);
                // On a merged table this flag means that it was handed to the parent, not that it
                // was loaded on an adapter. Setting it keeps a repeated report from sending the
                // table a second time.
                merged->isLoaded(true);
            } else {
                dprintfx(D_JOB, "NTBL:%s: The complete Partial Network table is ALREADY sent to parent (%s).\n", fn,
                         parentName.c_str());
            }
        }
        dprintfx(D_JOB, "NTBL:%s:The complete Partial Network table is added to final Network Table.\n", fn);
        // The merged table holds only this daemon's part of the tree. Below the root, the other
        // parts arrive from the parent and are added to the same final table.
        buildNetworkTables(merged);
    }
    merged->rel_ref(fn);
}

// With fromParent set no child is taken for the sender, so the table is sent to each child or kept
// for it.
void StartdStep::sendNetworkTableToChildren(BvSwitchTable* t) { sendToChildren(t, parentName, true); }

void StartdStep::buildNetworkTables(BvSwitchTable* t) {
    static const char* fn = "void StartdStep::buildNetworkTables(BvSwitchTable*)";
    // The primary node waits for every task instance that is not a master task, the other nodes
    // for one fewer: with 8 such instances the final table is complete at 8 on the primary node
    // and at 7 elsewhere.
    int expected = isPrimaryNode() ? taskCount(*this) : taskCount(*this) - 1;
    BvSwitchTable* final_ = finalTables.addNetworkTable(t, expected);
    if (!final_) return;
    dprintfx(D_JOB, "%s : %s : The builted network Table %s size %d, and Total tasks are %d.\n", stepId().c_str(),
             final_->label().c_str(), final_->label().c_str(), final_->tasksUpdated(), expected);
    final_->displaySwitchTable();
    if (final_->tasksUpdated() == expected) {
        // A table already loaded on this machine (a step alone in its tree loads its local
        // tables when it builds them) is not loaded again.
        BvSwitchTable* own = localTables.getMatchedTable(final_);
        if (!own || !own->isLoaded()) loadSwitchTable(final_);
        // A step can have several tables and each is completed on its own. The ready status is
        // taken up only once all local tables count as loaded, and not at all after a failed load.
        if (areNetworkTablesLoaded() && !networkLoadFailed) {
            std::lock_guard<std::mutex> g(statusLock);
            processReadyStatus(0);
        }
    }
    final_->rel_ref(fn);
}

void StartdStep::sendNetworkTable(const string& host, BvSwitchTable* t) {
    if (!knownHost(host)) {
        dprintfx(D_ALWAYS, "%s :%s : The Network Table  %s can not be sent to host (%s).\n", stepId().c_str(),
                 t->label().c_str(), t->label().c_str(), host.c_str());
        return;
    }
    dprintfx(D_JOB, "%s : %s : The Network Table %s  is sent to host (%s).\n", stepId().c_str(), t->label().c_str(),
             t->label().c_str(), host.c_str());
    queueTable(stepTable(this), host, t);
}

void StartdStep::verifyTablesSent() {
    // Only a daemon with a parent has something to send upwards, and only while the step is
    // starting. Tables marked as not sent, such as those the parent answered with a negative
    // acknowledgement, get another chance here.
    if (treeLevel > 0 && localState == LS_STARTING) mergedTables.verifyTablesSent(parentName, senderOf(this), knownHost);
}

void StartdStep::releaseSwitchTables() {
    static const char* fn = "void StarterTable::removeEntry(StartdStep*)";
    if (localTables.size() == 0 || !services_ || !svc().network) return;
    // The order matters: the tables are unloaded first, then freed, and the list is cleared last
    // because both passes walk it.
    UnloadSWT unload(std::string(fn) + ": Unload Switch Table");
    traverseSwitchTables(unload);
    FreeSWT release(std::string(fn) + " StartdStep");
    traverseSwitchTables(release);
    localTables.clearNetworkTableList();
}

// ---------------------------------------------------------------------------------------------
// 212

NetworkTableOutboundTransaction::NetworkTableOutboundTransaction(BvSwitchTable* t)
    : OutboundTransAction(Trans::NetworkTableCmd, BV_SOCK_STREAM), table(t) {
    senderKind = BV_STARTD;
    receiverKind = BV_STARTD;
    // Held until the destructor runs, so the table outlives its time in the queue and every retry,
    // even if the step drops it meanwhile.
    table->get_ref("NetworkTableOutboundTransaction");
}

NetworkTableOutboundTransaction::~NetworkTableOutboundTransaction() { table->rel_ref("NetworkTableOutboundTransaction"); }

void NetworkTableOutboundTransaction::do_command() {
    static const char* fn = "virtual void NetworkTableOutboundTransaction::do_command()";
    BvStream& s = *stream;
    s.setRouteWord(routeFlag());
    dprintfx(D_JOB, "NTBL: Routing Network Table to %s for job step %s.\n", machine ? machine->name().c_str() : "unknown",
             table->stepId.c_str());
    // Stays 0 on every early return below, so a broken exchange is not taken for a completed one.
    // It becomes 1 only after the acknowledgement and the end of its record have been read.
    status = 0;
    s.encode();
    Element* e = table;
    if (!s.route(e)) {
        dprintfx(D_ALWAYS, "NTBL:%s: Cannot send Network Table %s.\n", fn, table->stepId.c_str());
        return;
    }
    if (!s.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "NTBL:%s: Cannot send end of record for step %s Network Table.\n", fn, table->stepId.c_str());
        return;
    }
    s.decode();
    int a = 0;
    if (!s.route(a) || !s.skiprecord()) {
        dprintfx(D_ALWAYS, "NTBL:%s: Error receiving acknowledgement for step %s.\n", fn, table->stepId.c_str());
        return;
    }
    ack = a;
    // A negative answer still counts as a completed exchange: status says that the peer replied,
    // ack says what it replied. A table that was refused is marked as not sent, which lets
    // verifyTablesSent() pick it up.
    status = 1;
    if (ack < 0) {
        dprintfx(D_ALWAYS, "%s: The remote host (%s) does not know the Job Step %s .\n", fn,
                 machine ? machine->name().c_str() : "unknown", table->stepId.c_str());
        table->isSent(false);
    } else {
        table->isSent(true);
    }
}

OutboundTransAction::_reinit_rc NetworkTableOutboundTransaction::reInit(int) {
    // During a shutdown the transaction gives up without rejecting the step, since the failure
    // then says nothing about the step itself.
    if (hierLinks().shuttingDown()) return REINIT_GIVE_UP;
    ++retryCount;
    dprintfx(D_ALWAYS, "JOB_START: NetworkTableOutboundTransaction failed, retry_count=%d.\n", retryCount);
    // The count is raised before this test: with a limit of 3 the first three failures are retried
    // and the fourth rejects the step.
    if (retryCount <= retryLimit) return REINIT_RETRY;
    // The step is looked up by its id and not held by pointer, because it may have ended while the
    // retries went on. Without a starter table, or with the step gone, the transaction just gives
    // up.
    if (StartdStep* step = steps ? steps->getEntry(std::string(table->stepId.c_str())) : nullptr) {
        step->rejectJob(28, machine ? std::string(machine->name().c_str()) : std::string());
        StarterTable::release(step, "NetworkTableOutboundTransaction::reInit");
    }
    return REINIT_GIVE_UP;
}

void NetworkTableInboundTransaction::do_command() {
    const char* from = peer ? peer->name().c_str() : "unknown";
    dprintfx(D_ALWAYS, "NTBL: Received Partial Network Table from %s.\n", from);
    auto* table = new BvSwitchTable();
    table->get_ref("NetworkTableInboundTransaction");
    // The answer stays -1 if the table cannot be decoded, the step is unknown here or the sender
    // is not its neighbour in the tree. It becomes 1 only on the two accepted paths.
    int ack = -1;
    stream.decode();
    Element* e = table;
    StartdStep* step = nullptr;
    if (!Element::route_decode(stream, e)) {
        dprintfx(D_ALWAYS, "NTBL: Error while receiving Network Table form %s .\n", from);
    } else if (!(step = daemonServices().table.getEntry(std::string(table->stepId.c_str())))) {
        dprintfx(D_ALWAYS, "NTBL: Received Partial Network Table Step %s.\n", table->stepId.c_str());
        dprintfx(D_ALWAYS, "NTBL: Network Table for Step %s , which does not exist, received from  child %s.\n",
                 table->stepId.c_str(), from);
    } else {
        dprintfx(D_ALWAYS, "NTBL: Received Partial Network Table Step %s.\n", table->stepId.c_str());
        dprintfx(D_TRANSACTION, "@@@ NetworkTableCmd stepid %s\n", table->stepId.c_str());
        // The direction decides the path. A table from the parent is passed down to the children
        // and added to the final table, while one from a child is first merged with the other
        // reports. At level 0 no sender counts as a parent.
        bool fromParent = step->treeLevel > 0 && peer && peerIsMachine(peer, step->parentName);
        if (fromParent) {
            ack = 1;
            dprintfx(D_JOB, "NTBL: Network Table for Step %s received from  parent %s.\n", table->stepId.c_str(), from);
            step->sendNetworkTableToChildren(table);
            step->buildNetworkTables(table);
        } else if (step->isDirectChild(peer)) {
            ack = 1;
            dprintfx(D_JOB, "NTBL: Network Table for Step %s received from  child %s.\n", table->stepId.c_str(), from);
            step->receivedNetworkTableFromChild(peer->name(), table);
        } else {
            dprintfx(D_ALWAYS,
                     "NTBL: Network Table for Step %s from %s, which is neither parent nor child of this machine in the "
                     "step's tree, refused.\n",
                     table->stepId.c_str(), from);
        }
        // Gives back the step that getEntry() returned; all three branches above pass here.
        StarterTable::release(step, "NetworkTableInboundTransaction");
    }
    // The answer goes out after the table has been worked in and on failures too, because the
    // sender waits to read it before its exchange is complete.
    stream.encode();
    if (!stream.route(ack) || !stream.endofrecord(TRUE))
        dprintfx(D_ALWAYS, "NTBL: Cannot send ack. errno  = %d .\n", errno);
    table->rel_ref("NetworkTableInboundTransaction");
}
