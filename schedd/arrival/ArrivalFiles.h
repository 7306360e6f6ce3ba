#pragma once
// The files step of a job's arrival: the executables and the job command file its submitter
// sends, each made afresh in the spool under the name the caller gives, and left open with its
// name until it is made durable with the job.
#include <functional>
#include <utility>
#include <vector>

#include "core/String.h"

class BvStream;
class FileDesc;
class SqJob;

namespace sq {

using SpooledFiles = std::vector<std::pair<FileDesc*, string>>;

// The job's executables, one per spool index, each to `executablePath(job number, index)`;
// 0 when one could not be had (none of them is then kept).
int receiveExecutables(BvStream& s, SqJob* job, const std::function<string(int cluster, int index)>& executablePath,
                       SpooledFiles& spooled);
// The job command file to `path`; 0 when it could not be had (nothing kept).
int receiveCommandFile(BvStream& s, SqJob* job, const string& path, SpooledFiles& spooled);

}  // namespace sq
