#include "startd/machine/StartdLinuxCpu.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unistd.h>
#include <vector>

#include "daemon/BvNetProcess.h"
#include "startd/machine/KernelPaths.h"
#include "startd/StartdLog.h"
#include "startd/machine/StartdMachine.h"

namespace startd {

namespace {

const char* const kCpuDir = "/sys/devices/system/cpu/";
const char* const kNodeDir = "/sys/devices/system/node/";

// Root for the reads of one evaluation.
struct AsRoot {
    AsRoot() { NetProcess::setEuid(0); }
    ~AsRoot() { NetProcess::unsetEuid(); }
};

enum ReadRc { READ_OK, READ_NO_OPEN, READ_NO_READ };

// One machine evaluation reads each CPU's files once: the CPU, core, MCM and SMT evaluations
// of a report share what the first of them read (ReadCache::Scope, in evaluateTopology).
struct CachedRead {
    ReadRc rc;
    int err;
    std::string text;
};
thread_local std::unordered_map<std::string, CachedRead>* readCache = nullptr;

// Up to 63 bytes of a file.
ReadRc readSmall(const std::string& path, std::string& text, int& err) {
    if (readCache) {
        auto it = readCache->find(path);
        if (it != readCache->end()) {
            err = it->second.err;
            text = it->second.text;
            return it->second.rc;
        }
    }
    ReadRc rc = READ_OK;
    err = 0;
    text.clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = errno;
        rc = READ_NO_OPEN;
    } else {
        char buf[64];
        ssize_t n = read(fd, buf, sizeof buf - 1);
        if (n <= 0) {
            err = errno;
            rc = READ_NO_READ;
        } else {
            text.assign(buf, (size_t)n);
        }
        close(fd);
    }
    if (readCache) (*readCache)[path] = CachedRead{rc, err, text};
    return rc;
}

// The first line of a file (up to 63 characters) as a decimal integer.
ReadRc readIdFile(const std::string& path, int& id, int& err) {
    std::string text;
    ReadRc rc = readSmall(path, text, err);
    if (rc != READ_OK) return rc;
    char buf[64];
    snprintf(buf, sizeof buf, "%s", text.c_str());
    char* nl = strchr(buf, '\n');
    if (nl) *nl = '\0';
    char* end = nullptr;
    long v = strtol(buf, &end, 10);
    if (end == buf) return READ_NO_READ;
    id = (int)v;
    return READ_OK;
}

// The first byte of an online file.
ReadRc readOnline(const std::string& path, char& c, int& err) {
    std::string text;
    ReadRc rc = readSmall(path, text, err);
    if (rc == READ_OK) c = text[0];
    return rc;
}

// Reads an online file with the messages of the topology reads; true when it holds 1.
bool onlineWithMessages(const char* fn, const std::string& path) {
    char c = 0;
    int err = 0;
    switch (readOnline(path, c, err)) {
        case READ_NO_OPEN: dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, path.c_str(), err); return false;
        case READ_NO_READ: dprintfx(D_ALWAYS, "%s:Cannot read file %s. errno=%d.\n", fn, path.c_str(), err); return false;
        case READ_OK: break;
    }
    return c == '1';
}

// The CPU id of an entry: from its physical_id file, or, when that file is missing and the
// machine has no SMT, from the entry's name. `got` tells whether any id was found.
int cpuIdOf(const char* fn, const std::string& entryDir, const char* name, const std::string& source,
            SmtStateType smt, bool& fromFile, bool& got) {
    std::string idPath = entryDir + "/physical_id";
    int id = -1, err = 0;
    fromFile = false;
    got = false;
    switch (readIdFile(idPath, id, err)) {
        case READ_OK:
            dprintfx(D_FULLDEBUG, "The CPU Id is %d\n", id);
            fromFile = got = true;
            return id;
        case READ_NO_READ:
            dprintfx(D_ALWAYS, "%s:Cannot read file %s.\n", fn, idPath.c_str());
            fromFile = got = true;
            return -1;
        case READ_NO_OPEN: break;
    }
    dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, idPath.c_str(), err);
    if (smt != SMT_NOT_SUPPORT) return -1;
    const char* rest = strstr(name, "cpu");
    if (!rest) return -1;
    rest += 3;
    if (!*rest) return -1;
    for (const char* p = rest; *p; ++p)
        if (!isdigit((unsigned char)*p)) return -1;
    id = atoi(rest);
    dprintfx(D_FULLDEBUG, "%s:The CPU Id is %d (Got from %s)\n", fn, id, source.c_str());
    got = true;
    return id;
}

