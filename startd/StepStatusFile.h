#pragma once
// The status file of a step in the execute directory ("job_status.<step id>"): one line per
// record code with its latest value, rewritten under a temporary name and renamed.  Enough
// for the daemon to recognise a step again after its own restart.
#include <map>
#include <string>

namespace startd {

class StepStatusFile {
public:
    enum { STARTER_PID = 6, DISPATCH_TIME = 100, STATE = 101, LOCAL_STATE = 102, SCHEDD_HOST = 103 };

    StepStatusFile(const std::string& dir, const std::string& stepId);
    // 0 created, 1 already there, 2 error.
    int create();
    // Records one value; 0 on success.
    int save(int code, long long value);
    int save(int code, const std::string& value);
    // Reads the file back; 0 when read.
    int restore();
    bool has(int code) const { return values_.count(code) != 0; }
    long long number(int code, long long dflt = 0) const;
    std::string text(int code) const;
    const std::string& fileName() const { return path_; }
    bool fileExists() const;
    int remove();

private:
    int write();
    std::string path_;
    std::map<int, std::string> values_;
};

std::string statusFileName(const std::string& dir, const std::string& stepId);
std::string usageFileName(const std::string& dir, const std::string& stepId);

}  // namespace startd
