#include "startd/StepStatusFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace startd {

std::string statusFileName(const std::string& dir, const std::string& id) { return dir + "/job_status." + id; }
std::string usageFileName(const std::string& dir, const std::string& id) { return dir + "/job_usage." + id; }

StepStatusFile::StepStatusFile(const std::string& dir, const std::string& id) : path_(statusFileName(dir, id)) {}

int StepStatusFile::create() {
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return errno == EEXIST ? 1 : 2;
    close(fd);
    return 0;
}

int StepStatusFile::write() {
    std::string tmp = path_ + ".tmp";
    unlink(tmp.c_str());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return 2;
    std::string body;
    for (const auto& kv : values_) body += std::to_string(kv.first) + " " + kv.second + "\n";
    bool ok = ::write(fd, body.data(), body.size()) == (ssize_t)body.size();
    ok = (fsync(fd) == 0) && ok;
    close(fd);
    if (!ok || rename(tmp.c_str(), path_.c_str()) != 0) {
        unlink(tmp.c_str());
        return 2;
    }
    return 0;
}

int StepStatusFile::save(int code, long long value) { return save(code, std::to_string(value)); }

int StepStatusFile::save(int code, const std::string& value) {
    if (value.find('\n') != std::string::npos) return 2;
    values_[code] = value;
    return write();
}

int StepStatusFile::restore() {
    int fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    std::string body;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) body.append(buf, (size_t)n);
    close(fd);
    values_.clear();
    size_t pos = 0;
    while (pos < body.size()) {
        size_t nl = body.find('\n', pos);
        std::string line = body.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? body.size() : nl + 1;
        size_t sp = line.find(' ');
        if (sp == std::string::npos) continue;
        values_[std::atoi(line.substr(0, sp).c_str())] = line.substr(sp + 1);
    }
    return 0;
}

long long StepStatusFile::number(int code, long long dflt) const {
    auto it = values_.find(code);
    return it == values_.end() ? dflt : std::atoll(it->second.c_str());
}

std::string StepStatusFile::text(int code) const {
    auto it = values_.find(code);
    return it == values_.end() ? "" : it->second;
}

bool StepStatusFile::fileExists() const {
    struct stat st;
    return lstat(path_.c_str(), &st) == 0;
}

int StepStatusFile::remove() { return unlink(path_.c_str()) == 0 ? 0 : -1; }

}  // namespace startd
