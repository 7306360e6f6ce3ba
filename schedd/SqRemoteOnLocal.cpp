// A job for another cluster taken in by this daemon itself, when its own machine is the first
// inbound scheduler daemon of the target cluster: what an inbound daemon does for a job that
// came with RemoteJob, for a job that is already in this daemon's trees and spool
// (sq::processRemoteOnLocal, SqRemoteArrival.cpp).
#include "core/Log.h"
#include "daemon/RemoteReturn.h"
#include "model/Job.h"
#include "schedd/SqDaemon.h"
#include "schedd/SqRemoteArrival.h"
#include "schedd/SqRemoteJob.h"
#include "schedd/records/ScheddRecords.h"
#include "schedd/records/ScheddServices.h"

void RemoteOnLocalOutboundTransaction::do_command() {
    // The transaction has done its part whatever becomes of the job: it is not sent again.
    status = 1;
    SqDaemon* d = scheddJob && scheddJob->services && scheddJob->services->process
                      ? SqDaemon::of(scheddJob->services->process)
                      : nullptr;
    auto* sqJob = dynamic_cast<SqJob*>(job);
    if (!d || !sqJob) {
        message = brev::remoteJobErrorText(commandName, jobId);
        dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, message.c_str());
        services->report(job, brev::RETURN_DIRECT, 1, reportCommand, -1, message);
        cleanupJob(0);
        return;
    }
    remoteSchedd = ownMachine ? string(ownMachine->name()) : d->localNameCopy();
    if (sq::processRemoteOnLocal(*d, sqJob, stream, ownMachine, reportCommand, message) != 0) cleanupJob(0);
}
