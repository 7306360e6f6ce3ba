// Dumps of the daemon's trees for debugging: the step and reservation trees to files after a
// reconfiguration, the step and job trees' ids to the log.
#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "core/Log.h"
#include "core/Printer.h"
#include "model/Reservation.h"
#include "schedd/SqDaemon.h"
#include "schedd/trees/ScheddTrees.h"
#include "schedd/reservations/ScheddReservations.h"

namespace {
// Writes `text` to `path` as a new file. The name is fixed and the directory shared, so an
// older dump is removed first and the file is made afresh, never written through a link; a
// file that cannot be made is passed over.
void writeDump(const char* path, const std::string& text) {
    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += (size_t)n;
    }
    close(fd);
}

bool dumpsOn() {
    Printer* pr = Printer::defPrinter();
    return pr && pr->flagIsSet(D_RESERVATION);
}
}  // namespace

void SqDaemon::print_Step(const char* path) {
    if (!dumpsOn()) return;
    static const char* label = "void SqDaemon::print_Step(char*)";
    ReadLock g(globalScheddTreeLock, label);
    if (_trees->steps().empty()) return;
    std::ostringstream os;
    for (auto& kv : _trees->steps()) {
        if (SqStep* st = kv.second->step) st->printMe(os);
        os << "\n";
    }
    writeDump(path, os.str());
}

void SqDaemon::print_Reservation(const char* path) {
    if (!dumpsOn()) return;
    ReadLock g(_reservations->lock(), "void SqDaemon::print_Reservation(char*)");
    if (_reservations->tree().empty()) return;
    std::string text;
    for (auto& kv : _reservations->tree()) {
        string s;
        text += kv.second->to_string(s).str();
        text += "\n\n";
    }
    writeDump(path, text);
}

void SqDaemon::displayScheddStepTree(const char* label) {
    ReadLock g(globalScheddTreeLock, "void SqDaemon::displayScheddStepTree(const char*)");
    if (_trees->steps().empty()) return;
    dprintfx(D_ADAPTER, "%s: Display ScheddStepTree: \n", label);
    for (auto& kv : _trees->steps()) {
        SqStep* st = kv.second->step;
        dprintfx(D_ADAPTER, "Step id: %s, State: %s \n", kv.first.c_str(), st ? st->stateName() : "");
    }
}

void SqDaemon::displayScheddJobTree(const char* label) {
    ReadLock g(globalScheddTreeLock, "void SqDaemon::displayScheddJobTree(const char*)");
    if (_trees->jobs().empty()) return;
    dprintfx(D_ADAPTER, "%s: Display ScheddJobTree: \n", label);
    for (auto& kv : _trees->jobs()) dprintfx(D_ADAPTER, "Job id: %s \n", kv.first.c_str());
}

ScheddJob* SqDaemon::fetchJob(const string& id) {
    ScheddJob* j = findJob(id);
    if (!j) displayScheddJobTree("fetchJob");
    return j;
}
