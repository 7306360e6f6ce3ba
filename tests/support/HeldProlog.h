#pragma once
// A job prolog that holds each starter that runs it until the test lets them all go: every run
// leaves a mark, so that the test knows how many starters it holds.
#include <string>

namespace brevtest {

class HeldProlog {
public:
    // Writes the prolog and its directory of marks below `dir`; `made()` says whether it could.
    explicit HeldProlog(const std::string& dir);
    bool made() const { return made_; }
    // The program to configure as JOB_PROLOG.
    const std::string& path() const { return path_; }
    // How many runs of the prolog have begun.
    int held() const;
    // Lets every run, present and later, end.
    void release() const;

private:
    std::string marks_, path_;
    bool made_ = false;
};

}  // namespace brevtest
