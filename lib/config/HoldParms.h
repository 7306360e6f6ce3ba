#pragma once
// Hold parameters (BvHoldParms) and the verification data of command parameters.
//
// A hold travels from the scheduler daemon to the central manager as one BvHoldParms: command
// type 2, the hold kind (0 user, 1 system, 3 the hold of a job moved between clusters), the
// command code 58, the administrator who asks, the time of the request and four lists, of
// which the third names steps and the fourth jobs. Its word list (CmdParms::words) is the
// verification data: a keyed digest of the other fields under the key that the
// VERIFICATION_KEY_FILE of the configuration holds (empty when no key is configured).
#include "config/CmdParms.h"
#include "containers/Vector.h"

// Type tag and specification ids of the hold parameters.
enum : int {
    BV_TYPE_HOLDPARMS = 85,
    BV_HOLD_TYPE = 85001,
    BV_HOLD_COMMAND = 85002,
    BV_HOLD_TIME = 85003,
    BV_HOLD_LIST_FIRST = 85010,  // 85010-85013: the four lists
};

class BvHoldParms : public CmdParms {
public:
    enum { USER_HOLD = 0, SYSTEM_HOLD = 1, MOVE_HOLD = 3 };
    BvHoldParms() : CmdParms(2) {}
    int sub_type() const override { return BV_TYPE_HOLDPARMS; }
    const char* type_name() const override { return "BvHoldParms"; }

    int holdType = USER_HOLD;
    int command = 0;
    int requestTime = 0;
    Vector<string> lists[4];  // each (0, 5)
    Vector<string>& stepIds() { return lists[2]; }
    Vector<string>& jobIds() { return lists[3]; }
    // The first step named, or "" (a job hold); reading it adds nothing to the list.
    string firstStep() const;
    // The fields the verification data seal, as one text.
    std::string verificationText() const;

    static const brev::FieldTable<BvHoldParms>& fields();
    using Fields = brev::FieldsAfter<BvHoldParms, CmdParms>;
    int encode(BvStream& s) override { return Fields::encode(*this, s); }
    Element* fetch(BV_Specification id) override { return Fields::fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return Fields::insert(*this, id, e); }

    static Context* allocate();
};

// The key of the verification data: the content of the file VERIFICATION_KEY_FILE names.
// "" when none is configured or the file cannot be used (logged, without the key).
std::string verificationKey();
// The verification data of a text under the key, into `words` (none without a key); and
// their check: 1 they match, 0 no key is configured here, -1 they do not match.
void sealText(const std::string& text, SimpleVector<unsigned>& words);
int verifySeal(const std::string& text, const SimpleVector<unsigned>& words);
// Fills the parameters' verification data (their word list) from their fields.
void enCryptData(BvHoldParms* p, SimpleVector<unsigned>& words);
// 1: the verification data match; 0: no key is configured here (nothing to check);
// -1: they do not match.
int verifyHoldParms(const BvHoldParms* p);
