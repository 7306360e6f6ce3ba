#pragma once
// Parameter records of commands: CmdParms (the command kind, a flag word, a word list, a
// text, the user and an owned object), QueryParms (the selections of a query), CtlParms (a
// control command with class names), CkptParms (a checkpoint order) and CkptUpdateData (a checkpoint's progress). All travel as Contexts by
// specification (type tags and specification ids below; docs/protocol.md lists the tags).
#include <vector>

#include "containers/Vector.h"
#include "core/String.h"
#include "model/BvLimit.h"
#include "wire/Context.h"
#include "model/FieldTable.h"

// Type tags.
enum : int {
    BV_TYPE_CMDPARMS = 80,
    BV_TYPE_QUERYPARMS = 81,
    BV_TYPE_CTLPARMS = 82,
    BV_TYPE_CKPTPARMS = 83,
    BV_TYPE_CKPTUPDATEDATA = 84,
};

// Specification ids.
enum : int {
    BV_CMD_TYPE = 80001,
    BV_CMD_FLAGS = 80002,
    BV_CMD_WORDS = 80003,
    BV_CMD_TEXT = 80004,
    BV_CMD_OBJECT = 80005,
    BV_CMD_USER = 80006,
    BV_CMD_UID = 80007,
    BV_CTL_CLASSES = 82001,
    BV_QUERY_WORD = 81001,
    BV_QUERY_LIST_FIRST = 81010,  // 81010-81019: the ten selection lists
    BV_QUERY_WORDS = 81020,       // the four words
    BV_QUERY_WORD2 = 81021,
    BV_QUERY_INTS = 81022,
    BV_CKPT_TEXT1 = 83001,
    BV_CKPT_TEXT2 = 83002,
    BV_CKPT_LIMIT = 83003,
    BV_CKPTUPD_FIRST = 84001,  // 84001-84013: the fields of CkptUpdateData, in member order
};

typedef int CmdType;

class CmdParms : public Context {
public:
    explicit CmdParms(CmdType type = 0);
    ~CmdParms() override;
    int sub_type() const override { return BV_TYPE_CMDPARMS; }
    const char* type_name() const override { return "CmdParms"; }

    CmdType cmdType;
    unsigned flags = 0;             // the command's flag word (query kinds for a query)
    SimpleVector<unsigned> words{0, 5};
    string text;
    string user;   // login name of the user who gave the command
    int uid = -1;  // that user's id
    // An object the parameters own (released with them); null when none.
    Context* object() const { return object_; }
    void object(Context* c);  // takes a reference; drops the previous one

    // The command's fields, in the order of their form by specification; the records made
    // from CmdParms write these first and their own after them (brev::FieldsAfter).
    static const brev::FieldTable<CmdParms>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    Element* fetch(BV_Specification id) override {
        const brev::Field<CmdParms>* f = fields().find(id);
        return f ? fields().fetch(*this, *f) : Context::fetch(id);
    }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }

private:
    Context* object_ = nullptr;
};

class QueryParms : public CmdParms {
public:
    // Query kinds in the flag word.
    enum { QUERY_ALL = 0x1, QUERY_JOBID = 0x2, QUERY_STEPID = 0x4, QUERY_PROCID = 0x400 };

    explicit QueryParms(CmdType type = 0);
    int sub_type() const override { return BV_TYPE_QUERYPARMS; }
    const char* type_name() const override { return "QueryParms"; }

    int word = 0;
    Vector<string> lists[10];  // each (0, 5); the query handlers give them their meaning
    Vector<string>& owners() { return lists[0]; }  // the owners of a query by owner (0x8)
    Vector<string>& stepIds() { return lists[4]; }
    Vector<string>& jobIds() { return lists[5]; }
    int words4[4] = {-1, -1, -1, -1};
    int word2 = 0;
    Vector<int> ints{0, 5};

    static const brev::FieldTable<QueryParms>& fields();
    using Fields = brev::FieldsAfter<QueryParms, CmdParms>;
    int encode(BvStream& s) override { return Fields::encode(*this, s); }
    Element* fetch(BV_Specification id) override { return Fields::fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return Fields::insert(*this, id, e); }
};

// Control commands (drain and resume of classes, accounting events, the master's control
// request): the control code is the command type; the own part is the list of class names
// (for an accounting event its first entry is the event name).
class CtlParms : public CmdParms {
public:
    explicit CtlParms(CmdType type = 0) : CmdParms(type) {}
    int sub_type() const override { return BV_TYPE_CTLPARMS; }
    const char* type_name() const override { return "CtlParms"; }

    int controlCode() const { return cmdType; }
    Vector<string> classNames{0, 5};

    static const brev::FieldTable<CtlParms>& fields();
    using Fields = brev::FieldsAfter<CtlParms, CmdParms>;
    int encode(BvStream& s) override { return Fields::encode(*this, s); }
    Element* fetch(BV_Specification id) override { return Fields::fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return Fields::insert(*this, id, e); }
};

class CkptParms : public CmdParms {
public:
    explicit CkptParms(CmdType type = 0) : CmdParms(type) {}
    ~CkptParms() override;
    int sub_type() const override { return BV_TYPE_CKPTPARMS; }
    const char* type_name() const override { return "CkptParms"; }

    string text1, text2;
    BvLimit limit;

    static const brev::FieldTable<CkptParms>& fields();
    using Fields = brev::FieldsAfter<CkptParms, CmdParms>;
    int encode(BvStream& s) override { return Fields::encode(*this, s); }
    Element* fetch(BV_Specification id) override { return Fields::fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return Fields::insert(*this, id, e); }
};

class CkptUpdateData : public Context {
public:
    enum { EVENT_REQUEST = 0, EVENT_STARTED = 1, EVENT_FAILED = 2, EVENT_COMPLETED = 3, EVENT_START_FAILED = 4 };
    CkptUpdateData() = default;
    int sub_type() const override { return BV_TYPE_CKPTUPDATEDATA; }
    const char* type_name() const override { return "CkptUpdateData"; }

    string stepId;
    int event = EVENT_STARTED;
    int startTime = 0;
    int endTime = 0;
    int returnCode = 0;
    int primaryError = 0;
    int secondaryError[2] = {0, 0};
    int wallClockUsed = 0;
    string message;
    int response = 0;
    int extra[2] = {0, 0};

    static const brev::FieldTable<CkptUpdateData>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    Element* fetch(BV_Specification id) override {
        const brev::Field<CkptUpdateData>* f = fields().find(id);
        return f ? fields().fetch(*this, *f) : Context::fetch(id);
    }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }
};
