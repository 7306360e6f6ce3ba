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
    BV_CMD_KIND = 80008,    // the kind of a command for another cluster (config/RemoteCmd.h)
    BV_CMD_REMOTE = 80009,  // its routing record
    BV_CMD_CODE = 80010,    // the number of the transaction that carries it next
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
    BV_CKPTUPD_REMOTE = 84014,  // its routing record, when it has one
    // The order words of CkptParms and the fields of SnapwellCkptParms.
    BV_CKPT_REPLY_PORT = 120001,
    BV_CKPT_ADMIN = 120002,
    BV_CKPT_TYPE = 120003,
    BV_CKPT_USER_ORDER = 120004,
    BV_SWCKPT_JOBID = 120010,
    BV_SWCKPT_FILE = 120011,
    BV_SWCKPT_FLAG = 120012,
    BV_SWCKPT_LIMIT = 120013,
    BV_SWCKPT_OWNER = 176001,  // the job owner's user name
};

typedef int CmdType;

namespace brev {
// A string list of a parameter record as a std::vector, and back.
std::vector<string> toStd(const Vector<string>& v);
void fromStd(const std::vector<string>& in, Vector<string>& v);
}  // namespace brev

class RemoteCmdParms;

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
    // A command for another cluster: its kind (RemoteCmdKind; 0 for a command of this
    // cluster), the transaction that carries it next, and its routing record (owned; null
    // when none). The three travel only when set.
    int commandKind = 0;
    int commandCode = 0;
    RemoteCmdParms* remoteParms() const { return remote_; }
    void remoteParms(RemoteCmdParms* r);  // takes a reference; drops the previous one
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
    RemoteCmdParms* remote_ = nullptr;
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
    Vector<string>& procIds() { return lists[6]; }  // decimal process ids of a query by process (0x400)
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

    // The control command's keyword (argv[index]) and the words after it: 0 valid (the
    // control code set, a capture's event name first in classNames), -1 an invalid keyword,
    // -2 "capture" without an event name.
    enum { CTL_START = 0, CTL_STOP = 1, CTL_RECYCLE = 2, CTL_RECONFIG = 3, CTL_DRAIN = 4, CTL_DRAIN_SCHEDD = 6,
           CTL_RESUME = 11, CTL_RESUME_SCHEDD = 13, CTL_CAPTURE = 15, CTL_VERSION = 16, CTL_DUMPLOGS = 19,
           CTL_CKCONFIG = 20, CTL_RMSHM = 21 };
    int setResmgrCtlParms(int argc, char** argv, int index);

    static const brev::FieldTable<CtlParms>& fields();
    using Fields = brev::FieldsAfter<CtlParms, CmdParms>;
    int encode(BvStream& s) override { return Fields::encode(*this, s); }
    Element* fetch(BV_Specification id) override { return Fields::fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return Fields::insert(*this, id, e); }
};

class Step;

// A checkpoint order: the step, the requesting host, the requester's reply port (-1: nobody
// waits), the administrator flag (set by the receiving scheduler daemon from its own checks,
// passed on to the execution daemon), the order's checkpoint time limit, the order type and
// whether a user gave it. The word list (CmdParms::words) carries the order's seal.
class CkptParms : public CmdParms {
public:
    enum ckpt_type {
        CKPT_NO_ACTION = 0,
        CKPT_AND_CONTINUE = 1,
        CKPT_AND_TERMINATE = 2,
        CKPT_AND_HOLD = 3,
        CKPT_AND_VACATE = 4,
        CKPT_AND_FLUSH = 5,
        CKPT_ABORT = 6,
    };
    explicit CkptParms(CmdType type = 0) : CmdParms(type), limit(BV_LIMIT_CKPT_TIME) {}
    ~CkptParms() override;
    int sub_type() const override { return BV_TYPE_CKPTPARMS; }
    const char* type_name() const override { return "CkptParms"; }

    string text1, text2;  // the step id and the requesting host
    BvLimit limit;
    int replyPort = -1;
    int adminFlag = 0;
    int ckptType = CKPT_AND_CONTINUE;
    int userOrder = 1;
    // For an order from another cluster the user-order flag is its wait flag: 1 the command
    // waits for the checkpoint's outcome, 0 it is answered once the order reached the job's
    // scheduler daemon.
    int wait() const { return userOrder; }
    void wait(int w) { userOrder = w; }
    string& stepId() { return text1; }
    string& requestingHost() { return text2; }
    const char* typeName() const { return typeName(ckptType); }
    static const char* typeName(int type);
    // The order could not be delivered (its outbound transaction gave up).
    virtual void ckptOrderFailure() {}
    // The text the seal covers: everything a receiver acts on.
    virtual std::string verificationText() const;

    static const brev::FieldTable<CkptParms>& fields();
    using Fields = brev::FieldsAfter<CkptParms, CmdParms>;
    int encode(BvStream& s) override { return Fields::encode(*this, s); }
    Element* fetch(BV_Specification id) override { return Fields::fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return Fields::insert(*this, id, e); }
};

// The progress of a checkpoint: a request for permission (0), its start (1), failure (2),
// end (3) or a start that failed (4). processData applies it to the step through the hooks
// that each program gives its own form.
class CkptUpdateData : public Context {
public:
    enum { EVENT_REQUEST = 0, EVENT_STARTED = 1, EVENT_FAILED = 2, EVENT_COMPLETED = 3, EVENT_START_FAILED = 4 };
    // The return code of an end update that the execution daemon relays to the starter.
    static constexpr int RELAY_TO_STARTER = 1034157;
    CkptUpdateData() = default;
    ~CkptUpdateData() override;
    CkptUpdateData(const CkptUpdateData&) = delete;
    CkptUpdateData& operator=(const CkptUpdateData&) = delete;
    // The core processing: a start records its time; an end clears the step's checkpoint
    // marks and, for a completed checkpoint with return code 0, records its time.
    virtual int processCkptStart(Step* step);
    virtual int processCkptEnd(Step* step);
    virtual int processCkptStartFail(Step* step);
    // The answer to a request (1 accepted, 0 refused).
    virtual int requestCkpt(Step* step);
    // By event; a request's answer becomes the response. Answers the hook's result.
    int processData(Step* step);
    static const char* eventName(int event);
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
    // An update on its way back to a requester in another cluster carries the order's routing
    // record (owned; null when none); it travels only when set.
    RemoteCmdParms* remoteParms() const { return remote_; }
    void remoteParms(RemoteCmdParms* r);  // takes a reference; drops the previous one
    // Takes every field of `o` but its routing record.
    void copyContent(const CkptUpdateData& o);

    static const brev::FieldTable<CkptUpdateData>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    Element* fetch(BV_Specification id) override {
        const brev::Field<CkptUpdateData>* f = fields().find(id);
        return f ? fields().fetch(*this, *f) : Context::fetch(id);
    }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }

private:
    RemoteCmdParms* remote_ = nullptr;
};
