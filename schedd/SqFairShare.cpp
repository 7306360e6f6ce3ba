// Fair share at the scheduler daemon: transfers of usage to the central manager and the
// central manager's orders.
#include "schedd/SqFairShare.h"

#include "core/Log.h"
#include "daemon/JobQueue.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/SqDaemon.h"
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

// ---------------------------------------------------------------- FairShareOrder (155)

// An order that cannot be read is answered -1 and changes nothing.
void FairShareOrderInboundTransaction::refuse() {
    stream.encode();
    int rc = -1;
    stream.route(rc);
    stream.endofrecord(TRUE);
    status = 0;
}

void FairShareOrderInboundTransaction::do_command() {
    static const char* fn = __PRETTY_FUNCTION__;
    SqDaemon* d = SqDaemon::of(arg);
    FairShareHashtable* global = d ? d->fairShareTable : nullptr;
    int order = 0;
    stream.decode();
    if (!stream.route(order)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Cannot receive fair_share_order from the CM.\n", fn);
        refuse();
        return;
    }
    dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Received order %s from the CM.\n", fn, FairShare::orderName(order));
    dprintfx(D_TRANSACTION, "@@@ FairShareOrderCmd fairshare %s\n", FairShare::orderName(order));
    if (order == brev::wire::FairShareOrder::Restore) {
        string restore;
        int got = stream.route(restore) ? 1 : 0;
        if (!got)
            dprintfx(D_ALWAYS, 31, 2, "%1$s: Failed to route %2$s (%3$ld) in %4$s\n", dprintf_command(),
                     "table_name", 108001L, fn);
        else
            dprintfx(D_ROUTE, "%s: Routed %s (%ld) in %s\n", dprintf_command(), "table_name", 108001L, fn);
        dprintfx(D_FAIRSHARE, "FAIRSHARE: %s: Received restore_table name %s from the CM. rc = %d.\n", fn,
                 restore.c_str(), got);
        FairShareHashtable* received = new FairShareHashtable(restore.c_str());
        if (!received->decode(stream)) {
            // A table that cannot be read whole changes nothing.
            dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Cannot receive the table %s from the CM.\n", fn,
                     restore.c_str());
            delete received;
            refuse();
            return;
        }
        if (global) global->clear_db_and_add(received, fn);
        delete received;
    } else if (order == brev::wire::FairShareOrder::Clear) {
        if (global) global->clear_db(fn);
    }
    stream.skiprecord();
    stream.encode();
    int ack = 0;
    if (!stream.route(ack) || !stream.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "FAIRSHARE_WARNING: %s: Error sending ack(%d) to central manager.\n", fn, 0);
        status = 0;
        return;
    }
    status = 1;
}

// ---------------------------------------------------------------- the daemon's side

namespace sq {

void queueFairShareData(SqDaemon* d, FairShareHashtable* table) {
    auto* tx = new SendFairShareDataOutboundTransaction(table, -1);
    // With no central manager known the queue releases it at once (its destructor runs).
    if (d)
        d->queueNegotiator(tx);
    else {
        tx->get_ref(nullptr);
        tx->rel_ref(nullptr);
    }
}

void applyFairShareInterval(SqDaemon* d, int v, const char* fn) {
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
    FairShareHashtable* global = d ? d->fairShareTable : nullptr;
    if (global && global->wait_to_be_sent.load()) queueFairShareData(d, global);
}

void addStepFairShare(SqDaemon* d, ScheddStep* s, const char* label, int vacate) {
    if (!FairShare::isOn.load() || !d || !s || !s->step) return;
    FairShareHashtable* t = s->step->getFairShareData(label, vacate);
    if (!t) return;
    if (d->fairShareTable) d->fairShareTable->add(t, label);
    SqJob* job = s->job ? s->job->job : nullptr;
    bool own = job && (job->schedulerId.empty() || job->schedulerId == kOwnSchedulerId);
    if (!vacate && own)
        queueFairShareData(d, t);
    else
        delete t;
}

}  // namespace sq
