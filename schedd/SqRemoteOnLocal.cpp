// A job for another cluster taken in by this daemon itself, when its own machine is an inbound
// scheduler daemon of the target cluster. Taking the job in is not served yet: the submitter is
// told and the job goes.
#include "core/Log.h"
#include "daemon/RemoteReturn.h"
#include "schedd/SqRemoteJob.h"

void RemoteOnLocalOutboundTransaction::do_command() {
    message = brev::remoteJobErrorText(commandName, jobId);
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, message.c_str());
    services->report(job, brev::RETURN_DIRECT, 1, reportCommand, -1, message);
    cleanupJob(-1);
    status = 1;
}
