// Security validation of arriving jobs (deCryption).
#include "config/BvCluster.h"
#include "model/Credential.h"
#include "core/Log.h"
#include "model/Job.h"

// Ties the job to a user of this machine, or returns -1. The job's fields are written after all
// checks, so a refused job keeps what it arrived with.
int deCryption(Job* job) {
    if (!job) return -1;
    string owner = job->owner;
    if (owner.empty() && job->credential()) owner = job->credential()->userName();
    Credential* c = Credential::fromName(owner);
    if (!c) {
        dprintfx(D_ALWAYS, "%s: job %s refused: its owner \"%s\" is not a user of this machine.\n",
                 dprintf_command(), job->id().c_str(), owner.c_str());
        return -1;
    }
    BvCluster* cluster = BvConfig::this_cluster;
    // Without a configured cluster, root jobs are refused.
    bool rootAllowed = cluster && cluster->allowRootJobs();
    if (c->isPrivileged() && !rootAllowed) {
        dprintfx(D_ALWAYS, "%s: job %s refused: it is owned by root and ALLOW_ROOT_JOBS is not set.\n",
                 dprintf_command(), job->id().c_str());
        delete c;
        return -1;
    }
    // The job runs with the owner's identity on this machine.
    job->owner = c->userName();
    // These ids come from the local lookup by name and replace whatever ids the job brought.
    job->uid = c->uid();
    job->gid = c->gid();
    job->group = c->groupName();
    job->credential(*c);
    return 0;
}
