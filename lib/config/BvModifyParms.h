#pragma once
// The parameters of the central manager's modify request (JobModify at the scheduler
// daemon): modify kinds, one value per kind at the same index, a word list and a text, and
// the steps to change. A kind is a kind code with up to three flag bits added (see
// docs/protocol.md). Travels as a Context by specification under type tag 210: the
// CmdParms fields, then its own.
#include "config/CmdParms.h"

enum : int { BV_TYPE_MODIFYPARMS = 210 };

enum : int {
    BV_MODIFY_KINDS = 162001,     // Vector<int>
    BV_MODIFY_VALUES = 162002,    // array of arrays, each holding the one value of a kind
    BV_MODIFY_WORDS = 162003,     // Vector<string>
    BV_MODIFY_TEXT = 162004,      // string
    BV_MODIFY_STEP_IDS = 162005,  // Vector<string>
};

class BvModifyParms : public CmdParms {
public:
    // Flag bits of a kind word.
    enum { EXTEND_HARD = 0x10000, EXTEND_SOFT = 0x100000, GANG_OR_API = 0x1000 };
    // Kind codes.
    enum {
        CONSUMABLE_CPUS = 1, CONSUMABLE_MEMORY = 2, WALL_CLOCK = 3, JOB_CLASS = 4, ACCOUNT_NO = 5,
        PREEMPTABLE = 6, MODIFY_INT = 7, DG_SIZE = 8, DG_SHAPE = 9, DG_CONNECTION = 10,
        DG_PARTITION = 11, STEPVARS_FLAG = 12, TASK_RESOURCES = 14, NODE_RESOURCES = 15,
        CLUSTER_OPTION = 16,
    };

    BvModifyParms() : CmdParms(0) {}
    ~BvModifyParms() override;
    int sub_type() const override { return BV_TYPE_MODIFYPARMS; }
    const char* type_name() const override { return "BvModifyParms"; }

    Vector<int> kinds{0, 5};
    // Owned plain values (int, 64-bit int or string); a kind whose value could not be
    // carried has none (null).
    Vector<Element*> values{0, 5};
    Vector<string> extraList{0, 5};
    string extraText;
    Vector<string> stepIds{0, 5};

    // Appends a kind with its value (taken over).
    void add(int kind, Element* value);
    void clearValues();

    static const brev::FieldTable<BvModifyParms>& fields();
    using Fields = brev::FieldsAfter<BvModifyParms, CmdParms>;
    int encode(BvStream& s) override { return Fields::encode(*this, s); }
    Element* fetch(BV_Specification id) override { return Fields::fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return Fields::insert(*this, id, e); }
};