std::vector<std::string> entriesContaining(const std::string& dir, const char* part, const char* fn, bool& opened) {
    std::vector<std::string> names;
    DIR* d = opendir(dir.c_str());
    opened = d != nullptr;
    if (!d) {
        dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno = %d.\n", fn, dir.c_str(), errno);
        return names;
    }
    while (struct dirent* e = readdir(d))
        if (strstr(e->d_name, part)) names.push_back(e->d_name);
    closedir(d);
    return names;
}

std::string onlinePath(int cpu) {
    char rel[96];
    snprintf(rel, sizeof rel, "/sys/devices/system/cpu/cpu%d/online", cpu);
    return kernelPath(rel);
}

void attach(Topology* t, BvPCore* c) {
    if (auto* l = dynamic_cast<StartdLinuxPCore*>(c)) l->topo = t;
}
void attach(Topology* t, BvMcm* m) {
    if (auto* l = dynamic_cast<StartdLinuxMcm*>(m)) l->topo = t;
}

// After a walk of the kernel's tree: an element it did not see again leaves the list and is
// destroyed (a change); each one it saw recomputes its CPUs. True when anything changed.
template <class E, class Seen>
bool evaluateSeen(std::vector<E*>& list, Topology* topo, Seen seen) {
    bool changed = false;
    for (auto it = list.begin(); it != list.end();) {
        E* e = *it;
        if (!seen(e)) {
            it = list.erase(it);
            delete e;
            changed = true;
            continue;
        }
        attach(topo, e);
        if (e->evaluate()) changed = true;
        ++it;
    }
    return changed;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void Topology::registerHooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        CpuManager::registerAlloc(StartdLinuxCpuManager::allocCpuMgr);
        McmManager::registerAlloc(StartdLinuxMcmManager::allocMcmMgr);
        PCoreManager::registerAlloc(StartdLinuxPCoreManager::allocPCoreMgr);
        BvMcm::registerAlloc(StartdLinuxMcm::allocMcm);
        BvPCore::registerAlloc(StartdLinuxPCore::allocPCore);
    });
}

Topology::Topology() {
    registerHooks();
    cpuMgr = CpuManager::allocate();
    mcmMgr = McmManager::allocate();
    pcoreMgr = PCoreManager::allocate();
    if (auto* c = dynamic_cast<StartdLinuxCpuManager*>(cpuMgr)) c->topo = this;
    if (auto* m = dynamic_cast<StartdLinuxMcmManager*>(mcmMgr)) m->topo = this;
    if (auto* p = dynamic_cast<StartdLinuxPCoreManager*>(pcoreMgr)) p->topo = this;
}

Topology::~Topology() {
    delete pcoreMgr;
    delete mcmMgr;
    delete cpuMgr;
}

// ---------------------------------------------------------------------------------------------
// Logical CPUs

