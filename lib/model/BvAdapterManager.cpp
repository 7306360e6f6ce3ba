/*
 * Keeps group and machine states in line with the adapters that are still current.
 * scrubAdapterList() drops stale adapters and stale group members, and calls refresh() on each
 * group that lost one; evaluateMachineStatus() derives the machine's heartbeat from its valid
 * interfaces.
 */
#include "model/BvAdapterManager.h"

#include "core/Log.h"

void BvAdapterManager::refresh() {
    // An aggregate listed without members keeps the state it was listed with.
    if (manager_.members().empty()) return;
    int current = 0, ready = 0;
    for (BvAdapter* a : manager_.members()) {
        if (!a->isCurrent()) continue;
        ++current;
        if (a->isReady()) ++ready;
    }
    // Members that are not current do not count, even when ready: one stale ready member beside
    // two current ones that are not ready gives ErrDown.
    int state = current == 0 ? AdapterStatus::ErrNotConnected
                : ready > 0  ? AdapterStatus::READY
                             : AdapterStatus::ErrDown;
    manager_.setAdapterConnectionStateValue(state);
}

void BvMachine::scrubAdapterList() {
    std::vector<BvAdapter*> kept;
    for (BvAdapter* a : _adapters) {
        if (!a->isCurrent()) {
            dprintfx(D_FULLDEBUG, "%s: adapter %s(%s) of machine %s is no longer current; removed.\n", __func__,
                     a->adapterName().c_str(), a->interfaceName().c_str(), _name.c_str());
            continue;
        }
        if (BvAdapterManager::isManager(*a)) {
            std::vector<BvAdapter*> members;
            bool dropped = false;
            for (BvAdapter* m : a->members()) {
                if (m->isCurrent()) {
                    // setMembers() takes over one reference per member and releases the old ones,
                    // so each survivor needs an extra reference first. If nothing was dropped,
                    // these are given back below.
                    m->get_ref("BvAdapter::members");
                    members.push_back(m);
                } else {
                    dropped = true;
                }
            }
            if (dropped) {
                a->setMembers(std::move(members));
                // When every member was dropped, refresh() returns early and the group keeps its
                // last state.
                BvAdapterManager(*a).refresh();
            } else {
                for (BvAdapter* m : members) m->rel_ref("BvAdapter::members");
            }
        }
        a->get_ref("BvMachine::setAdapters");
        kept.push_back(a);
    }
    setAdapters(std::move(kept));
}

int BvMachine::evaluateMachineStatus() {
    int valid = 0, up = 0, down = 0, regionDown = 0;
    for (BvAdapter* a : interfaceAdapters()) {
        if (!a->isCurrent() || !a->validInterface()) continue;
        ++valid;
        switch (a->adapterHeartbeatStatusValue()) {
            case HB_UP: ++up; break;
            case HB_DOWN: ++down; break;
            case HB_REGION_DOWN: ++regionDown; break;
            default: break;
        }
    }
    if (valid == 0) return 0;
    // One interface that is up decides for the machine; down and region-down need all valid ones
    // to agree. One of each out of two gives HB_UNKNOWN.
    HeartbeatStatus_t next = up > 0              ? HB_UP
                             : down == valid       ? HB_DOWN
                             : regionDown == valid ? HB_REGION_DOWN
                                                   : HB_UNKNOWN;
    if (next == _heartbeat) return 0;
    setMachineHeartbeatStatusValue(next);
    return 1;
}
