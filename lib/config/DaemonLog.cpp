/*
 * Points the default printer at the daemon's configured log and puts its debug mask in force,
 * creating the printer if needed. Without a loaded configuration the current mask is returned
 * unchanged.
 */
#include "config/DaemonLog.h"

#include "config/BvConfig.h"
#include "config/ShmConfigReader.h"
#include "core/Log.h"
#include "core/Printer.h"

namespace brev {

uint64_t openDaemonLog(DaemonKind kind, bool mayTruncate, string* unknownFlags) {
    Printer* pr = Printer::defPrinter();
    if (!pr) {
        pr = new Printer(nullptr, 0x1);
        Printer::setDefPrinter(pr);
    }
    BvCluster* c = BvConfig::this_cluster;
    if (!c) return dprintf_get_mask();
    string log = c->logFile(kind);
    // Comparing paths keeps a repeated call from reopening, and perhaps truncating, the log
    // already in use.
    if (!log.empty() && pr->logPath() != log &&
        pr->openLog(log.c_str(), c->maxLogSize(kind), mayTruncate && c->truncLogOnOpen(kind)) == 0) {
        pr->setTimestamps(true);
        ShmConfigReader::noteSource();
    }
    pr->setSaveDirectory(c->savelogsDir(c->localMachine()).c_str());
    uint64_t mask = dprintf_parse_flags(c->debugFlags(kind).c_str(), unknownFlags) | 0x1;
    pr->setMask(mask);
    dprintf_set_mask(mask);
    return mask;
}

}  // namespace brev
