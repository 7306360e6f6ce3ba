// A job for another cluster taken in by this daemon itself, when its own machine is an inbound
// scheduler daemon of the target cluster: what an inbound daemon does with a job it received
// (sq::processRemoteOnLocal), without a connection. A failure was told to the submitter there;
// the job then goes from here.
#include "core/Log.h"
#include "daemon/RemoteReturn.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqRemoteArrival.h"
#include "schedd/SqRemoteJob.h"
#include "schedd/records/ScheddRecords.h"

void RemoteOnLocalOutboundTransaction::do_command() {
    status = 1;
    SqDaemon* d = services->daemon();
    auto* sq = dynamic_cast<SqJob*>(job);
    if (!d || !sq) {
        message = brev::remoteJobErrorText(commandName, jobId);
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, message.c_str());
        services->report(job, brev::RETURN_DIRECT, 1, reportCommand, -1, message);
        cleanupJob(-1);
        return;
    }
    remoteSchedd = ownMachine ? string(ownMachine->name()) : d->localNameCopy();
    message = string();
    if (sq::processRemoteOnLocal(*d, sq, stream, ownMachine, reportCommand, message) < 0) cleanupJob(-1);
}
