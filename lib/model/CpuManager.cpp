#include "model/CpuManager.h"

#include <cstdlib>
#include <cstring>

#include "core/Log.h"
#include "wire/BvStream.h"

const char* enum_to_string(SmtStateType s) {
    switch (s) {
        case SMT_DISABLED: return "SMT_DISABLED";
        case SMT_ENABLED: return "SMT_ENABLED";
        case SMT_NOT_SUPPORT: return "SMT_NOT_SUPPORT";
        case SMT_PARTIAL: return "SMT_PARTIAL";
    }
    return "SMT_UNKNOWN";
}

namespace {
template <class T>
struct Hook {
    static inline typename T::AllocFcn fn = nullptr;
    static T* make() { return fn ? fn() : new T(); }
};

// A bounded element count in the stream's direction.
int routeCount(BvStream& s, int& n, int max, const char* what) {
    if (!s.route(n)) return 0;
    if (s.isDecoding() && (n < 0 || n > max)) {
        dprintfx(D_ALWAYS, "%s: refused %s of %d elements.\n", dprintf_command(), what, n);
        return 0;
    }
    return 1;
}
}  // namespace

void CpuManager::registerAlloc(AllocFcn f) { Hook<CpuManager>::fn = f; }
CpuManager* CpuManager::allocate() { return Hook<CpuManager>::make(); }
void BvPCore::registerAlloc(AllocFcn f) { Hook<BvPCore>::fn = f; }
BvPCore* BvPCore::allocate() { return Hook<BvPCore>::make(); }
void BvMcm::registerAlloc(AllocFcn f) { Hook<BvMcm>::fn = f; }
BvMcm* BvMcm::allocate() { return Hook<BvMcm>::make(); }
void PCoreManager::registerAlloc(AllocFcn f) { Hook<PCoreManager>::fn = f; }
PCoreManager* PCoreManager::allocate() { return Hook<PCoreManager>::make(); }
void McmManager::registerAlloc(AllocFcn f) { Hook<McmManager>::fn = f; }
McmManager* McmManager::allocate() { return Hook<McmManager>::make(); }

void PCoreManager::clearCores() {
    for (BvPCore* c : cores) delete c;
    cores.clear();
}

void McmManager::clearMcms() {
    for (BvMcm* m : mcms) delete m;
    mcms.clear();
}

// A manager's owned elements: the count, then each element's fast path. Decoding replaces
// the list with elements made through the allocation hook.
template <class E>
static int routeElements(BvStream& s, std::vector<E*>& list, BvMachine* machine, const char* what) {
    int n = (int)list.size();
    if (!routeCount(s, n, PCoreManager::maxElements, what)) return 0;
    if (s.isDecoding()) {
        for (E* e : list) delete e;
        list.clear();
        for (int i = 0; i < n; ++i) {
            E* e = E::allocate();
            e->machine = machine;
            list.push_back(e);
            if (!e->routeFastPath(s)) return 0;
        }
        return 1;
    }
    for (E* e : list)
        if (!e->routeFastPath(s)) return 0;
    return 1;
}

int PCoreManager::routeFastPath(BvStream& s) { return routeElements(s, cores, machine, "a core list"); }
int McmManager::routeFastPath(BvStream& s) { return routeElements(s, mcms, machine, "an MCM list"); }

string topologyBytes(Context& c) {
    datum buf{nullptr, 0};
    BvStream out(&buf, XDR_ENCODE);
    if (!c.routeFastPath(out) || !out.endofrecord(TRUE)) return string();
    std::vector<char> b = out.memoryBytes();
    return string(b.data(), (int)b.size());
}

int decodeTopologyBytes(Context& c, const string& bytes) {
    if (bytes.empty()) return 0;
    char* copy = (char*)malloc((size_t)bytes.length());
    if (!copy) return 0;
    memcpy(copy, bytes.data(), (size_t)bytes.length());
    datum buf{copy, bytes.length()};
    int rc;
    {
        BvStream in(&buf, XDR_DECODE);
        rc = c.routeFastPath(in);
    }
    free(copy);
    return rc;
}
