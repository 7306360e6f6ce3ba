// The starter table's part of the tree of execution daemons: the HIC table of steps rebuilt
// from their status files for the tree, and the status timer's pass over the collections.
#include <algorithm>
#include <mutex>

#include "config/BvConfig.h"
#include "model/Job.h"
#include "startd/tree/HierStatus.h"
#include "startd/StartdLog.h"
#include "startd/steps/StartdStep.h"
#include "startd/steps/StarterTable.h"
#include "startd/steps/StepRules.h"
#include "startd/steps/StepStatusFile.h"

using namespace startd;

namespace {

void takeJob(StartdStep* s, const char* label) {
    if (s->job()) s->job()->get_ref(label);
    else s->get_ref(label);
}

}  // namespace

int StarterTable::addHicEntry(StartdStep* step) {
    std::lock_guard<std::mutex> g(hicTableLock_);
    takeJob(step, "StarterTable::addHicEntry");
    hic_.push_back(step);
    return 1;
}

StartdStep* StarterTable::getHicEntry(const std::string& stepId) {
    std::lock_guard<std::mutex> g(hicTableLock_);
    for (StartdStep* s : hic_)
        if (s->stepId() == stepId) {
            takeJob(s, "StarterTable::getHicEntry");
            return s;
        }
    return nullptr;
}

void StarterTable::removeHicEntry(StartdStep* step) {
    StartdStep* found = nullptr;
    {
        std::lock_guard<std::mutex> g(hicTableLock_);
        auto it = std::find(hic_.begin(), hic_.end(), step);
        if (it == hic_.end()) return;
        found = *it;
        hic_.erase(it);
    }
    // The caller holds its own reference: this one may go with the lock released.
    release(found, "StarterTable::removeHicEntry");
}

void StarterTable::checkStatusUpdates() {
    std::vector<StartdStep*> steps = snapshot();
    for (StartdStep* s : steps) dprintfx(D_FULLDEBUG, "checkStatusUpdates: doing pid %d\n", s->starterPid);
    {
        std::lock_guard<std::mutex> g(hicTableLock_);
        for (StartdStep* s : hic_) {
            takeJob(s, "StarterTable::checkStatusUpdates");
            steps.push_back(s);
        }
    }
    for (StartdStep* s : steps) {
        s->checkHierTimers(hierLinks().now());
        s->verifyTablesSent();
        release(s, "StarterTable::checkStatusUpdates");
    }
}

void StartdStep::checkHierTimers(int now) {
    std::lock_guard<std::mutex> g(childrenStatusLock);
    if (hierStatus != Status::STATE_NONE) {
        dprintfx(D_ALWAYS, "%s: Now time is %d  and Status Timer is %d.\n", "void StarterTable::checkStatusUpdates()", now,
                 lastStatusUpdate);
        if (now - lastStatusUpdate > kHierStallSeconds) {
            dprintfx(D_ALWAYS, "Some child failed to update Hierarchical Status. Forcing Hierarchical update %s\n",
                     stepId().c_str());
            lastStatusUpdate = now;
            sendHierarchicalStatus(true);
        }
    }
    // An accounting collection waits for its silent children as long as a status one.
    if (acctReportCount != -1 && now - lastAcctUpdate > kHierStallSeconds) {
        dprintfx(D_ALWAYS, "Some child failed to update Hierarchical Accounting. Forcing Hierarchical update %s\n",
                 stepId().c_str());
        sendHierarchicalAcct();
    }
}
