#pragma once
// A consumable resource of a machine: its name ("ConsumableCpus", "ConsumableMemory", ...),
// its initial amount (the machine's total; megabytes for the memory resources), the amount
// in use and its flag bits.
#include <vector>

#include "core/String.h"
#include "model/FieldTable.h"
#include "wire/Context.h"
#include "wire/FieldIds.h"

class BvResource : public Context {
public:
    enum {
        CHANGED = 0x1,        // the initial amount changed since it was last sent
        ALL_WORD = 0x2,       // configured with the ALL word (the machine's processors)
        FROM_STARTD = 0x4,    // the initial amount is the one the execution daemon reported
        GENERATED = 0x8,      // made by the system, not configured
    };
    BvResource() { brev::registerModelTypes(); }
    BvResource(const string& n, long long amount, int f = 0) : name(n), initial(amount), flags(f) {
        brev::registerModelTypes();
    }
    int sub_type() const override { return BV_TYPE_RESOURCE; }
    const char* type_name() const override { return "BvResource"; }

    string name;
    long long initial = 0;
    long long used = 0;
    int flags = 0;

    // The resource's text in listings: its name, "+" when the total came from the execution
    // daemon, "<" when it was generated, then "(" the total ")" ("ConsumableCpus+(4)",
    // "ConsumableMemory(512 mb)"). Returns the marker bits shown (2 for "+", 4 for "<").
    int display(string& out) const;
    // True for the resources whose amounts are memory (megabytes).
    static bool isMemory(const string& name);

    static const brev::FieldTable<BvResource>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }
};

// A machine's consumable resources, each held with one reference by the list's owner.
class BvResourceList : public std::vector<BvResource*> {
public:
    using std::vector<BvResource*>::vector;
    using std::vector<BvResource*>::operator=;
    // The resource of that name (case-insensitive), or null. With `takeRef` non-zero the
    // caller gets a reference of its own (label "BvResourceList::getResource").
    BvResource* getResource(const string& name, int takeRef) const;
};
