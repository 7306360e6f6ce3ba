#include "starter/Affinity.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "core/Log.h"
#include "core/ProductPath.h"
#include "model/Machine.h"
#include "model/Node.h"
#include "model/Step.h"
#include "model/StepVars.h"
#include "model/Task.h"
#include "model/TaskInstance.h"
#include "starter/JobMgr.h"

namespace affinity {

namespace {

const char* kControlFileError = "%s cannot open checkpoint control file, %s, errno = %d [%s].\n";

std::string strip(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

void cannotOpen(const char* program, const std::string& path, int err) {
    std::string t = std::strerror(err);
    if (t.size() > 128) t.resize(128);
    dprintfx(D_ALWAYS, kControlFileError, program, path.c_str(), err, t.c_str());
}

// The whole file, read in pieces of up to 1023 bytes; false when it cannot be opened.
bool readWhole(const std::string& path, std::string& out, int& err) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        return false;
    }
    char buf[1023];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, (size_t)n);
        if (n < (ssize_t)sizeof buf) break;
    }
    ::close(fd);
    return true;
}

bool toInt(const std::string& s, int& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long x = std::strtol(s.c_str(), &end, 10);
    if (errno || *end || x < INT_MIN || x > INT_MAX) return false;
    v = (int)x;
    return true;
}

std::vector<int> ints(const std::string& line) {
    std::vector<int> out;
    size_t i = 0;
    while (i < line.size()) {
        size_t j = line.find(' ', i);
        if (j == std::string::npos) j = line.size();
        int v;
        if (j > i && toInt(line.substr(i, j - i), v)) out.push_back(v);
        i = j + 1;
    }
    return out;
}

// One record "<key> <words> <mask>"; false when a field is missing.
bool cpuRecord(const std::string& raw, CpuFile& f) {
    std::string line = strip(raw);
    size_t b1 = line.find(' ');
    if (b1 == std::string::npos) return false;
    size_t w = line.find_first_not_of(' ', b1);
    if (w == std::string::npos) return false;
    size_t b2 = line.find(' ', w);
    if (b2 == std::string::npos) return false;
    int key, words;
    if (!toInt(line.substr(0, b1), key) || !toInt(line.substr(w, b2 - w), words)) return false;
    f.keys.push_back(key);
    f.words.push_back(words);
    f.masks.push_back(line.substr(b2));
    return true;
}

int indexOf(const std::vector<int>& v, int x) {
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] == x) return (int)i;
    return -1;
}

// Runs the tool with its arguments (no shell); its exit code, or -1.
int runTool(const std::string& tool, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    std::string name = tool;
    argv.push_back(name.data());
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The task child's own child: waited for here, not by a handler.
    struct sigaction dfl{}, old{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &dfl, &old);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execv(tool.c_str(), argv.data());
        ::_exit(127);
    }
    int ws = 0;
    int rc = -1;
    if (pid > 0) {
        pid_t r;
        do r = ::waitpid(pid, &ws, 0);
        while (r < 0 && errno == EINTR);
        if (r == pid && WIFEXITED(ws)) rc = WEXITSTATUS(ws);
    }
    ::sigaction(SIGCHLD, &old, nullptr);
    return rc;
}

}  // namespace

bool sameMachine(const std::string& a, const std::string& b) {
    if (::strcasecmp(a.c_str(), b.c_str()) == 0) return true;
    std::string sa = a.substr(0, a.find('.')), sb = b.substr(0, b.find('.'));
    return !sa.empty() && ::strcasecmp(sa.c_str(), sb.c_str()) == 0;
}

std::string cpuMaskText(const BitArray& cpus, int words) {
    std::string text;
    int bits = cpus.size();
    for (int base = 0; base < bits; base += 4) {
        if (base % 64 == 0) text += ' ';
        int digit = 0;
        for (int k = 0; k < 4; ++k)
            if (base + k < bits && cpus.contains(base + k)) digit |= 8 >> k;
        text += "0123456789abcdef"[digit];
    }
    while (text.size() % 17 != 0) text += '0';
    while ((int)(text.size() / 17) < words) text += " 0000000000000000";
    return text;
}

int readTaskMapFile(const std::string& path, TaskMap& out) {
    std::string text;
    int err = 0;
    if (!readWhole(path, text, err)) {
        cannotOpen("Brev_starter", path, err);
        return 1;
    }
    size_t n1 = text.find('\n');
    size_t n2 = n1 == std::string::npos ? std::string::npos : text.find('\n', n1 + 1);
    if (n2 == std::string::npos) {
        dprintfx(D_ALWAYS, "Error reading task map file %s, the task map file should have at least 3 lines\n",
                 path.c_str());
        return -1;
    }
    int number = 0;
    toInt(strip(text.substr(0, n1)), number);
    out.dataNumber = number;
    out.taskIds = ints(strip(text.substr(n1 + 1, n2 - n1 - 1)));
    size_t n3 = text.find('\n', n2 + 1);
    out.keys = ints(strip(text.substr(n2 + 1, n3 == std::string::npos ? std::string::npos : n3 - n2 - 1)));
    return 0;
}

