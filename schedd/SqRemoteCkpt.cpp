#include "SqRemoteCkpt.h"

#include "config/CmdParms.h"
#include "config/RemoteCmd.h"
#include "core/Log.h"

int sqckpt::sendRemoteCkptUpdate(SqDaemon* d, CkptUpdateData* update, const RemoteCmdParms& route) {
    (void)d;
    dprintfx(D_ALWAYS, "(MUSTER) %s: The checkpoint update for %s cannot be returned to cluster %s.\n",
             __PRETTY_FUNCTION__, update ? update->stepId.c_str() : "", route.OrigClusterName.c_str());
    return -1;
}