bool StartdLinuxCpuManager::evaluate() {
    static const char* fn = "virtual Boolean StartdLinuxCpuManager::evaluate()";
    BitArray a;
    SmtStateType smt = topo ? topo->currentSmt : SMT_NOT_SUPPORT;
    {
        AsRoot root;
        std::string dir = kernelPath(kCpuDir);
        bool opened;
        for (const std::string& name : entriesContaining(dir, "cpu", fn, opened)) {
            std::string p = dir + name;
            bool fromFile, got;
            int id = cpuIdOf(fn, p, name.c_str(), kCpuDir, smt, fromFile, got);
            if (fromFile) {
                if (onlineWithMessages(fn, p + "/online") && id >= 0) a.add(id);
            } else if (got && id >= 0) {
                a.add(id);
            }
        }
    }
    dprintfx(D_JOB, "AFNT : available cpus %s\n", a.toString().c_str());
    int n = configuredCount;
    if (n != 0 && n != -1) {
        BitArray m;
        if (configuredSet.count() == n) {
            m = configuredSet;
        } else {
            for (int i = 0; m.count() < n && i < a.size(); ++i)
                if (a.contains(i)) m.add(i);
        }
        BitArray::equalize(a, m);
        a &= m;
    }
    if (a == availCpusBArray()) return false;
    availCpusBArray(a);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Physical cores

int StartdLinuxPCoreManager::findNumCpus() {
    static const char* fn = "static int StartdLinuxPCoreManager::findNumCpus()";
    std::string dir = kernelPath(kCpuDir);
    bool opened;
    int count = 0;
    for (const std::string& name : entriesContaining(dir, "cpu", fn, opened)) {
        std::string idPath = dir + name + "/physical_id";
        int id = -1, err = 0;
        switch (readIdFile(idPath, id, err)) {
            case READ_OK:
                dprintfx(D_FULLDEBUG, "The CPU Id is %d\n", id);
                if (id >= 0) ++count;
                break;
            case READ_NO_READ: dprintfx(D_ALWAYS, "%s:Cannot read file %s.\n", fn, idPath.c_str()); break;
            case READ_NO_OPEN:
                dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, idPath.c_str(), err);
                break;
        }
    }
    return opened ? count : 0;
}

int StartdLinuxPCoreManager::findNumCores() {
    static const char* fn = "static int StartdLinuxPCoreManager::findNumCores()";
    bool opened;
    std::vector<std::string> cores = entriesContaining(kernelPath("/proc/device-tree/cpus"), "Halcyte", fn, opened);
    return (int)cores.size();
}

int StartdLinuxPCoreManager::addPCore(int coreId, int cpusPerCore) {
    for (BvPCore* c : cores) {
        if (c->coreId == coreId) {
            c->fresh = 1;
            return 0;
        }
    }
    auto* c = new StartdLinuxPCore(coreId, cpusPerCore, machine);
    c->topo = topo;
    c->fresh = 1;
    cores.push_back(c);
    return 1;
}

bool StartdLinuxPCoreManager::evaluate() {
    for (BvPCore* c : cores) c->fresh = 0;
    int numCores, numCpus;
    {
        AsRoot root;
        numCores = findNumCores();
        numCpus = findNumCpus();
    }
    if (numCores > 0 && numCpus > 0) {
        int k = numCpus / numCores;
        for (int id = 0; id < numCores; ++id) addPCore(id, k);
    }
    return evaluateSeen(cores, topo, [](BvPCore* c) { return c->fresh != 0; });
}

bool StartdLinuxPCore::evaluate() {
    static const char* fn = "virtual Boolean StartdLinuxPCore::evaluate()";
    const BitArray* avail = topo && topo->cpuMgr ? &topo->cpuMgr->availCpusBArray() : nullptr;
    BitArray s = cpus;
    if (avail) s.resize(avail->size());
    {
        AsRoot root;
        for (int i = 0; i < cpusPerCore; ++i) {
            int cpu = cpusPerCore * coreId + i;
            if (onlineWithMessages(fn, onlinePath(cpu))) s.add(cpu);
        }
    }
    dprintfx(D_JOB, "AFNT : pcore %d cpus %s\n", coreId, s.toString().c_str());
    if (avail) {
        BitArray a = *avail;
        BitArray::equalize(s, a);
        s &= a;
    } else {
        s = BitArray();
    }
    if (s == cpus) return false;
    cpus = s;
    return true;
}

// ---------------------------------------------------------------------------------------------
// SMT

