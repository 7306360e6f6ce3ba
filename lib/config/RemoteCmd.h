#pragma once
// Commands for another cluster and their answers.
//
// A user command that names another cluster travels as its command parameters (the CmdParms
// family) with a routing record (RemoteCmdParms) that says where it comes from and where the
// answer goes: from the command process to a scheduler daemon of its own cluster (RemoteCmd
// 135), on to an inbound scheduler daemon of the target cluster (ScheddRemoteCmd 142), and
// there to the central manager or a scheduler daemon. The answer (a ReturnData, or one of its
// kinds below) goes back to the issuing cluster's scheduler daemon (RemoteReturn 136), which
// hands it to the command process at its host and port.
//
// The parameters of the commands for jobs and of the queries are one QueryParms whose
// commandKind says which command it is; its lists are the selection lists every query
// handler reads: users() (the cancel list of a cancel, the hold list of a hold, the user list
// of a query), hosts(), stepIds(), jobIds(). A priority change carries the priority in
// QueryParms::word; a hold its hold type in QueryParms::word2 (0 user, 1 system, 3 release).
// A modify is a BvModifyParms of kind 86.
#include <string>
#include <vector>

#include "config/CmdParms.h"
#include "core/String.h"
#include "wire/Context.h"
#include "wire/MClusterMessages.h"

class Job;

// Type tags.
enum : int {
    BV_TYPE_REMOTECMDPARMS = 86,
    BV_TYPE_CKPTRETURNDATA = 87,
    BV_TYPE_RETURNDATA = 88,
    BV_TYPE_MODIFYRETURNDATA = 89,
    BV_TYPE_QCLASSRETURNDATA = 90,
    BV_TYPE_QMACHINERETURNDATA = 91,
    BV_TYPE_QCLUSTERRETURNDATA = 92,
    BV_TYPE_QJOBRETURNDATA = 94,
    BV_TYPE_QMCLUSTERRETURNDATA = 97,
    BV_TYPE_MACHINEGROUPRECORD = 98,
    BV_TYPE_CLUSTERRECORD = 99,
};

// The command kinds of a command for another cluster (CmdParms::commandKind).
enum RemoteCmdKind : int {
    REMOTE_CANCEL = 15,
    REMOTE_HOLD = 28,
    REMOTE_PRIO = 42,
    REMOTE_QUERY = 43,
    REMOTE_CKPT = 83,
    REMOTE_MODIFY = 86,
};

// The flag of a job query answered with the text of the job query command (QueryParms flags).
enum : unsigned { REMOTE_QUERY_TEXT = 0x1000 };

// The routing record of a command for another cluster. Strings start empty, the port and
// the query number at -1.
class RemoteCmdParms : public Context {
public:
    RemoteCmdParms() = default;
    int sub_type() const override { return BV_TYPE_REMOTECMDPARMS; }
    const char* type_name() const override { return "RemoteCmdParms"; }

    string OrigClusterName;      // the cluster in which the command was issued
    string remoteCluster;        // the cluster it is for
    string third;                // passed on unread (copied into a checkpoint's answer)
    string OrigHostName;         // the host of the command process that waits for the answer
    string fifth;                // passed on unread
    string LocalOutboundSchedd;  // the issuing cluster's scheduler daemon that took 135
    string RemoteInboundSchedd;  // the target cluster's inbound scheduler daemon that took 142
    string eighth;               // passed on unread
    int SocketPort = -1;         // the port on which the command process waits
    int OrigCmd = -1;            // for a query, the number of the query it asks for (18, 31, 32, 119, 141)
    string ScheddHostName;       // a host of the target cluster whose scheduler daemon it names ("" none)

    static const brev::FieldTable<RemoteCmdParms>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
};

namespace brev {
// The path of a remote command for its texts: "[host]->[cluster:outbound]->[cluster:inbound]"
// and "->[host]" when it names a scheduler daemon's host.
string makeQueryDebugHeader(const RemoteCmdParms* r);
// The selection lists of a query or a command for jobs (QueryParms::lists).
inline Vector<string>& users(QueryParms& q) { return q.lists[0]; }
inline Vector<string>& hosts(QueryParms& q) { return q.lists[1]; }
// Makes the decoders of the types above known (done with the command parameters').
void registerRemoteCmdTypes();
}  // namespace brev

