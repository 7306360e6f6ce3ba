#include "schedd/arrival/ArrivalFiles.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Log.h"
#include "schedd/records/ScheddRecords.h"
#include "wire/BvStream.h"
#include "wire/FileDesc.h"
#include "wire/NetFile.h"

namespace sq {

// Spool files are created afresh for the job and never through a link. Each is made without
// a name and named once whole: no one sees it half written, and the file system's search for a
// free inode (long where freed inodes are passed over for a while) is not made under the
// spool directory's lock, which every other arrival waits for.
static FileDesc* openSpoolFile(const string& path) { return FileDesc::createToName(path.c_str(), 0700); }

int receiveCommandFile(BvStream& s, SqJob* job, const string& path, SpooledFiles& spooled) {
    string name = path;
    dprintfx(D_JOBFILES, "(MUSTER) initReceiveSubmitUsersJCF: fname =%s job_number= %d\n",
             name.c_str(), job->clusterNumber());
    FileDesc* fd = openSpoolFile(name);
    if (!fd) return 0;
    int result = 1;
    {
        NetFile nf(name.c_str(), fd, s);
        if (nf.receive() < 0 || !fd->nameAs(name.c_str())) {
            dprintfx(D_ALWAYS, "%s: Error receiving file %s. errno = %d\n",
                     "int SqDaemon::receiveSubmitUsersJCF(BvStream&, Job*)", name.c_str(), errno);
            unlink(name.c_str());
            result = 0;
        }
    }
    // Kept open: the file is synced with the job's acceptance.
    if (result) spooled.emplace_back(fd, name);
    else delete fd;
    return result;
}

int receiveExecutables(BvStream& s, SqJob* job, const std::function<string(int cluster, int index)>& executablePath,
                       SpooledFiles& spooled) {
    int n = job->executableCount();
    if (n < 1) return 0;
    std::vector<string> received;
    SpooledFiles opened;
    bool ok = true;
    // Named when whole, not moved into place: the job number is fresh (no job has files
    // under it), no one reads them before the job is accepted, and the daemon's start removes
    // the files of every job its queue does not hold, so a file cut short by a crash never
    // stays (where a file must be made under its name).
    for (int i = 0; i < n && ok; i++) {
        string final = executablePath(job->clusterNumber(), i);
        dprintfx(D_FULLDEBUG, "initReceiveSubmitExecutable: fname =%s job_number = %d\n", final.c_str(),
                 job->clusterNumber());
        FileDesc* fd = openSpoolFile(final);
        if (!fd) {
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error creating file %s. errno = %d [%s]\n", final.c_str(),
                     errno, std::strerror(errno));
            ok = false;
            break;
        }
        if (i > 0) s.skiprecord();
        NetFile nf(final.c_str(), fd, s);
        long long got = nf.receive();
        if (got < 0 || !fd->nameAs(final.c_str())) {
            dprintfx(D_ALWAYS, "RECEIVE_EXECUTABLES: Error receiving file %s. errno = %d\n", final.c_str(), errno);
            delete fd;
            unlink(final.c_str());
            ok = false;
            break;
        }
        dprintfx(D_JOB, "RECEIVE_EXECUTABLES: Received file %s, %llu bytes read.\n", final.c_str(),
                 (unsigned long long)nf.bytes());
        received.push_back(final);
        // Kept open: the file is synced with the job's acceptance.
        opened.emplace_back(fd, final);
    }
    if (!ok) {
        for (const string& f : received) unlink(f.c_str());
        for (auto& f : opened) delete f.first;
        return 0;
    }
    spooled.insert(spooled.end(), opened.begin(), opened.end());
    return 1;
}

}  // namespace sq
