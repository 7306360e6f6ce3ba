/*
 * Gives a resource limit its label and unit texts, maps it to the matching setrlimit() constant,
 * and lists the fields that travel. Labels are stored as small numbers into one text table and are
 * absent from the field table, so setLabels() derives them from the resource number and must run
 * again when that changes.
 */
#include "model/BvLimit.h"

#include <sys/resource.h>

#include "wire/ModelWire.h"

using namespace brev::wire;

namespace {
// The texts of the limit table; a label is the number of its text here.
constexpr const char* kLabelTexts[] = {
    "",        "CPU",           "seconds",       "file size",          "bytes",   "data",
    "stack",   "core file size", "resident set size", "number of processes", "processes", "address space",
    "open files", "files",      "locked memory", "file locks",         "locks",   "job CPU",
    "wall clock", "checkpoint time", "unknown",
};
// Returns the position of the text, or 0, which is the empty text, when there is no match. Two
// texts match only if both end at the same place: "file size" and "file locks" part after the
// space. Being constexpr, it lets the table below be filled at compile time.
constexpr unsigned char labelNumber(const char* text) {
    for (unsigned char i = 0; i < sizeof kLabelTexts / sizeof kLabelTexts[0]; i++) {
        const char* a = kLabelTexts[i];
        const char* b = text;
        while (*a && *a == *b) a++, b++;
        if (*a == *b) return i;
    }
    return 0;
}
}  // namespace

const char* LimitLabel::c_str() const {
    // A number past the end of the table gives the empty text instead of reading beyond it.
    return number < sizeof kLabelTexts / sizeof kLabelTexts[0] ? kLabelTexts[number] : "";
}

void BvLimit::setLabels() {
    struct L {
        int r;
        unsigned char label;
        unsigned char unit;
    };
    // For BV_LIMIT_STACK the numbers are 6 and 4, which read back as "stack" and "bytes".
    static constexpr L table[] = {
        {BV_LIMIT_CPU, labelNumber("CPU"), labelNumber("seconds")},
        {BV_LIMIT_FILE, labelNumber("file size"), labelNumber("bytes")},
        {BV_LIMIT_DATA, labelNumber("data"), labelNumber("bytes")},
        {BV_LIMIT_STACK, labelNumber("stack"), labelNumber("bytes")},
        {BV_LIMIT_CORE, labelNumber("core file size"), labelNumber("bytes")},
        {BV_LIMIT_RSS, labelNumber("resident set size"), labelNumber("bytes")},
        {BV_LIMIT_NPROC, labelNumber("number of processes"), labelNumber("processes")},
        {BV_LIMIT_AS, labelNumber("address space"), labelNumber("bytes")},
        {BV_LIMIT_NOFILE, labelNumber("open files"), labelNumber("files")},
        {BV_LIMIT_MEMLOCK, labelNumber("locked memory"), labelNumber("bytes")},
        {BV_LIMIT_LOCKS, labelNumber("file locks"), labelNumber("locks")},
        {BV_LIMIT_JOB_CPU, labelNumber("job CPU"), labelNumber("seconds")},
        {BV_LIMIT_WALL_CLOCK, labelNumber("wall clock"), labelNumber("seconds")},
        {BV_LIMIT_CKPT_TIME, labelNumber("checkpoint time"), labelNumber("seconds")},
    };
    // A misspelt text would get number 0 and show up as an empty label; this check turns it into a
    // build error.
    static_assert([] {
        for (const L& l : table)
            if (l.label == 0 || l.unit == 0) return false;
        return labelNumber("unknown") != 0;
    }(), "every label of the limit table is one of its texts");
    for (const L& l : table) {
        if (l.r == resource) {
            label.number = l.label;
            unitLabel.number = l.unit;
            return;
        }
    }
    // A resource that is not in the table is labelled "unknown" and has an empty unit.
    label.number = labelNumber("unknown");
    unitLabel.number = 0;
}

int BvLimit::rlimitResource() const {
    switch (resource) {
    case BV_LIMIT_CPU: return RLIMIT_CPU;
    case BV_LIMIT_FILE: return RLIMIT_FSIZE;
    case BV_LIMIT_DATA: return RLIMIT_DATA;
    case BV_LIMIT_STACK: return RLIMIT_STACK;
    case BV_LIMIT_CORE: return RLIMIT_CORE;
    case BV_LIMIT_RSS: return RLIMIT_RSS;
    case BV_LIMIT_NPROC: return RLIMIT_NPROC;
    case BV_LIMIT_AS: return RLIMIT_AS;
    case BV_LIMIT_NOFILE: return RLIMIT_NOFILE;
    case BV_LIMIT_MEMLOCK: return RLIMIT_MEMLOCK;
    case BV_LIMIT_LOCKS: return RLIMIT_LOCKS;
    // The job CPU, wall clock and checkpoint limits have no setrlimit() counterpart and end here,
    // so callers must check for -1 before using the result as a resource.
    default: return -1;
    }
}

const brev::FieldTable<BvLimit>& BvLimit::fields() {
    static const brev::FieldTable<BvLimit> table{
        {BV_LIMIT_RESOURCE, &BvLimit::resource},
        {BV_LIMIT_HARD, &BvLimit::hard},
        {BV_LIMIT_SOFT, &BvLimit::soft},
    };
    // A process limit answers fetch and decode as every limit does.
    static const bool keeps = (table.keepsFetchOf<ProcessLimit>(), table.keepsDecodeOf<ProcessLimit>(), true);
    (void)keeps;
    return table;
}
