#pragma once
// What the programs share of checkpointing beyond the order and update records: the form of
// an order for the checkpoint/restart product's master, the order's seal, and the glue to the
// checkpoint programs installed on this machine.
#include <string>

#include "config/CmdParms.h"

class Credential;
class Step;

enum : int { BV_TYPE_SNAPWELLCKPTPARMS = 230 };

// An order passed on to the master of a step's parallel launcher host: the order, the step's
// product job id, its checkpoint file (absolute), a flag byte (1: an abort because a limit of
// the step was reached), the step's checkpoint limit and the job owner. The owner travels as a
// user name; the receiver looks it up in its own password database (credential).
class SnapwellCkptParms : public CkptParms {
public:
    SnapwellCkptParms() : stepLimit(BV_LIMIT_CKPT_TIME) {}
    ~SnapwellCkptParms() override;
    int sub_type() const override { return BV_TYPE_SNAPWELLCKPTPARMS; }
    const char* type_name() const override { return "SnapwellCkptParms"; }
    // Copies the order's words from `o`.
    void copyOrder(const CkptParms& o);
    // Takes a reference on `c` (may be null) and releases the one held before; the owner's
    // name follows it.
    void setCredential(Credential* c);
    // The order's words and everything the master acts on: job id, file, flag, limit, owner.
    std::string verificationText() const override;

    string jobId;
    string ckptFile;
    int flag = 0;
    BvLimit stepLimit;
    string owner;
    Credential* credential = nullptr;

    static const brev::FieldTable<SnapwellCkptParms>& fields();
    using Fields = brev::FieldsAfter<SnapwellCkptParms, CkptParms>;
    int encode(BvStream& s) override { return Fields::encode(*this, s); }
    Element* fetch(BV_Specification id) override { return Fields::fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return Fields::insert(*this, id, e); }
};

// The seal of an order: keyed words over its verification text, under the configuration's
// VERIFICATION_KEY_FILE key. sealCkptParms fills the order's word list (empty without a key);
// checkCkptSeal answers 0 when no key is configured, 1 for a good seal, -1 for a bad one.
void sealCkptParms(CkptParms* p);
int checkCkptSeal(const CkptParms* p);

// The glue to the checkpoint programs of this machine.
class Velmora {
public:
    // 0 when the checkpoint starter program (bvckptstarter beside the configured STARTER)
    // is installed, else 1.
    static int checkSnapwell();
    // The path of the checkpoint starter program: beside the configured STARTER.
    static std::string ckptStarterPath();
    // Whether the product's own checkpoint program must take the step's checkpoint; the
    // product is not on this machine, so never.
    static bool SnapwellProcessingNeeded(Step* step);
};

// The tag of the newest good checkpoint file of the checkpoint path `path`: 1 when
// "<path>/ckpt_1" is a checkpoint newer than "<path>/ckpt_0" (or that one is none), else 0. A
// file cut short is none; the generations the checkpoint program writes tell which is newer,
// and only files that carry none are ordered by their times (core/CkptFileHeader.h).
int getSnapwellCkptTag(const std::string& path);
