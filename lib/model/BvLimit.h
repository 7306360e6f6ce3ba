#pragma once
// A resource limit of a step: the resource number, the hard and the soft value (-1 =
// unlimited) and two label strings for messages.
#include "core/String.h"
#include "model/FieldTable.h"
#include "wire/Context.h"
#include "wire/FieldIds.h"

// Resource numbers of limits. 0-6 and 10-13 are process limits set with setrlimit.
enum BvLimitResource {
    BV_LIMIT_CPU = 0,
    BV_LIMIT_FILE = 1,
    BV_LIMIT_DATA = 2,
    BV_LIMIT_STACK = 3,
    BV_LIMIT_CORE = 4,
    BV_LIMIT_RSS = 5,
    BV_LIMIT_NPROC = 6,
    BV_LIMIT_AS = 10,
    BV_LIMIT_NOFILE = 11,
    BV_LIMIT_MEMLOCK = 12,
    BV_LIMIT_LOCKS = 13,
    BV_LIMIT_JOB_CPU = 17,
    BV_LIMIT_WALL_CLOCK = 18,
    BV_LIMIT_CKPT_TIME = 19,
};

// A label of the limit table: the number of one of the table's texts (0 for none), so that
// the many limits of the many steps carry a byte, not a pointer or a copy.
struct LimitLabel {
    unsigned char number = 0;
    const char* c_str() const;
    bool empty() const { return number == 0; }
};

class BvLimit : public Context {
public:
    BvLimit() { brev::registerModelTypes(); }
    explicit BvLimit(int resource, long long hard = -1, long long soft = -1)
        : resource(resource), hard(hard), soft(soft) {
        brev::registerModelTypes();
    }
    BvLimit(const BvLimit& o) : Context(), resource(o.resource), hard(o.hard), soft(o.soft),
                                 label(o.label), unitLabel(o.unitLabel) {}
    BvLimit& operator=(const BvLimit& o) {
        resource = o.resource; hard = o.hard; soft = o.soft;
        label = o.label; unitLabel = o.unitLabel;
        return *this;
    }
    int sub_type() const override { return BV_TYPE_LIMIT; }
    const char* type_name() const override { return "BvLimit"; }

    int resource = BV_LIMIT_CPU;
    long long hard = -1;
    long long soft = -1;
    LimitLabel label;      // "CPU", "wall clock", ...
    LimitLabel unitLabel;  // "seconds", "bytes", ...

    // Fills the two labels from the resource number.
    void setLabels();
    // The setrlimit resource of a process limit, or -1 for the others.
    int rlimitResource() const;

    // The fields, in the order of the form by specification.
    static const brev::FieldTable<BvLimit>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }
};

// A process limit of a step: a limit with two further words (both 0 by default).
class ProcessLimit : public BvLimit {
public:
    ProcessLimit() = default;
    explicit ProcessLimit(int resource) : BvLimit(resource) {}
    int word1 = 0;
    int word2 = 0;
};
