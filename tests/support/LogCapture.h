#pragma once
// The process's log lines, for as long as the object lives, in a file of their own (without
// time stamps) with the given debug mask; the log goes back to its default at the end.
#include <cstdint>
#include <string>

#include "core/Printer.h"
#include "tests/support/TempDir.h"

namespace brevtest {

class LogCapture {
public:
    explicit LogCapture(uint64_t mask);
    ~LogCapture();
    std::string text() const;

private:
    TempDir tmp_{"brev-log"};
    std::string path_;
    Printer printer_;
};

}  // namespace brevtest