// Seals the parameters (their word list) from the fields a receiver acts on, under this
// cluster's verification key (config/HoldParms.h); nothing without a key.
void enCryptData(CmdParms* p, SimpleVector<unsigned>& words);
// 1 the seal matches, 0 no key is configured here, -1 it does not match.
int verifyCmdParms(const CmdParms* p);
// The text the seal covers.
std::string cmdVerificationText(const CmdParms* p);

// ------------------------------------------------------------------ answers

// The answer of a command for another cluster. rc starts at 1, socketport and cmd at -1,
// timestamp at the time it was made.
class ReturnData : public Context {
public:
    ReturnData();
    int sub_type() const override { return BV_TYPE_RETURNDATA; }
    const char* type_name() const override { return "ReturnData"; }

    int rc = 1;
    string desthostname;  // the host of the command process
    string second;        // passed on unread
    int socketport = -1;  // its port
    int cmd = -1;         // the number of the command answered (143 MoveJob)
    int type = 0;         // the answer type
    int flags = 0;        // 1 on a MoveJob answer: the job's scheduler daemon is told
    int timestamp = 0;
    string messages;      // text for the user
    string jobId;         // MoveJob answers: the moved job
    string jobHost;       // MoveJob answers: the scheduler daemon that still holds it

    static const brev::FieldTable<ReturnData>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
};

// The central manager's refusal of a modify: its lists.
class ModifyReturnData : public ReturnData {
public:
    int sub_type() const override { return BV_TYPE_MODIFYRETURNDATA; }
    const char* type_name() const override { return "ModifyReturnData"; }
    std::vector<string> strings;
    std::vector<int> ints;
    std::vector<string> strings2;

    static const brev::FieldTable<ModifyReturnData>& fields();
    using Fields = brev::FieldsAfter<ModifyReturnData, ReturnData>;
    int encode(BvStream& s) override { return Fields::encode(*this, s); }
    Element* fetch(BV_Specification id) override { return Fields::fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return Fields::insert(*this, id, e); }
    int decode(BV_Specification id, BvStream& s) override { return Fields::decode(*this, id, s); }
};

// The class query: the target cluster's central manager's four vectors, then the names of
// the classes of the cluster whose scheduler daemon answered.
class QclassReturnData : public ReturnData {
public:
    int sub_type() const override { return BV_TYPE_QCLASSRETURNDATA; }
    const char* type_name() const override { return "QclassReturnData"; }
    std::vector<string> classNames;
    std::vector<int> maximumSlots, freeSlots, classConstraints;
    std::vector<string> localClassNames;

    static const brev::FieldTable<QclassReturnData>& fields();
    using Fields = brev::FieldsAfter<QclassReturnData, ReturnData>;
    int encode(BvStream& s) override { return Fields::encode(*this, s); }
    Element* fetch(BV_Specification id) override { return Fields::fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return Fields::insert(*this, id, e); }
    int decode(BV_Specification id, BvStream& s) override { return Fields::decode(*this, id, s); }
};

// A machine group as the central manager answers a machine query: its name and its member
// machines, each with the state the central manager knows of it.
class MachineGroupRecord : public Context {
public:
    int sub_type() const override { return BV_TYPE_MACHINEGROUPRECORD; }
    const char* type_name() const override { return "MachineGroupRecord"; }
    string name;
    std::vector<string> machines;
    std::vector<string> states;  // one per machine

    static const brev::FieldTable<MachineGroupRecord>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
};

// The machine query: the groups (each with one reference) and every member machine of
// each group in group order (a machine of two groups is listed twice), with its state.
class QmachineReturnData : public ReturnData {
public:
    ~QmachineReturnData() override;
    int sub_type() const override { return BV_TYPE_QMACHINERETURNDATA; }
    const char* type_name() const override { return "QmachineReturnData"; }
    std::vector<MachineGroupRecord*> groups;
    std::vector<string> machines, machineStates;
    // Adds a group (a reference taken) and its members.
    void addGroup(MachineGroupRecord* g);

    static const brev::FieldTable<QmachineReturnData>& fields();
    using Fields = brev::FieldsAfter<QmachineReturnData, ReturnData>;
    int encode(BvStream& s) override { return Fields::encode(*this, s); }
    Element* fetch(BV_Specification id) override { return Fields::fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return Fields::insert(*this, id, e); }
    int decode(BV_Specification id, BvStream& s) override { return Fields::decode(*this, id, s); }
};