SmtStateType StartdLinuxPCoreManager::findSmtState() {
    static const char* fn = "SmtStateType StartdLinuxPCoreManager::findSmtState()";
    AsRoot root;
    int c = findNumCores(), l = findNumCpus();
    if (c < 1 || l < 1 || c == l) return SMT_NOT_SUPPORT;
    int t = l / c;
    SmtStateType result = SMT_ENABLED;
    for (int core = 0; core < c; ++core) {
        int online = 0;
        for (int i = 0; i < t; ++i) {
            int cpu = core * t + i;
            std::string p = onlinePath(cpu);
            char ch = 0;
            int err = 0;
            switch (readOnline(p, ch, err)) {
                case READ_NO_OPEN: dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, p.c_str(), err); break;
                case READ_NO_READ: dprintfx(D_ALWAYS, "%s:Cannot read file %s. errno=%d.\n", fn, p.c_str(), err); break;
                case READ_OK:
                    if (ch == '1') {
                        dprintfx(D_FULLDEBUG, "%s:The cpu %d is ON line.\n", fn, cpu);
                        ++online;
                    } else {
                        dprintfx(D_FULLDEBUG, "%s:The cpu %d is off line.\n", fn, cpu);
                    }
                    break;
            }
        }
        if (online == 1) result = SMT_DISABLED;
        else if (online > 1 && online < t) result = SMT_PARTIAL;
    }
    return result;
}

bool StartdLinuxPCoreManager::setSmtState(char value, SmtStateType type) {
    static const char* fn = "Boolean StartdLinuxPCoreManager::setSmtState(char, SmtStateType)";
    AsRoot root;
    int c = findNumCores(), l = findNumCpus();
    if (c < 1 || l < 1 || c == l) return true;
    int t = l / c;
    int limit = type == SMT_PARTIAL ? t / 2 : t;
    bool ok = true;
    for (int core = 0; core < c; ++core) {
        for (int i = 1; i < t; ++i) {
            char ch = i >= limit ? '0' : value;
            int cpu = core * t + i;
            std::string p = onlinePath(cpu);
            int fd = open(p.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) {
                dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, p.c_str(), errno);
                ok = false;
                continue;
            }
            if (write(fd, &ch, 1) != 1)
                dprintfx(D_ALWAYS, "%s:Cannot write file %s. errno=%d.\n", fn, p.c_str(), errno);
            else
                dprintfx(D_FULLDEBUG, "%s:The cpu %d state is changes to %s.\n", fn, cpu, ch == '1' ? "ON" : "OFF");
            close(fd);
        }
    }
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Multi-chip modules

int StartdLinuxMcmManager::addMCM(int physicalId, int id) {
    int created = 0;
    BvMcm* m = nullptr;
    auto it = mcms.begin();
    for (; it != mcms.end(); ++it) {
        if ((*it)->mcmId() == id) {
            m = *it;
            break;
        }
        if ((*it)->mcmId() > id) break;
    }
    if (!m) {
        auto* l = new StartdLinuxMcm(id, machine);
        l->topo = topo;
        mcms.insert(it, l);
        m = l;
        created = 1;
    }
    m->fresh(1);
    m->setPhysicalId(physicalId);
    return created;
}

bool StartdLinuxMcmManager::evaluate() {
    static const char* fn = "virtual Boolean StartdLinuxMcmManager::evaluate()";
    for (BvMcm* m : mcms) m->fresh(0);
    {
        AsRoot root;
        bool opened;
        // Nodes in ascending number, as sysfs lists them.
        std::vector<int> nodes;
        for (const std::string& name : entriesContaining(kernelPath(kNodeDir), "node", fn, opened)) {
            if (name.size() <= 4 || !isdigit((unsigned char)name[4])) continue;
            nodes.push_back(atoi(name.c_str() + 4));
        }
        std::sort(nodes.begin(), nodes.end());
        int ordinal = 0;
        for (int n : nodes)
            if (n >= 0) addMCM(n, ordinal++);
    }
    return evaluateSeen(mcms, topo, [](BvMcm* m) { return m->fresh() != 0; });
}

