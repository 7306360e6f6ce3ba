/*
 * Sends the process's dprintf output into a memory stream while an object lives, then detaches the
 * printer and sets the mask to 0x1; one object at a time, as printer and mask are process-wide.
 */
#pragma once
// The log of the test process in memory: every line written under `mask` while it lives.
#include <stdio.h>
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "core/Log.h"
#include "core/Printer.h"

namespace brevtest {

class LogCapture {
public:
    explicit LogCapture(uint64_t mask) {
        f_ = open_memstream(&buf_, &len_);
        p_ = new Printer(new PrinterToFile(f_, "test log", 0, 1));
        dprintf_set_printer(p_);
        dprintf_set_mask(mask);
    }
    ~LogCapture() {
        dprintf_set_printer(nullptr);
        dprintf_set_mask(0x1);
        delete p_;
        // The stream may still write to buf_ until it is closed, so free() comes last.
        fclose(f_);
        free(buf_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::string text() {
        // open_memstream brings buf_ and len_ up to date only on a flush or close.
        fflush(f_);
        return std::string(buf_, len_);
    }
    bool has(const std::string& s) { return text().find(s) != std::string::npos; }
    int count(const std::string& s) {
        std::string t = text();
        int n = 0;
        // Matches do not overlap: "aa" is counted twice in "aaaa".
        for (size_t at = t.find(s); at != std::string::npos; at = t.find(s, at + s.size())) n++;
        return n;
    }

private:
    char* buf_ = nullptr;
    size_t len_ = 0;
    FILE* f_;
    Printer* p_;
};

}  // namespace brevtest
