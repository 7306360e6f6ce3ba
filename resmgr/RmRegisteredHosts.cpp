/*
 * Builds one list of host names from the configuration database and the machine groups and sends
 * it to the peer. The database's names go in first; group members are then appended if they are
 * current and not yet listed. References taken while collecting groups and machines are held until
 * their last use, and the machines' are given back only after the reply.
 */
#include "resmgr/RmRegisteredHosts.h"

#include <algorithm>
#include <vector>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvMasterConfig.h"
#include "core/Log.h"
#include "model/MachineGroup.h"
#include "resmgr/ResMgrDaemon.h"
#include "wire/RoutableContainer.h"

namespace {
const char* peerName(Machine* m) { return m ? m->name().c_str() : "an unknown machine"; }

// Each step may be null, with no cluster or no master configuration, and either case counts as not
// being in the database.
bool configInDatabase() {
    BvCluster* c = BvConfig::this_cluster;
    BvMasterConfig* master = c ? c->masterConfig() : nullptr;
    return master && master->databaseBacked();
}
}  // namespace

void QueryRegisteredHostsInboundTransaction::do_command() {
    static const char* fn = "virtual void QueryRegisteredHostsInboundTransaction::do_command()";
    dprintfx(D_TRANSACTION, "@@@ QueryRegisteredHosts transaction received from %s\n", peerName(peer));
    stream.encode();
    // The refusal comes before any reference is taken, so returning here leaves nothing to give
    // back.
    if (!configInDatabase()) {
        dprintfx(D_ALWAYS,
                 "%s: Configuration host %s queried registered machine list but config database is not in use\n",
                 fn, peerName(peer));
        return;
    }
    HostNameList hosts;
    BvConfig::getRegisteredHostList(hosts);

    // Every member of every machine group, each put at the head of the list.
    std::vector<BvMachine*> machines;
    dprintfx(D_LOCKING, "LOCK: (%s) Attempting to lock %s for read.  Current state is %s, %d shared locks\n", fn,
             "BvMachineGroupSync", BvMachineGroup::BvMachineGroupSync().state(),
             BvMachineGroup::BvMachineGroupSync().sharedCount());
    std::vector<BvMachineGroup*> groups = BvMachineGroup::machine_groups();
    dprintfx(D_LOCKING, "LOCK: (%s) Releasing lock on %s.  state = %s, %d shared locks\n", fn, "BvMachineGroupSync",
             BvMachineGroup::BvMachineGroupSync().state(), BvMachineGroup::BvMachineGroupSync().sharedCount());
    MachineListFunctor collect(&machines);
    // A group's reference keeps it alive through the traversal and is dropped right after; the
    // machines collected from it carry references of their own.
    for (BvMachineGroup* g : groups) {
        g->traverseMemberMachines(collect, BvMachineGroup::NO_LOCK);
        g->rel_ref("BvMachineGroup::machine_groups");
    }
    for (BvMachine* m : machines) {
        if (!ResMgrDaemon::isCurrent(m)) continue;
        // The search covers names appended by earlier rounds too, so a machine met twice is listed
        // once. With A, B from the database and B, C, C from the groups, the result is A, B, C.
        if (std::find(hosts.begin(), hosts.end(), m->name()) != hosts.end()) continue;
        dprintfx(D_FULLDEBUG, "Merging configured host %s to registered hosts\n", m->name().c_str());
        hosts.push_back(m->name());
    }
    dprintfx(D_FULLDEBUG, "Registered hostlist size =%d\n", (int)hosts.size());
    for (size_t i = 0; i < hosts.size(); ++i)
        dprintfx(D_FULLDEBUG, "Found registered host[%d]=%s in list\n", (int)i, hosts[i].c_str());
    if (!hosts.route(stream)) {
        dprintfx(D_ALWAYS, "%s: Cannot send the registered host list to %s.\n", fn, peerName(peer));
    } else if (status) {
        status = stream.endofrecord(TRUE) ? 1 : 0;
        if (!status) dprintfx(D_FULLDEBUG, "%s: unable to send endofrecord\n", fn);
    }
    // This has to stay after the merge loop, which still reads the machines' names, and it runs
    // whether or not the send succeeded.
    for (BvMachine* m : machines) m->rel_ref("MachineListFunctor");
}