bool StartdLinuxMcm::evaluate() {
    static const char* fn = "virtual Boolean StartdLinuxMcm::evaluate()";
    BitArray n;
    CpuManager* cm = topo ? topo->cpuMgr : nullptr;
    BitArray a = cm ? cm->availCpusBArray() : BitArray();
    SmtStateType smt = topo ? topo->currentSmt : SMT_NOT_SUPPORT;
    char rel[64];
    snprintf(rel, sizeof rel, "node%d/", getPhysicalId());
    std::string dRel = std::string(kNodeDir) + rel;
    std::string d = kernelPath(dRel);
    long long memory = 0;
    {
        AsRoot root;
        dprintfx(D_ALWAYS, "The MCM dir name %s.\n", dRel.c_str());
        DIR* dir = opendir(d.c_str());
        if (!dir) {
            dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno = %d.\n", fn, d.c_str(), errno);
        } else {
            std::string mi = d + "meminfo";
            FILE* f = fopen(mi.c_str(), "re");
            if (!f) {
                dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, mi.c_str(), errno);
            } else {
                char line[1024];
                while (fgets(line, sizeof line, f)) {
                    const char* at = strstr(line, "MemTotal");
                    if (!at) continue;
                    const char* p = at + 9 <= line + strlen(line) ? at + 9 : line + strlen(line);
                    while (*p && !isdigit((unsigned char)*p)) ++p;
                    memory = atoll(p);
                    break;
                }
                fclose(f);
            }
            while (struct dirent* e = readdir(dir)) {
                const char* name = e->d_name;
                if (strncmp(name, "cpu", 3) != 0 || !name[3]) continue;
                bool digits = true;
                for (const char* q = name + 3; *q; ++q)
                    if (!isdigit((unsigned char)*q)) digits = false;
                if (!digits) continue;
                // A node's CPU entries are links to the CPU directory's: read them there, where
                // this evaluation has read them already.
                std::string p = e->d_type == DT_LNK ? kernelPath(kCpuDir) + name : d + name;
                bool fromFile, got;
                int id = cpuIdOf(fn, p, name, p, smt, fromFile, got);
                std::string on = p + "/online";
                char c = 0;
                int err = 0;
                ReadRc rc = got ? readOnline(on, c, err) : READ_NO_OPEN;
                if (rc == READ_NO_OPEN) {
                    dprintfx(D_ALWAYS, "%s:Cannot open file %s. errno=%d.\n", fn, on.c_str(), err);
                    continue;
                }
                if (rc == READ_NO_READ) {
                    dprintfx(D_ALWAYS, "%s:Cannot read file %s. errno=%d.\n", fn, on.c_str(), err);
                    continue;
                }
                if (c == '1' && id >= 0) {
                    if (memory > 0) n.add(id);
                    else a.remove(id);
                }
            }
            closedir(dir);
        }
    }
    dprintfx(D_JOB, "AFNT : mcm %d cpus %s\n", mcmId(), n.toString().c_str());
    if (memory <= 0) {
        if (cm) cm->availCpusBArray(a);
        return false;
    }
    BitArray avail = cm ? cm->availCpusBArray() : BitArray();
    BitArray::equalize(n, avail);
    n &= avail;
    if (n == cpus) return false;
    cpus = n;
    return true;
}