int readCpuFile(const std::string& path, CpuFile& out) {
    std::string text;
    int err = 0;
    if (!readWhole(path, text, err)) {
        cannotOpen("Brev_starter", path, err);
        return -1;
    }
    size_t i = 0;
    for (size_t nl; (nl = text.find('\n', i)) != std::string::npos; i = nl + 1) cpuRecord(text.substr(i, nl - i), out);
    std::string last = strip(text.substr(i));
    if (last.size() > 19) cpuRecord(last, out);
    return 0;
}

int writeCpuFile(const std::string& path, const CpuFile& f) {
    std::string text;
    for (size_t i = 0; i < f.keys.size(); ++i)
        text += std::to_string(f.keys[i]) + " " + std::to_string(f.words[i]) + f.masks[i] + "\n";
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        cannotOpen("Brev_starter", path, errno);
        return 1;
    }
    ssize_t w = ::write(fd, text.data(), text.size());
    ::close(fd);
    return w == (ssize_t)text.size() ? 0 : 1;
}

bool twistCpuForSingleTask(const Instance& ti, const TaskMap& map, CpuFile& f) {
    int i = indexOf(map.taskIds, ti.taskId);
    if (i < 0 || i >= (int)map.keys.size()) return false;
    int j = indexOf(f.keys, map.keys[i]);
    if (j < 0) return false;
    f.masks[j] = cpuMaskText(ti.cpus, f.words[j]);
    return true;
}

int adjustAffinity(const std::string& ckptPath, const std::string& machine, const std::vector<Instance>& instances,
                   const std::string& extractcpu, const char* program) {
    int lowest = -1;
    for (const Instance& ti : instances)
        if (sameMachine(ti.machine, machine) && (lowest < 0 || ti.taskId < lowest)) lowest = ti.taskId;
    dprintfx(D_ALWAYS, "The name of this machine is %s\n", machine.c_str());
    std::string mapFile = ckptPath + "/.task_map." + std::to_string(lowest);
    dprintfx(D_FULLDEBUG, "The task map file is %s\n", mapFile.c_str());
    TaskMap map;
    if (readTaskMapFile(mapFile, map) != 0) return 1;
    std::string number = std::to_string(map.dataNumber);
    std::string dataDir = ckptPath + "/." + number;
    std::string cpuFile = dataDir + "/cpu_data";
    // Made for everyone (the product's restart reads it); an existing directory is fine, a
    // link or a file in its place is not.
    if (::mkdir(dataDir.c_str(), 01777) == 0) ::chmod(dataDir.c_str(), 01777);
    struct stat st;
    if (::lstat(dataDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        dprintfx(D_ALWAYS, "Error when creating directory %s\n", dataDir.c_str());
        return 1;
    }
    ::unlink(cpuFile.c_str());
    std::string data = ckptPath + "/ckpt_current/" + number;
    dprintfx(D_FULLDEBUG, "Calling %s -d %s -x %s\n", extractcpu.c_str(), data.c_str(), cpuFile.c_str());
    if (runTool(extractcpu, {"-d", data, "-x", cpuFile}) != 0) {
        dprintfx(D_ALWAYS, "Can not extractcpu from the ckpt data file\n");
        return 1;
    }
    CpuFile cpus;
    if (readCpuFile(cpuFile, cpus) != 0) {
        dprintfx(D_ALWAYS, "%s Cannot read the CPU data file %s of the restarted step.\n", program, cpuFile.c_str());
        return 1;
    }
    for (const Instance& ti : instances)
        if (sameMachine(ti.machine, machine)) twistCpuForSingleTask(ti, map, cpus);
    return writeCpuFile(cpuFile, cpus);
}

}  // namespace affinity

// ---- the job manager's side -----------------------------------------------------------------------

bool JobMgr::restartStep() {
    StepVars* sv = step->stepVars();
    return sv && (sv->flags & StepVars::SV_RESTART);
}

bool JobMgr::hasLocalCpus() {
    UiLink<Node>* nc = nullptr;
    while (Node* node = step->nodes().next(nc)) {
        UiLink<Task>* tc = nullptr;
        while (Task* task = node->tasks().next(tc)) {
            UiLink<TaskInstance>* ic = nullptr;
            while (TaskInstance* ti = task->instances().next(ic))
                if (!ti->cpus.empty() && affinity::sameMachine(ti->machineName.str(), host().str())) return true;
        }
    }
    return false;
}

int JobMgr::adjustAffinity() {
    StepVars* sv = step->stepVars();
    if (!sv) return 1;
    std::string path = ckptBasePath().str();
    long n = ::sysconf(_SC_NPROCESSORS_CONF);
    std::vector<affinity::Instance> list;
    UiLink<Node>* nc = nullptr;
    while (Node* node = step->nodes().next(nc)) {
        UiLink<Task>* tc = nullptr;
        while (Task* task = node->tasks().next(tc)) {
            UiLink<TaskInstance>* ic = nullptr;
            while (TaskInstance* ti = task->instances().next(ic)) {
                BitArray cpus((int)(n > 0 ? n : 1));
                for (int c : ti->cpus)
                    if (c >= 0 && c < BitArray::maxBits) cpus.add(c);
                list.push_back({ti->taskId, ti->machineName.str(), cpus});
            }
        }
    }
    return affinity::adjustAffinity(path, host().str(), list, brev::productPath("/opt/swr/bin/extractcpu").str(),
                                    programName);
}
