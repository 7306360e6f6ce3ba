#include "tests/support/HeldProlog.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace brevtest {

HeldProlog::HeldProlog(const std::string& dir) : marks_(dir + "/marks"), path_(dir + "/prolog.sh") {
    // The prolog runs as the administrator, who may not be the test's user.
    if (mkdir(marks_.c_str(), 0777) != 0 || chmod(marks_.c_str(), 0777) != 0) return;
    {
        std::ofstream p(path_);
        p << "#!/bin/sh\ntouch " << marks_ << "/in.$$\nwhile [ ! -f " << marks_ << "/go ]; do sleep 0.1; done\n";
        if (!p) return;
    }
    made_ = chmod(path_.c_str(), 0755) == 0;
}

int HeldProlog::held() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(marks_, ec))
        n += e.path().filename().string().rfind("in.", 0) == 0;
    return n;
}

void HeldProlog::release() const { std::ofstream(marks_ + "/go") << "go\n"; }

}  // namespace brevtest
