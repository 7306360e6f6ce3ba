/*
 * Reads two kinds of MPICH request off the stream and hands the values to the step's MpichMgr,
 * found from the transaction's process argument by a checked cast. Nothing reaches the manager
 * until all fields have arrived, so a failed read leaves it untouched. Task status also has a
 * filter on the sending machine.
 */
#include "starter/MpichInbound.h"

#include <cerrno>

#include "core/Log.h"
#include "model/Machine.h"
#include "starter/MpichMgr.h"
#include "starter/StarterLog.h"
#include "wire/BvStream.h"

namespace {
// The MPICH manager of the starter serving a request; none while the step has another manager.
MpichMgr* mpichMgrOf(void* process) { return dynamic_cast<MpichMgr*>(jobMgrOf(process)); }
}  // namespace

void SendMasterPortInboundTransaction::do_command() {
    const char* id = StarterLog::step_id.c_str();
    dprintfx(D_ALWAYS, "%s Received MPICH SEND PORT command.\n", id);
    // Port, then host: the reads must follow the order in which the sender writes them.
    int port = -1;
    string host;
    if (!stream.route(port)) {
        dprintfx(D_ALWAYS, "%s Cannot receive Master port number, errno=%d.\n", id, errno);
        return;
    }
    if (!stream.route(host)) {
        dprintfx(D_ALWAYS, "%s Cannot receive Master Host name, errno=%d.\n", id, errno);
        return;
    }
    if (MpichMgr* m = mpichMgrOf(arg)) m->setMasterHostPort(host, port);
}

int SendTaskStatusInboundTransaction::commandFilter() {
    // Null for a step under another manager, so the test below then refuses whatever the peer is.
    MpichMgr* m = mpichMgrOf(arg);
    // Task ends come from the starters of the step's own machines.
    if (m && peer && m->stepMachine(peer->name())) return 0;
    dprintfx(D_ALWAYS, "%s Task status from %s refused: not a machine of the step.\n", StarterLog::step_id.c_str(),
             peer ? peer->name().c_str() : "an unknown machine");
    return 1;
}

void SendTaskStatusInboundTransaction::do_command() {
    const char* id = StarterLog::step_id.c_str();
    dprintfx(D_ALWAYS, "%s Received MPICH SEND TASK STATUS command.\n", id);
    // Three ints in wire order: task id, exit status, limit flag.
    int taskId = 0, ws = 0, limit = 0;
    if (!stream.route(taskId)) {
        dprintfx(D_ALWAYS, "%s Cannot receive Task Id, errno=%d.\n", id, errno);
        return;
    }
    if (!stream.route(ws)) {
        dprintfx(D_ALWAYS, "%s Cannot receive Task Exit code, errno=%d.\n", id, errno);
        return;
    }
    if (!stream.route(limit)) {
        dprintfx(D_ALWAYS, "%s Cannot receive Task Limit Exceeded, errno=%d.\n", id, errno);
        return;
    }
    // Looked up afresh; without an MPICH manager the values read are dropped silently.
    if (MpichMgr* m = mpichMgrOf(arg))
        m->processTaskStatus((unsigned)taskId, (unsigned)ws, peer ? peer->name() : string(), limit);
}
