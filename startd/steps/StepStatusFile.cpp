#include "startd/steps/StepStatusFile.h"

namespace startd {

std::string statusFileName(const std::string& dir, const std::string& id) { return dir + "/job_status." + id; }
std::string usageFileName(const std::string& dir, const std::string& id) { return dir + "/job_usage." + id; }

StepStatusFile::StepStatusFile(const std::string& dir, const std::string& id)
    : file_(std::make_unique<StatusFile>(dir.c_str(), string(id.c_str()))) {}

int StepStatusFile::create() { return file_->create(); }

int StepStatusFile::save(int code, long long value) {
    switch (StatusFile::kindOf(code)) {
        case StatusFile::INT32: {
            int v = (int)value;
            return file_->save(code, &v);
        }
        case StatusFile::INT64:
            return file_->save(code, &value);
        default:
            return 2;
    }
}

int StepStatusFile::save(int code, const std::string& value) {
    if (StatusFile::kindOf(code) != StatusFile::STRING) return 2;
    string v(value.c_str());
    return file_->save(code, &v);
}

int StepStatusFile::restore() { return file_->fileTrusted() == 1 ? 0 : -1; }

bool StepStatusFile::has(int code) {
    switch (StatusFile::kindOf(code)) {
        case StatusFile::INT32: {
            int v;
            return file_->restore(code, &v) == 0;
        }
        case StatusFile::STRING: {
            string v;
            return file_->restore(code, &v) == 0;
        }
        default:
            return false;
    }
}

long long StepStatusFile::number(int code, long long dflt) {
    if (StatusFile::kindOf(code) == StatusFile::INT64) {
        long long v;
        return file_->restore(code, &v) == 0 ? v : dflt;
    }
    int v;
    return file_->restore(code, &v) == 0 ? v : dflt;
}

std::string StepStatusFile::text(int code) {
    string v;
    return file_->restore(code, &v) == 0 ? std::string(v.c_str()) : std::string();
}

}  // namespace startd
