// The user-mapping exit of jobs and commands that come from another cluster.
#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvMCluster.h"
#include "core/Log.h"
#include "model/Credential.h"
#include "records/ScheddRecords.h"
#include "SqDaemon.h"

namespace {
constexpr int kSet = 56;

string thisClusterName() {
    BvCluster* c = BvConfig::this_cluster;
    BvMCluster* mc = c ? c->getMCluster() : nullptr;
    string name = mc ? mc->name() : string();
    if (mc) mc->rel_ref(__PRETTY_FUNCTION__);
    return name;
}
}  // namespace

bool SqDaemon::userMapperConfigured() { return false; }

int SqDaemon::userMapperProcess(string& user, string& cluster, string& mapped, string& message) {
    (void)cluster;
    // Without an exit the name stays as it came.
    mapped = user;
    message = string();
    return 0;
}

string* SqDaemon::mapUserCredential(ScheddJob* sj, int rc, string mapped, string message) {
    SqJob* job = sj ? sj->job : nullptr;
    if (!job) return new string(message);
    if (rc != 0) return new string(message);
    if (!userMapperConfigured()) mapped = job->owner;
    // The job runs as the user of that name here: one this machine knows, and not root
    // unless the cluster allows root's jobs.
    job->owner = mapped;
    if (deCryption(job) == 0) return nullptr;
    auto* text = new string;
    dprintfToBuf(*text, D_ALWAYS, kSet, 4, "%s2539-829 The mapped user name %s for job %s is not a valid user on cluster %s.\n",
                 "", mapped.c_str(), job->id().c_str(), thisClusterName().c_str());
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s", __PRETTY_FUNCTION__, text->c_str());
    return text;
}
