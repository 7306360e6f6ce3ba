// The daemon's history file objects.
#include "schedd/SqHistory.h"

#include <mutex>

#include "config/BvCluster.h"
#include "schedd/history/HistoryFile.h"
#include "schedd/SqDaemon.h"

namespace {
std::mutex g_lock;
bool g_made = false;
JobHistoryFile* g_job = nullptr;
ReservationHistoryFile* g_res = nullptr;

void dropAll() {
    delete g_job;
    delete g_res;
    g_job = nullptr;
    g_res = nullptr;
}

// Under g_lock.
void make(SqDaemon* d) {
    dropAll();
    g_made = true;
    BvCluster* c = BvConfig::this_cluster;
    if (!c || !d) return;
    // The configuration decides at every (re)initialisation, as it does after a failed write
    // or a switch by the master: accounting switched off there stops the records.
    const int both = ACCT_JOBS | ACCT_RESERVATIONS;
    if (c->boolValue("ACCT", false))
        d->accountingOn |= both;
    else
        d->accountingOn &= ~both;
    HistorySettings s;
    s.permission = c->value("HISTORY_PERMISSION");
    s.acctFlags = &d->accountingOn;
    s.shuttingDown = &d->shutdownFlag;
    s.admins = c->admins();
    s.hostName = d->localName();
    s.mailProgram = c->mailProgram();
    string spool = d->spoolDir();
    if (d->accountingOn & ACCT_JOBS) {
        s.path = c->value("HISTORY", (spool + "/history").c_str());
        g_job = new JobHistoryFile(s);
    }
    if (d->accountingOn & ACCT_RESERVATIONS) {
        s.path = c->value("RESERVATION_HISTORY", (spool + "/reservation_history").c_str());
        g_res = new ReservationHistoryFile(s);
    }
}
}  // namespace

void SqHistory::reinitialize(SqDaemon* d) {
    std::lock_guard<std::mutex> g(g_lock);
    make(d);
}

void SqHistory::recordStep(SqDaemon* d, ScheddStep* s) {
    if (!d || !s || !s->step) return;
    std::lock_guard<std::mutex> g(g_lock);
    // Made from the configuration on first use when the parameters did not make them.
    if (!g_made) make(d);
    if (!(d->accountingOn & ACCT_JOBS) || s->step->historyWritten) return;
    if (g_job) g_job->append(s->step);
}

void SqHistory::shutdown() {
    std::lock_guard<std::mutex> g(g_lock);
    dropAll();
}

int SqHistory::withFile(SqDaemon* d, int which, const std::function<int(HistoryFile*)>& fn) {
    std::lock_guard<std::mutex> g(g_lock);
    if (!g_made) make(d);
    return fn(which == 0 ? static_cast<HistoryFile*>(g_job) : static_cast<HistoryFile*>(g_res));
}

JobHistoryFile* SqHistory::jobHistory() { return g_job; }
ReservationHistoryFile* SqHistory::reservationHistory() { return g_res; }
