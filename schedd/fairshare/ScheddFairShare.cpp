// Fair share at the scheduler daemon: the global table and its store, the usage of ending
// steps, and the transfers of usage to the central manager.
#include "schedd/fairshare/ScheddFairShare.h"

#include <cstdint>
#include <utility>

#include "core/Log.h"
#include "daemon/JobQueue.h"
#include "schedd/records/ScheddRecords.h"
#include "wire/FairShareMessages.h"

// ---------------------------------------------------------------- the spool database

int FairShareQueueStore::storeRecord(const std::string& key, const std::string& data, bool sync) {
    JobQueue* q = *_q;
    return q ? (q->storeRecord(key, data, sync ? 1 : 0) < 0 ? -1 : 0) : -1;
}

int FairShareQueueStore::removeRecord(const std::string& key, bool sync) {
    JobQueue* q = *_q;
    return q ? (q->removeRecord(key, sync ? 1 : 0) < 0 ? -1 : 0) : -1;
}

std::vector<std::pair<std::string, std::string>> FairShareQueueStore::records() {
    JobQueue* q = *_q;
    return q ? q->scan_all() : std::vector<std::pair<std::string, std::string>>{};
}

// ---------------------------------------------------------------- SendFairShareData (153)

std::atomic<int> SendFairShareDataOutboundTransaction::cur_total_transactions{0};
FairShareHashtable* SendFairShareDataOutboundTransaction::globalTable = nullptr;

SendFairShareDataOutboundTransaction::SendFairShareDataOutboundTransaction(FairShareHashtable* table,
                                                                           int answer)
    : SqOutbound(Trans::SendFairShareData, BV_NEGOTIATOR), _table(table), _answer(answer) {
    int n = ++cur_total_transactions;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n", n);
}

SendFairShareDataOutboundTransaction::~SendFairShareDataOutboundTransaction() {
    int n = --cur_total_transactions;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: SendFairShareDataOutboundTransaction::cur_total_transactions = %d\n", n);
    const char* name = _table ? _table->name().c_str() : "";
    if (_answer == 0) {
        dprintfx(D_ALWAYS,
                 "FAIRSHARE_WARNING: Data in %s hasn't been accepted by the CM because Fair Share Scheduling is "
                 "turned off in the CM. Turn off Fair Share Scheduling on this Schedd.\n",
                 name);
        FairShare::isOn = false;
    } else if (_answer < 0) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: Failed to send data in %s to the CM.\n", name);
    } else {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: Data in %s has been sent successfully to the CM.\n", name);
        int old = FairShare::fair_share_interval.exchange(_answer);
        if (old != _answer)
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: FAIR_SHARE_INTERVAL has been changed from %d to %d to be consistent with "
                     "the CM.\n",
                     old, _answer);
    }
    if (!_table) return;
    if (_table == globalTable) {
        if (_answer > 0 && _table->wait_to_be_sent.exchange(false))
            dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "false", name);
        return;
    }
    delete _table;
}

void SendFairShareDataOutboundTransaction::do_command() {
    static const char* fn = __PRETTY_FUNCTION__;
    _answer = -1;
    if (!_table) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: waitToBeSentFairShareHashtable==NULL. No data to send.\n", fn);
        status = 1;
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Sending FairShareData objects in %s to CM.\n", fn,
             _table->name().c_str());
    // The global table changes under its lock while completions and orders run: what is sent
    // is a copy taken under it, so the connection never holds the lock.
    brev::wire::FairShareDataRequest req;
    req.tableName = _table->name();
    if (_table == globalTable) {
        _table->lock.p();
        req.table.records = _table->records();
        _table->lock.v();
    } else {
        req.table.records = _table->records();
    }
    stream->encode();
    string name = req.tableName;
    if (!stream->route(name)) {
        dprintfx(D_ALWAYS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                 "table_name", 108001L, fn);
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send FairShareData objects in %s to CM.\n", fn,
                 req.tableName.c_str());
        // A table that did not go out whole is sent again.
        status = 0;
        return;
    }
    dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "table_name", 108001L, fn);
    if (!req.table.encode(*stream)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send FairShareData objects in %s to CM.\n", fn,
                 req.tableName.c_str());
        status = 0;
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Send endofrecord\n", fn);
    if (!stream->endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to send endofrecord to CM.\n", fn);
        status = 0;
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: receive acknowledgement from CM\n", fn);
    stream->decode();
    int v = -1;
    if (!stream->route(v)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive acknowledgement from CM.\n", fn);
        status = 0;
        return;
    }
    stream->skiprecord();
    _answer = v;
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: return_code from CM = %d\n", fn, v);
    status = 1;
}

