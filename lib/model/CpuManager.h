#pragma once
// The processor topology of a machine record: its usable logical CPUs (CpuManager), its
// physical cores (PCoreManager of BvPCore) and its multi-chip modules, one per NUMA node
// (McmManager of BvMcm). A daemon that learns the topology from its own machine registers
// allocation hooks, so that every manager and element the library makes, decoded ones
// included, is of the daemon's subclass.
//
// Wire form (the fast path, fields in order, no ids):
//   CpuManager   (sub-type 123): the available CPU set.
//   BvPCore      (sub-type 154): core id, the core's CPU set.
//   PCoreManager (sub-type 153): the number of cores, then each core.
//   BvMcm        (sub-type 125): MCM id, physical id, the MCM's CPU set.
//   McmManager   (sub-type 123): the number of MCMs, then each MCM.
// A CPU set is a BitArray. Counts are bounded by maxElements.
#include <vector>

#include "model/BitArray.h"
#include "wire/BvStream.h"
#include "wire/Context.h"

class BvMachine;

enum TopologyType : int {
    BV_TYPE_CPU_MANAGER = 123,
    BV_TYPE_MCM_MANAGER = 123,
    BV_TYPE_MCM = 125,
    BV_TYPE_PCORE_MANAGER = 153,
    BV_TYPE_PCORE = 154,
};

// The four SMT states of a machine: 0 off (one hardware thread of a core online), 1 on (all
// online), 2 not available (no cores, or as many cores as CPUs), 3 partial.
enum SmtStateType : int { SMT_DISABLED = 0, SMT_ENABLED = 1, SMT_NOT_SUPPORT = 2, SMT_PARTIAL = 3 };
const char* enum_to_string(SmtStateType s);

class CpuManager : public Context {
public:
    typedef CpuManager* (*AllocFcn)();
    static void registerAlloc(AllocFcn f);
    static CpuManager* allocate();

    int sub_type() const override { return BV_TYPE_CPU_MANAGER; }
    const char* type_name() const override { return "CpuManager"; }
    int preferFastPath() const override { return 1; }
    int routeFastPath(BvStream& s) override { return availCpus_.route(s); }

    // Recomputes the available set; true when it changed. Nothing to learn here.
    virtual bool evaluate() { return false; }

    const BitArray& availCpusBArray() const { return availCpus_; }
    void availCpusBArray(const BitArray& a) { availCpus_ = a; }

    int configuredCount = 0;  // 0 and -1: no limit
    BitArray configuredSet;
    BvMachine* machine = nullptr;

private:
    BitArray availCpus_;
};

class BvPCore : public Context {
public:
    typedef BvPCore* (*AllocFcn)();
    static void registerAlloc(AllocFcn f);
    static BvPCore* allocate();

    int sub_type() const override { return BV_TYPE_PCORE; }
    const char* type_name() const override { return "BvPCore"; }
    int preferFastPath() const override { return 1; }
    int routeFastPath(BvStream& s) override { return s.route(coreId) && cpus.route(s); }
    virtual bool evaluate() { return false; }

    int coreId = 0;
    BitArray cpus;
    int fresh = 0;
    BvMachine* machine = nullptr;
};

class BvMcm : public Context {
public:
    typedef BvMcm* (*AllocFcn)();
    static void registerAlloc(AllocFcn f);
    static BvMcm* allocate();

    int sub_type() const override { return BV_TYPE_MCM; }
    const char* type_name() const override { return "BvMcm"; }
    int preferFastPath() const override { return 1; }
    int routeFastPath(BvStream& s) override { return s.route(mcmId_) && s.route(physicalId_) && cpus.route(s); }
    virtual bool evaluate() { return false; }

    int mcmId() const { return mcmId_; }
    void mcmId(int id) { mcmId_ = id; }
    int getPhysicalId() const { return physicalId_; }
    void setPhysicalId(const int& id) { physicalId_ = id; }
    int fresh() const { return fresh_; }
    void fresh(int f) { fresh_ = f; }

    BitArray cpus;
    BvMachine* machine = nullptr;

private:
    int mcmId_ = 0;
    int physicalId_ = -1;
    int fresh_ = 0;
};

// The elements of the two list managers are owned: one removed from the list is destroyed.
class PCoreManager : public Context {
public:
    static constexpr int maxElements = 4096;
    typedef PCoreManager* (*AllocFcn)();
    static void registerAlloc(AllocFcn f);
    static PCoreManager* allocate();
    ~PCoreManager() override { clearCores(); }

    int sub_type() const override { return BV_TYPE_PCORE_MANAGER; }
    const char* type_name() const override { return "PCoreManager"; }
    int preferFastPath() const override { return 1; }
    int routeFastPath(BvStream& s) override;
    virtual bool evaluate() { return false; }

    void clearCores();
    std::vector<BvPCore*> cores;
    BvMachine* machine = nullptr;
};

class McmManager : public Context {
public:
    static constexpr int maxElements = 4096;
    typedef McmManager* (*AllocFcn)();
    static void registerAlloc(AllocFcn f);
    static McmManager* allocate();
    ~McmManager() override { clearMcms(); }

    int sub_type() const override { return BV_TYPE_MCM_MANAGER; }
    const char* type_name() const override { return "McmManager"; }
    int preferFastPath() const override { return 1; }
    int routeFastPath(BvStream& s) override;
    virtual bool evaluate() { return false; }
    // The MCM of the device behind a network interface, or -1.
    virtual int getDeviceMcmId(const char* interfaceName) const {
        (void)interfaceName;
        return -1;
    }

    void clearMcms();
    std::vector<BvMcm*> mcms;  // ascending MCM id
    BvMachine* machine = nullptr;
};

// The fast-path body of a topology object as bytes (a memory XDR record) and back, for
// messages that carry it as an opaque value. decodeBytes is 0 on a malformed body.
string topologyBytes(Context& c);
int decodeTopologyBytes(Context& c, const string& bytes);