int StartdLinuxMcmManager::getDeviceMcmId(const char* interfaceName) const {
    static const char* fn = "virtual int StartdLinuxMcmManager::getDeviceMcmId(const char*) const";
    if (!interfaceName || !*interfaceName || strchr(interfaceName, '/') || !strcmp(interfaceName, "..")) return -1;
    AsRoot root;
    char rel[512];
    snprintf(rel, sizeof rel, "/sys/class/net/%s/device/devspec", interfaceName);
    std::string devspec = kernelPath(rel);
    std::string path;
    int result = 0;
    if (FILE* f = fopen(devspec.c_str(), "re")) {
        char line[4096];
        if (fgets(line, sizeof line, f)) {
            for (char* p = line; *p; ++p)
                if (!isspace((unsigned char)*p)) path += *p;
        } else {
            dprintfx(D_ALWAYS, "%s: Cannot read file %s. errno = %d .\n", fn, devspec.c_str(), errno);
            result = -1;
        }
        fclose(f);
    } else {
        dprintfx(D_ALWAYS, "%s: Cannot open file %s. errno = %d .\n", fn, devspec.c_str(), errno);
        result = -1;
    }
    // The device's path in the tree must stay inside it.
    if (path.find("..") != std::string::npos) path.clear();
    std::string propRel = "/proc/device-tree/" + path + "/kelt,associativity";
    std::string prop = kernelPath(propRel);
    uint32_t cells[16] = {0};
    int fd = open(prop.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        dprintfx(D_ALWAYS, "%s: Cannot open file %s. errno = %d .\n", fn, prop.c_str(), errno);
        return -1;
    }
    ssize_t n = read(fd, cells, sizeof cells);
    int err = errno;
    close(fd);
    if (n <= 0) {
        dprintfx(D_ALWAYS, "%s: Cannot read file %s. errno = %d .\n", fn, prop.c_str(), err);
        return -1;
    }
    if (result < 0) return -1;
    int read = (int)(n / 4);
    int count = read > 0 ? (int)cells[0] : 0;
    for (int i = 0; i <= count && i < read; ++i)
        dprintfx(D_JOB, "The associativity_vector[%d] is %d.\n", i, (int)cells[i]);
    // Cell 3 must have been read, not only announced.
    if (count < 3 || read < 4) {
        dprintfx(D_ALWAYS, "The MCM id is not found in associativity_vector (%s).\n", prop.c_str());
        return -1;
    }
    return (int)cells[3];
}

// ---------------------------------------------------------------------------------------------
// The machine record's evaluations

bool StartdMachine::evaluateCPU() {
    bool changed = topology.cpuMgr->evaluate();
    if (changed) setChangebit(M_CPU_SET);
    return changed;
}

bool StartdMachine::evaluatePCore() {
    bool changed = topology.pcoreMgr->evaluate();
    if (changed) setChangebit(M_PCORES);
    return changed;
}

bool StartdMachine::evaluateMCM() {
    bool changed = topology.mcmMgr->evaluate();
    if (changed) setChangebit(M_MCMS);
    return changed;
}

int StartdMachine::buildSmtOrigState(SmtStateType* state) {
    auto* p = dynamic_cast<StartdLinuxPCoreManager*>(topology.pcoreMgr);
    if (p) *state = p->findSmtState();
    return 0;
}

void StartdMachine::evaluateSMT() {
    if (topology.currentSmt == SMT_NOT_SUPPORT) return;
    SmtStateType found = topology.currentSmt;
    buildSmtOrigState(&found);
    if (found == topology.currentSmt) return;
    dprintfx(D_FULLDEBUG, "%s: SMT state changed to %s from %s outside of Brevane!\n",
             "void StartdMachine::evaluateSMT()", enum_to_string(found), enum_to_string(topology.currentSmt));
    topology.currentSmt = found;
    setChangebit(M_SMT_STATE);
}

void StartdMachine::evaluateTopology() {
    std::unordered_map<std::string, CachedRead> cache;
    readCache = &cache;
    struct Done {
        ~Done() { readCache = nullptr; }
    } done;
    evaluateCPU();
    int n = topology.cpuMgr->availCpusBArray().count();
    // A machine whose kernel shows no CPU entries at all counts the processors online.
    set_cpus(n > 0 ? n : (int)sysconf(_SC_NPROCESSORS_ONLN));
    evaluateMCM();
    evaluatePCore();
    evaluateSMT();
}

void StartdMachine::initSmtState() {
    SmtStateType s = SMT_NOT_SUPPORT;
    buildSmtOrigState(&s);
    topology.origSmt = topology.currentSmt = s;
    // Every report carries the SMT state.
    setChangebit(M_SMT_STATE);
    dprintfx(D_FULLDEBUG, "%s: Got the SMT original boot state = %s.\n", "int Startd::config()", enum_to_string(s));
}

}  // namespace startd
