#pragma once
// A machine of the resource manager's machine answer (32) as the commands read it: the
// model's machine with the scheduler daemon's figures and what the long listings add, which
// the answer writes inside the machine element after the machine's own fields
// (wire/QueryRecords.h). A program that reads machine answers registers it as the class of
// machine elements. Also the region record of the region answer (207).
#include <span>
#include <vector>

#include "model/BvResource.h"
#include "model/FieldTable.h"
#include "model/Machine.h"
#include "wire/QueryRecords.h"

// Resource-set support types of a machine.
enum RSetSupportType : int { RSET_MCM_AFFINITY = 0, RSET_CONSUMABLE_CPUS = 1, RSET_USER_DEFINED_RSET = 2, RSET_NONE = 3 };
// "RSET_MCM_AFFINITY", "RSET_CONSUMABLE_CPUS", "RSET_USER_DEFINED_RSET", "RSET_NONE";
// "RSET_UNKNOWN" for any other value.
const char* enum_to_string(RSetSupportType t);
// The type of a name (case-insensitive); RSET_NONE for an unknown one.
RSetSupportType rsetSupportOf(const string& name);

// What the machine answer adds for the long and resource listings. Ids in FieldIds.h:
// resources, resource-set type, region, time stamp, the execution daemon's settings (present,
// starters, prestarted starters, machine mode, run classes and their counts), and the
// processor topology the execution daemon reported (the bytes of its CPU and MCM managers)
// with its SMT state.
struct MachineListing {
    MachineListing() = default;
    MachineListing(const MachineListing&) = delete;
    MachineListing& operator=(const MachineListing&) = delete;
    ~MachineListing() { clearResources(); }

    BvResourceList resources;  // one reference held on each
    int rsetSupport = RSET_NONE;
    string region;
    int timeStamp = 0;
    int hasStartd = 0;
    int maxStarters = 0;
    int maxDstgStarters = -1;
    int prestartedStarters = 0;
    string machineMode;
    std::vector<string> classNames;
    std::vector<int> classCounts;
    string cpuBytes;   // CpuManager fast-path body; empty when not reported
    string mcmBytes;   // McmManager fast-path body; empty when not reported
    int smt = 2;

    // One field of the listing as the machine answer carries it.
    struct Field {
        int id;
        // A new element of the field, null when the listing leaves it out; `stamp`, when not
        // negative, stands for the time stamp.
        Element* (*get)(const MachineListing&, int stamp);
        // Takes a decoded element over (disposes of it).
        void (*take)(MachineListing&, Element*);
        // Writes the field (its id included) in place of the id and get's element.
        int (*write)(const MachineListing&, BvStream&) = nullptr;
    };
    // The listing's fields, declared once, in the order the answer writes them.
    static std::span<const Field> fields();
    // The field of an id, or null.
    static const Field* field(int id);
    static bool isListing(int id) { return field(id) != nullptr; }
    // Takes a decoded element of a listing id over (disposes of it).
    void take(int id, Element* e);
    // Writes the listing as (id, element) pairs; `stamp`, when not negative, stands for the
    // time stamp.
    int encode(BvStream& s, int stamp = -1) const;
    // The resource of a name (case-insensitive), or null.
    BvResource* resource(const char* name) const;
    void clearResources();
};

class QueryMachine : public BvMachine {
public:
    brev::wire::ScheddFigures figures;
    MachineListing listing;
    // The fields after the machine's own, as the answer carries them: the figures, then the
    // listing's fields.
    static const brev::FieldTable<QueryMachine>& fields();
    using Fields = brev::FieldsAfter<QueryMachine, BvMachine>;
    int encode(BvStream& s) override { return Fields::encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return Fields::decode(*this, id, s); }
    Element* fetch(BV_Specification id) override { return Fields::fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return Fields::insert(*this, id, e); }
    static Context* allocate() { return new QueryMachine(); }
};

// One region of the cluster: its name, its active region manager and the adapter heartbeat
// settings that manager announced.
class RegionRecord : public Context {
public:
    string name;
    string activeRegMgr;
    int hbInterval = 0;
    int hbRetries = 0;
    int sub_type() const override { return BV_TYPE_REGION_RECORD; }
    const char* type_name() const override { return "BvRegion"; }
    static const brev::FieldTable<RegionRecord>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }
    static Context* allocate() { return new RegionRecord(); }
};