// A cluster as its central manager answers a cluster query: its name, its central manager
// (set by the inbound scheduler daemon that answers) and its machines.
class ClusterRecord : public Context {
public:
    int sub_type() const override { return BV_TYPE_CLUSTERRECORD; }
    const char* type_name() const override { return "ClusterRecord"; }
    string name;
    string centralManager;
    std::vector<string> machines;

    static const brev::FieldTable<ClusterRecord>& fields();
    int encode(BvStream& s) override { return fields().encode(*this, s); }
    Element* fetch(BV_Specification id) override { return fields().fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return fields().insert(*this, id, e); }
    int decode(BV_Specification id, BvStream& s) override { return fields().decode(*this, id, s); }
    int decodeSpecifications(BvStream& s) override { return fields().decodeAll(*this, s); }
};

class QclusterReturnData : public ReturnData {
public:
    ~QclusterReturnData() override;
    int sub_type() const override { return BV_TYPE_QCLUSTERRETURNDATA; }
    const char* type_name() const override { return "QclusterReturnData"; }
    std::vector<ClusterRecord*> clusters;  // each with one reference
    void add(ClusterRecord* c);            // takes a reference

    static const brev::FieldTable<QclusterReturnData>& fields();
    using Fields = brev::FieldsAfter<QclusterReturnData, ReturnData>;
    int encode(BvStream& s) override { return Fields::encode(*this, s); }
    Element* fetch(BV_Specification id) override { return Fields::fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return Fields::insert(*this, id, e); }
    int decode(BV_Specification id, BvStream& s) override { return Fields::decode(*this, id, s); }
};

// The job query: the jobs, each with one reference.
class QJobReturnData : public ReturnData {
public:
    ~QJobReturnData() override;
    int sub_type() const override { return BV_TYPE_QJOBRETURNDATA; }
    const char* type_name() const override { return "QJobReturnData"; }
    std::vector<Job*> jobs;
    void add(Job* j);  // takes a reference

    static const brev::FieldTable<QJobReturnData>& fields();
    using Fields = brev::FieldsAfter<QJobReturnData, ReturnData>;
    int encode(BvStream& s) override { return Fields::encode(*this, s); }
    Element* fetch(BV_Specification id) override { return Fields::fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return Fields::insert(*this, id, e); }
    int decode(BV_Specification id, BvStream& s) override { return Fields::decode(*this, id, s); }
};

// The multicluster query: the cluster records the answering scheduler daemon sent and its
// version line.
class QMclusterReturnData : public ReturnData {
public:
    int sub_type() const override { return BV_TYPE_QMCLUSTERRETURNDATA; }
    const char* type_name() const override { return "QMclusterReturnData"; }
    std::vector<brev::wire::MClusterRecord> clusters;
    string version;

    static const brev::FieldTable<QMclusterReturnData>& fields();
    using Fields = brev::FieldsAfter<QMclusterReturnData, ReturnData>;
    int encode(BvStream& s) override { return Fields::encode(*this, s); }
    Element* fetch(BV_Specification id) override { return Fields::fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return Fields::insert(*this, id, e); }
    int decode(BV_Specification id, BvStream& s) override { return Fields::decode(*this, id, s); }
};

// A checkpoint's progress on its way back to the command of another cluster that waits for
// it: the answer's fields and the update's content (its routing record stays behind). Made
// from an update with the kind of return (brev::ReturnCmdType: 0 from the cluster that ran
// the checkpoint, 1 in the issuing cluster).
class CkptReturnData : public ReturnData {
public:
    CkptReturnData() = default;
    CkptReturnData(CkptUpdateData* update, int returnCmdType);
    int sub_type() const override { return BV_TYPE_CKPTRETURNDATA; }
    const char* type_name() const override { return "CkptReturnData"; }

    int returnCmdType = 0;  // where the answer was made; not sent
    string stepId;
    int event = CkptUpdateData::EVENT_STARTED;
    int startTime = 0;
    int endTime = 0;
    int returnCode = 0;
    int primaryError = 0;
    int secondaryError[2] = {0, 0};
    int wallClockUsed = 0;
    string message;  // the update's own text
    int response = 0;

    static const brev::FieldTable<CkptReturnData>& fields();
    using Fields = brev::FieldsAfter<CkptReturnData, ReturnData>;
    int encode(BvStream& s) override { return Fields::encode(*this, s); }
    Element* fetch(BV_Specification id) override { return Fields::fetch(*this, id); }
    int insert(BV_Specification id, Element* e) override { return Fields::insert(*this, id, e); }
    int decode(BV_Specification id, BvStream& s) override { return Fields::decode(*this, id, s); }
};
