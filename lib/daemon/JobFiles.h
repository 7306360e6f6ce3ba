#pragma once
// A job's files on their way to a scheduler daemon, framed as JobArrived (34) carries them:
// each file fills one record of its own (wire/NetFile.h). bvsubmit sends the files it names;
// an outbound scheduler daemon sends the copies in its spool (RemoteJob 137).
#include <string>
#include <vector>

#include "core/String.h"

class BvStream;

namespace brev {
// Sends one file as one record: 1 sent, 0 the file could not be opened or read here (errno
// set; nothing or part of it went out), -1 the stream failed.
int sendJobFile(BvStream& s, const std::string& path);
// Sends the files in order, each in its own record; 1 when all went, else the first
// failure's answer, with its path in `failed`.
int sendJobFiles(BvStream& s, const std::vector<std::string>& paths, std::string* failed = nullptr);
// The spool's names of a job's files.
std::string spoolExecutablePath(const string& spool, int cluster, int index);  // "%s/job%06d.ickpt.%d"
std::string spoolCommandFilePath(const string& spool, int cluster);            // "%s/job%06d.jcf"
std::string spoolCheckpointPath(const string& spool, int cluster, int index);  // "%s/job%06d.ckpt.%d"
}  // namespace brev

// The job command file at `path` onto the stream; 0 sent, negative on failure.
int sendUsersJCF(string& path, BvStream* s);
