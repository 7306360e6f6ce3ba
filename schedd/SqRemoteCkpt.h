#pragma once
// Checkpoint updates on their way back to a requester in another cluster.
class CkptUpdateData;
class RemoteCmdParms;
class SqDaemon;

namespace sqckpt {
// Sends the update back towards the requester of a checkpoint order that came from another
// cluster, as RemoteCkptUpdate (146) to the inbound scheduler daemon the routing record names
// (RemoteInboundSchedd). 0 when queued, -1 when not (logged).
int sendRemoteCkptUpdate(SqDaemon* d, CkptUpdateData* update, const RemoteCmdParms& route);
}  // namespace sqckpt
