#include "starter/CkptCntlFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/Log.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/Task.h"
#include "model/TaskInstance.h"

CkptCntlFile::CkptCntlFile(const string& directory, const string& file) {
    if (file.empty()) return;
    base = file[0] == '/' ? file : directory + "/" + file;
    path = base + "/ckpt_cntl";
}

int CkptCntlFile::create(const char* program, string& message) {
    if (base.empty()) return NOTHING_TO_DO;
    close();
    // A missing checkpoint path is made here; any other trouble shows in the open below.
    ::mkdir(base.c_str(), 0755);
    // O_NONBLOCK: a pipe in its place that nobody reads refuses the open instead of holding it.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (fd >= 0) return CREATED;
    message = openFailure(program, errno);
    return FAILED;
}

string CkptCntlFile::openFailure(const char* program, int err) const {
    char text[129];
    std::strncpy(text, std::strerror(err), 128);
    text[128] = 0;
    return string::format("%s cannot open checkpoint control file, %s, errno = %d [%s].\n", program, path.c_str(), err,
                          text);
}

string CkptCntlFile::taskGeometry(Step* step) {
    std::vector<string> machines;
    std::vector<string> groups;
    UiLink<Node>* nc = nullptr;
    for (Node* n = step ? step->nodes().next(nc) : nullptr; n; n = step->nodes().next(nc)) {
        UiLink<Task>* tc = nullptr;
        for (Task* t = n->tasks().next(tc); t; t = n->tasks().next(tc)) {
            if (t == step->masterTask()) continue;
            UiLink<TaskInstance>* ic = nullptr;
            for (TaskInstance* ti = t->instances().next(ic); ti; ti = t->instances().next(ic)) {
                if (ti->taskId < 0) continue;
                size_t i = 0;
                while (i < machines.size() && !(machines[i] == ti->machineName)) ++i;
                if (i == machines.size()) {
                    machines.push_back(ti->machineName);
                    groups.push_back(string());
                }
                if (!groups[i].empty()) groups[i] += ",";
                groups[i] += string::format("%d", ti->taskId);
            }
        }
    }
    string text = "{";
    for (size_t i = 0; i < groups.size(); ++i) text += (i ? " (" : "(") + groups[i] + ")";
    return text + "}";
}

int CkptCntlFile::writeTaskGeometry(Step* step) {
    if (fd < 0) return -1;
    string text = taskGeometry(step) + "\n";
    return ::write(fd, text.c_str(), (size_t)text.length()) == (ssize_t)text.length() ? 0 : -1;
}

void CkptCntlFile::close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}
