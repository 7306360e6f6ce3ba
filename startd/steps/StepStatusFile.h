#pragma once
// The status file of a step ("job_status.<step id>"): the core library's record file, which
// the step's starter writes into as well.  The daemon's records here: the starter's process
// id, the dispatch time, the scheduler daemon's host and the step's state code on this
// machine (the record the core Status keeps its state in).
#include <memory>
#include <string>

#include "daemon/StatusFile.h"
#include "model/Status.h"

namespace startd {

class StepStatusFile {
public:
    enum {
        STATE = Status::STATUS_RECORD_STATE,
        STARTER_PID = StatusFile::STARTER_PID,
        DISPATCH_TIME = StatusFile::DISPATCH_TIME,
        SCHEDD_HOST = StatusFile::SCHEDD_HOST,
    };

    StepStatusFile(const std::string& dir, const std::string& stepId);
    // 0 created, 1 already there, 2 error.
    int create();
    // Records one value (a number for number codes, text for text codes); 0 on success.
    int save(int code, long long value);
    int save(int code, const std::string& value);
    // 0 when the file is there to be read: a regular file that may be believed
    // (StatusFile::trusted); one that may not is logged.
    int restore();
    bool has(int code);
    long long number(int code, long long dflt = 0);
    std::string text(int code);
    std::string fileName() const { return std::string(file_->fileName().c_str()); }
    bool fileExists() const { return file_->fileExists() == 1; }
    int remove() { return file_->remove(); }
    StatusFile* core() { return file_.get(); }

private:
    std::unique_ptr<StatusFile> file_;
};

std::string statusFileName(const std::string& dir, const std::string& stepId);
std::string usageFileName(const std::string& dir, const std::string& stepId);
// Removes the status and usage files of a step from the terminated directory; a file that
// cannot be removed (but for one already gone) is logged.
void deleteStatusFiles(const std::string& terminatedDir, const std::string& stepId);

}  // namespace startd