// ---------------------------------------------------------------- the daemon's side

ScheddFairShare::ScheddFairShare(std::function<int(OutboundTransAction*)> queueToCm, JobQueue** queue)
    : _queueToCm(std::move(queueToCm)), _queue(queue), _table(new FairShareHashtable("globalScheddFairShareHashtable")) {
    SendFairShareDataOutboundTransaction::globalTable = _table;
}

ScheddFairShare::~ScheddFairShare() {
    if (SendFairShareDataOutboundTransaction::globalTable == _table)
        SendFairShareDataOutboundTransaction::globalTable = nullptr;
    delete _table;
    delete _store;
}

void ScheddFairShare::openStore() {
    if (!*_queue) return;
    if (!_store) _store = new FairShareQueueStore(_queue);
    _table->setStore(_store);
    dprintfx(D_FAIRSHARE, "FAIRSHARE: fairShareQueue = %x, &fairShareQueue = %x\n", (unsigned)(uintptr_t)*_queue,
             (unsigned)(uintptr_t)_queue);
    _table->readFairShareQueue();
}

void ScheddFairShare::queueData(FairShareHashtable* table) {
    auto* tx = new SendFairShareDataOutboundTransaction(table, -1);
    // With no central manager known the queue releases it at once (its destructor runs).
    if (_queueToCm)
        _queueToCm(tx);
    else {
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
    }
}

void ScheddFairShare::applyInterval(int v, const char* fn) {
    if (v > 0) {
        int old = FairShare::fair_share_interval.load();
        if (v != old) {
            dprintfx(D_ALWAYS,
                     "FAIRSHARE_WARNING: %s: FAIR_SHARE_INTERVAL has been changed from %d to %d to be consistent "
                     "with the CM.\n",
                     fn, old, v);
            FairShare::fair_share_interval = v;
        }
        if (!FairShare::isOn.load()) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Turn on Fair Share Scheduling on this Schedd.\n", fn);
            FairShare::isOn = true;
        }
    } else if (v == 0) {
        if (FairShare::isOn.load()) {
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Turn off Fair Share Scheduling on this Schedd.\n", fn);
            FairShare::isOn = false;
        }
        return;
    } else {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Failed to receive FAIR_SHARE_INTERVAL value from the CM.\n",
                 fn);
        if (!FairShare::isOn.load()) return;
    }
    if (_table->wait_to_be_sent.load()) queueData(_table);
}

void ScheddFairShare::addStep(ScheddStep* s, const char* label, int vacate) {
    if (!FairShare::isOn.load() || !s || !s->step) return;
    FairShareHashtable* t = s->step->getFairShareData(label, vacate);
    if (!t) return;
    _table->add(t, label);
    SqJob* job = s->job ? s->job->job : nullptr;
    bool own = job && (job->schedulerId.empty() || job->schedulerId == kOwnSchedulerId);
    if (!vacate && own)
        queueData(t);
    else
        delete t;
}

void ScheddFairShare::sendAfterJobs() {
    if (FairShare::isOn.load()) {
        queueData(_table);
    } else if (!_table->wait_to_be_sent.exchange(true)) {
        dprintfx(D_FAIRSHARE, "FAIRSHARE: wait_to_be_sent is set to %s in %s\n", "true", _table->name().c_str());
    }
}

void ScheddFairShare::updateAll(const char* label) { _table->update_all(label, 0); }
