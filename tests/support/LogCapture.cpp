#include "tests/support/LogCapture.h"

#include <fstream>
#include <iterator>

#include "core/Log.h"

namespace brevtest {

LogCapture::LogCapture(uint64_t mask) : path_(tmp_.file("log")) {
    printer_.openLog(path_.c_str(), 0, 1);
    printer_.setTimestamps(false);
    dprintf_set_printer(&printer_);
    dprintf_set_mask(mask);
}

LogCapture::~LogCapture() {
    dprintf_set_printer(nullptr);
    dprintf_set_mask(D_ALWAYS);
}

std::string LogCapture::text() const {
    std::ifstream f(path_);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

}  // namespace brevtest
