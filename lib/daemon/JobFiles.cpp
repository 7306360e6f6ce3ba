/*
 * Sends a job's files from disk over a stream and builds the names they have in the spool. Every
 * transfer goes through sendJobFile, whose three-way answer keeps an unreadable file apart from a
 * broken connection. The two senders at the end reduce that answer to 0 or -1 and log which case
 * it was.
 */
#include "daemon/JobFiles.h"

#include <fcntl.h>

#include <cerrno>

#include "core/Log.h"
#include "daemon/BvNetProcess.h"
#include "model/Job.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"

namespace brev {

int sendJobFile(BvStream& s, const std::string& path) {
    FileDesc* f = FileDesc::open(path.c_str(), O_RDONLY, 0);
    if (!f) return 0;
    NetFile nf(path.c_str(), f, s);
    long long n = nf.send();
    bool fileFault = n < 0 && nf.fileFault();
    // Deleting the file object may change errno, which tells the caller why the read failed.
    int saved = errno;
    delete f;
    errno = saved;
    if (n >= 0) return 1;
    return fileFault ? 0 : -1;
}

int sendJobFiles(BvStream& s, const std::vector<std::string>& paths, std::string* failed) {
    for (const std::string& p : paths) {
        // Files before the failing one have already gone out; an empty list counts as success.
        int r = sendJobFile(s, p);
        if (r != 1) {
            if (failed) *failed = p;
            return r;
        }
    }
    return 1;
}

std::string spoolExecutablePath(const string& spool, int cluster, int index) {
    // Cluster 42, index 0 gives job000042.ickpt.0; six digits is a minimum, so 1234567 is written
    // in full.
    return string::format("%s/job%06d.ickpt.%d", spool.c_str(), cluster, index).str();
}

std::string spoolCommandFilePath(const string& spool, int cluster) {
    return string::format("%s/job%06d.jcf", spool.c_str(), cluster).str();
}

std::string spoolCheckpointPath(const string& spool, int cluster, int index) {
    return string::format("%s/job%06d.ckpt.%d", spool.c_str(), cluster, index).str();
}

}  // namespace brev

int BvNetProcess::sendExecutablesFromSpool(Job* job, BvStream* s, string& spoolDirectory, int spoolNumber, int count) {
    if (!job || !s) return -1;
    // Only negative arguments fall back to the job's own values: a count of 0 sends nothing and
    // returns 0.
    int cluster = spoolNumber >= 0 ? spoolNumber : job->number;
    int n = count >= 0 ? count : job->executableCount;
    std::vector<std::string> paths;
    for (int i = 0; i < n; i++) paths.push_back(brev::spoolExecutablePath(spoolDirectory, cluster, i));
    s->encode();
    std::string failed;
    int r = brev::sendJobFiles(*s, paths, &failed);
    if (r == 1) return 0;
    dprintfx(D_ALWAYS, "%s: Cannot send the executable %s of job %s: %s.\n", __PRETTY_FUNCTION__, failed.c_str(),
             job->id().c_str(), r == 0 ? "it cannot be read" : "the connection failed");
    return -1;
}

int sendUsersJCF(string& path, BvStream* s) {
    if (!s) return -1;
    s->encode();
    int r = brev::sendJobFile(*s, path.str());
    if (r == 1) return 0;
    dprintfx(D_ALWAYS, "%s: Cannot send the job command file %s: %s.\n", __PRETTY_FUNCTION__, path.c_str(),
             r == 0 ? "it cannot be read" : "the connection failed");
    return -1;
}
