#pragma once
// The process's log captured in memory for the life of the object (the debug mask given,
// then 0x1 again at the end).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/Log.h"
#include "core/Printer.h"

namespace brevtest {

class LogCapture {
public:
    explicit LogCapture(uint64_t mask = 0x1) {
        f_ = open_memstream(&buf_, &len_);
        p_ = new Printer(new PrinterToFile(f_, "test log", 0, 1));
        dprintf_set_printer(p_);
        dprintf_set_mask(mask);
    }
    ~LogCapture() {
        dprintf_set_printer(nullptr);
        dprintf_set_mask(0x1);
        delete p_;
        fclose(f_);
        free(buf_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() {
        fflush(f_);
        return std::string(buf_, len_);
    }
    int count(const std::string& what) {
        std::string t = text();
        int n = 0;
        for (size_t at = t.find(what); at != std::string::npos; at = t.find(what, at + what.size())) n++;
        return n;
    }

private:
    char* buf_ = nullptr;
    size_t len_ = 0;
    FILE* f_ = nullptr;
    Printer* p_ = nullptr;
};

}  // namespace brevtest
