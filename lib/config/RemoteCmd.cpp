/*
 * Gives the routing record and the answers of commands for another cluster their wire form, and
 * builds the text from which command parameters are sealed and checked. Each type has one static
 * table pairing specification numbers with members, and its encode, fetch, insert and decode go
 * through that table. Types derived from ReturnData list just their own members, and FieldsAfter
 * joins them with the base table. Answers that hold records by pointer own one reference per
 * entry, taken when a record is added or handed over on decoding, and dropped in the destructor.
 * registerRemoteCmdTypes makes the types creatable from their tags, so it must run before such
 * objects are decoded.
 */
#include "config/RemoteCmd.h"

#include <ctime>

#include "config/BvModifyParms.h"
#include "config/HoldParms.h"
#include "model/Job.h"
#include "wire/ModelWire.h"

using namespace brev::wire;

namespace {

// A number is the type tag times 1000 plus a position counted from 1: tag 90 gives 90001 to 90005.
// The numbers name the fields on the wire, so sender and receiver must agree on them, and
// renumbering one breaks the exchange with a peer that still uses the old value.
enum : int {
    BV_RCP_FIRST = 86001,  // 86001-86011: the routing record's fields in order
    BV_RD_FIRST = 88001,   // 88001-88011: ReturnData's
    BV_CKRD_FIRST = 87001, // 87001-87011: CkptReturnData's, in member order
    BV_MRD_STRINGS = 89001,
    BV_MRD_INTS = 89002,
    BV_MRD_STRINGS2 = 89003,
    BV_QCRD_NAMES = 90001,
    BV_QCRD_MAX = 90002,
    BV_QCRD_FREE = 90003,
    BV_QCRD_CONSTRAINTS = 90004,
    BV_QCRD_LOCAL = 90005,
    BV_QMRD_GROUPS = 91001,
    BV_QMRD_MACHINES = 91002,
    BV_QMRD_STATES = 91003,
    BV_QCLRD_CLUSTERS = 92001,
    BV_QJRD_JOBS = 94001,
    BV_QMCRD_CLUSTERS = 97001,
    BV_QMCRD_VERSION = 97002,
    BV_MGR_NAME = 98001,
    BV_MGR_MACHINES = 98002,
    BV_MGR_STATES = 98003,
    BV_CR_NAME = 99001,
    BV_CR_CM = 99002,
    BV_CR_MACHINES = 99003,
};

}  // namespace

// ------------------------------------------------------------------ RemoteCmdParms

const brev::FieldTable<RemoteCmdParms>& RemoteCmdParms::fields() {
    using R = RemoteCmdParms;
    // Offsets follow the member order of the class: OrigCmd is the tenth member and so gets 86001
    // + 9 = 86010. A new member belongs at the end, because inserting one would shift the numbers
    // after it.
    static const brev::FieldTable<R> table{
        {BV_RCP_FIRST + 0, &R::OrigClusterName},  {BV_RCP_FIRST + 1, &R::remoteCluster},
        {BV_RCP_FIRST + 2, &R::third},            {BV_RCP_FIRST + 3, &R::OrigHostName},
        {BV_RCP_FIRST + 4, &R::fifth},            {BV_RCP_FIRST + 5, &R::LocalOutboundSchedd},
        {BV_RCP_FIRST + 6, &R::RemoteInboundSchedd}, {BV_RCP_FIRST + 7, &R::eighth},
        {BV_RCP_FIRST + 8, &R::SocketPort},       {BV_RCP_FIRST + 9, &R::OrigCmd},
        {BV_RCP_FIRST + 10, &R::ScheddHostName},
    };
    return table;
}

// Null gives an empty string. With host a, cluster c1, outbound b, cluster c2 and inbound e the
// result is "[a]->[c1:b]->[c2:e]", and a ScheddHostName of d adds "->[d]". A field not yet filled
// in shows as an empty place, as in "[c2:]".
string brev::makeQueryDebugHeader(const RemoteCmdParms* r) {
    if (!r) return string();
    if (!r->ScheddHostName.empty())
        return string::format("[%s]->[%s:%s]->[%s:%s]->[%s]", r->OrigHostName.c_str(), r->OrigClusterName.c_str(),
                              r->LocalOutboundSchedd.c_str(), r->remoteCluster.c_str(),
                              r->RemoteInboundSchedd.c_str(), r->ScheddHostName.c_str());
    return string::format("[%s]->[%s:%s]->[%s:%s]", r->OrigHostName.c_str(), r->OrigClusterName.c_str(),
                          r->LocalOutboundSchedd.c_str(), r->remoteCluster.c_str(), r->RemoteInboundSchedd.c_str());
}

// ------------------------------------------------------------------ the seal

std::string cmdVerificationText(const CmdParms* p) {
    std::string t;
    if (!p) return t;
    // The length in front keeps neighbouring values apart: "ab", "c" gives "2:ab;1:c;" while "a",
    // "bc" gives "1:a;2:bc;". Without it, moving characters between fields could leave the text
    // unchanged. Sender and receiver must add the same values in the same order, so a change here
    // has to reach both.
    auto add = [&t](const std::string& v) { t += std::to_string(v.size()) + ":" + v + ";"; };
    // The type comes first, so parameters of two types with otherwise equal fields still give
    // different texts.
    add(std::to_string(p->sub_type()));
    add(std::to_string(p->cmdType));
    add(std::to_string(p->commandKind));
    add(std::to_string(p->commandCode));
    add(std::to_string(p->flags));
    add(p->user.str());
    add(std::to_string(p->uid));
    add(p->text.str());
    if (const auto* q = dynamic_cast<const QueryParms*>(p)) {
        add(std::to_string(q->word));
        add(std::to_string(q->word2));
        // The count in front of each list fixes which list an entry belongs to. Entry "a" in the
        // first of two lists gives "1:1;1:a;1:0;", and in the second "1:0;1:1;1:a;".
        for (const Vector<string>& l : q->lists) {
            add(std::to_string(l.count()));
            for (int i = 0; i < l.count(); i++) add(l[i].str());
        }
    }
    if (const auto* c = dynamic_cast<const CkptParms*>(p)) add(c->verificationText());
    if (const auto* m = dynamic_cast<const BvModifyParms*>(p)) {
        for (int i = 0; i < m->kinds.count(); i++) add(std::to_string(m->kinds[i]));
        for (int i = 0; i < m->stepIds.count(); i++) add(m->stepIds[i].str());
    }
    // The routing record counts only when there is one. RemoteInboundSchedd and the strings third,
    // fifth and eighth are not part of the text, so filling them in on the way leaves the seal
    // valid. The fields that are added must have their final values before enCryptData runs.
    if (const RemoteCmdParms* r = p->remoteParms()) {
        for (const string* s : {&r->OrigClusterName, &r->remoteCluster, &r->OrigHostName, &r->LocalOutboundSchedd,
                                &r->ScheddHostName})
            add(s->str());
        add(std::to_string(r->SocketPort));
        add(std::to_string(r->OrigCmd));
    }
    return t;
}

// Clearing first means that null parameters leave an empty list and not the words of an earlier
// seal. Any later change to a field covered by the text requires sealing again.
void enCryptData(CmdParms* p, SimpleVector<unsigned>& words) {
    words.clear();
    if (p) sealText(cmdVerificationText(p), words);
}

// Rebuilds the text from the fields as received and compares it with the words that came along.
// Null counts as a mismatch. The result is no truth value: -1 is also nonzero, so callers must
// compare it with 1, 0 or -1.
int verifyCmdParms(const CmdParms* p) { return p ? verifySeal(cmdVerificationText(p), p->words) : -1; }

// ------------------------------------------------------------------ answers

ReturnData::ReturnData() : timestamp(static_cast<int>(time(nullptr))) {}

const brev::FieldTable<ReturnData>& ReturnData::fields() {
    using R = ReturnData;
    // The timestamp is sent too, so a decoded answer ends up with the sender's time in place of
    // the one its constructor took.
    static const brev::FieldTable<R> table{
        {BV_RD_FIRST + 0, &R::rc},        {BV_RD_FIRST + 1, &R::desthostname}, {BV_RD_FIRST + 2, &R::second},
        {BV_RD_FIRST + 3, &R::socketport}, {BV_RD_FIRST + 4, &R::cmd},          {BV_RD_FIRST + 5, &R::type},
        {BV_RD_FIRST + 6, &R::flags},     {BV_RD_FIRST + 7, &R::timestamp},    {BV_RD_FIRST + 8, &R::messages},
        {BV_RD_FIRST + 9, &R::jobId},     {BV_RD_FIRST + 10, &R::jobHost},
    };
    return table;
}

const brev::FieldTable<ModifyReturnData>& ModifyReturnData::fields() {
    using R = ModifyReturnData;
    // These numbers start at 89001, clear of the base's 88001 to 88011, so a number belongs to
    // exactly one of the two joined tables.
    static const brev::FieldTable<R> table{
        {BV_MRD_STRINGS, &R::strings},
        {BV_MRD_INTS, &R::ints},
        {BV_MRD_STRINGS2, &R::strings2},
    };
    return table;
}

const brev::FieldTable<QclassReturnData>& QclassReturnData::fields() {
    using R = QclassReturnData;
    static const brev::FieldTable<R> table{
        {BV_QCRD_NAMES, &R::classNames},         {BV_QCRD_MAX, &R::maximumSlots},
        {BV_QCRD_FREE, &R::freeSlots},           {BV_QCRD_CONSTRAINTS, &R::classConstraints},
        {BV_QCRD_LOCAL, &R::localClassNames},
    };
    return table;
}

const brev::FieldTable<MachineGroupRecord>& MachineGroupRecord::fields() {
    using R = MachineGroupRecord;
    static const brev::FieldTable<R> table{
        {BV_MGR_NAME, &R::name},
        {BV_MGR_MACHINES, &R::machines},
        {BV_MGR_STATES, &R::states},
    };
    return table;
}

// Gives back the one reference held per entry, under the same label with which addGroup took it.
QmachineReturnData::~QmachineReturnData() {
    for (MachineGroupRecord* g : groups) g->rel_ref("QmachineReturnData");
}

// Null is ignored. The answer takes its own reference, so the caller keeps the one it had. The
// members are copied into the flat lists at this moment, so machines added to the group later do
// not appear there; fill the group before adding it.
void QmachineReturnData::addGroup(MachineGroupRecord* g) {
    if (!g) return;
    g->get_ref("QmachineReturnData");
    groups.push_back(g);
    for (size_t i = 0; i < g->machines.size(); ++i) {
        machines.push_back(g->machines[i]);
        // A missing state becomes an empty string, which keeps machineStates index for index with
        // machines. A group of three machines with one state "Idle" adds "Idle", "" and "".
        machineStates.push_back(i < g->states.size() ? g->states[i] : string());
    }
}

const brev::FieldTable<QmachineReturnData>& QmachineReturnData::fields() {
    using R = QmachineReturnData;
    using F = brev::Field<R>;
    // The flat lists travel as fields of their own beside the groups, so setting the groups does
    // not rebuild them.
    static const brev::FieldTable<R> table{
        F::custom(BV_QMRD_GROUPS,
                  {.set = [](R& d, BV_Specification, Element* e) {
                       std::vector<MachineGroupRecord*> got;
                       // Decoding goes into a local list first, so an element that cannot be taken
                       // returns 0 with the present groups untouched.
                       if (!takeObjects(e, static_cast<BV_Type>(BV_TYPE_MACHINEGROUPRECORD), got)) return 0;
                       // The old entries are released before the list is overwritten; otherwise
                       // setting the field a second time would leak their references.
                       for (MachineGroupRecord* g : d.groups) g->rel_ref("QmachineReturnData");
                       d.groups = got;  // the array's references, handed over
                       return 1;
                   },
                   .write = [](R& d, BV_Specification id, BvStream& s) {
                       return routeObjects(s, id, static_cast<BV_Type>(BV_TYPE_MACHINEGROUPRECORD), d.groups);
                   }}),
        {BV_QMRD_MACHINES, &R::machines},
        {BV_QMRD_STATES, &R::machineStates},
    };
    return table;
}

const brev::FieldTable<ClusterRecord>& ClusterRecord::fields() {
    using R = ClusterRecord;
    static const brev::FieldTable<R> table{
        {BV_CR_NAME, &R::name},
        {BV_CR_CM, &R::centralManager},
        {BV_CR_MACHINES, &R::machines},
    };
    return table;
}

// Drops the one reference per entry that add took or that decoding handed over.
QclusterReturnData::~QclusterReturnData() {
    for (ClusterRecord* c : clusters) c->rel_ref("QclusterReturnData");
}

// Null is ignored. Duplicates are not looked for: a record added twice is listed twice and holds
// two references, which the destructor releases one by one.
void QclusterReturnData::add(ClusterRecord* c) {
    if (!c) return;
    c->get_ref("QclusterReturnData");
    clusters.push_back(c);
}

const brev::FieldTable<QclusterReturnData>& QclusterReturnData::fields() {
    using R = QclusterReturnData;
    using F = brev::Field<R>;
    static const brev::FieldTable<R> table{
        F::custom(BV_QCLRD_CLUSTERS,
                  {.set = [](R& d, BV_Specification, Element* e) {
                       std::vector<ClusterRecord*> got;
                       if (!takeObjects(e, static_cast<BV_Type>(BV_TYPE_CLUSTERRECORD), got)) return 0;
                       for (ClusterRecord* c : d.clusters) c->rel_ref("QclusterReturnData");
                       // No get_ref here: the references that came with the decoded pointers now
                       // belong to the answer, and another one would never be released.
                       d.clusters = got;
                       return 1;
                   },
                   .write = [](R& d, BV_Specification id, BvStream& s) {
                       return routeObjects(s, id, static_cast<BV_Type>(BV_TYPE_CLUSTERRECORD), d.clusters);
                   }}),
    };
    return table;
}

QJobReturnData::~QJobReturnData() {
    for (Job* j : jobs) j->rel_ref("QJobReturnData");
}

// The extra reference keeps the job alive for as long as the answer exists, even when the caller
// releases its own. Null is ignored.
void QJobReturnData::add(Job* j) {
    if (!j) return;
    j->get_ref("QJobReturnData");
    jobs.push_back(j);
}

const brev::FieldTable<QJobReturnData>& QJobReturnData::fields() {
    using R = QJobReturnData;
    using F = brev::Field<R>;
    static const brev::FieldTable<R> table{
        F::custom(BV_QJRD_JOBS,
                  {.set = [](R& d, BV_Specification, Element* e) {
                       std::vector<Job*> got;
                       // As with the other object lists, failure leaves the present jobs in place,
                       // and success releases them before the new ones take over.
                       if (!takeObjects(e, static_cast<BV_Type>(BV_TYPE_JOB), got)) return 0;
                       for (Job* j : d.jobs) j->rel_ref("QJobReturnData");
                       d.jobs = got;
                       return 1;
                   },
                   .write = [](R& d, BV_Specification id, BvStream& s) {
                       return routeObjects(s, id, static_cast<BV_Type>(BV_TYPE_JOB), d.jobs);
                   }}),
    };
    return table;
}

const brev::FieldTable<QMclusterReturnData>& QMclusterReturnData::fields() {
    using R = QMclusterReturnData;
    using F = brev::Field<R>;
    // The cluster records as one string list, seven entries each (name, flags, the three
    // host lists joined by blanks, the two TLS ports).
    static const brev::FieldTable<R> table{
        F::custom(BV_QMCRD_CLUSTERS,
                  {.get = [](R& d, BV_Specification) -> Element* {
                       std::vector<string> v;
                       auto joined = [](const std::vector<string>& l) {
                           string out;
                           // The blank goes before a host once there is text already, so "a" and
                           // "b" give "a b" with none at the ends. Since the reader splits at
                           // blanks, a host name must not contain one.
                           for (const string& h : l) out += (out.empty() ? "" : " ") + h;
                           return out;
                       };
                       // The order of the seven entries must match the indexes used when reading.
                       // Empty lists still add an entry, which keeps the step of seven: name c2,
                       // flags 1, managers a and b, no inbound host, outbound x, ports 0 and 5
                       // give "c2", "1", "a b", "", "x", "0", "5".
                       for (const MClusterRecord& c : d.clusters) {
                           v.push_back(c.name);
                           v.push_back(string::format("%d", c.flags));
                           v.push_back(joined(c.centralManagers));
                           v.push_back(joined(c.inboundHosts));
                           v.push_back(joined(c.outboundHosts));
                           v.push_back(string::format("%d", c.scheddSslPort));
                           v.push_back(string::format("%d", c.cmSslPort));
                       }
                       return strings(v);
                   },
                   .set = [](R& d, BV_Specification, Element* e) {
                       std::vector<string> v;
                       // Fourteen strings make two records; thirteen are refused before the
                       // present clusters are touched. An empty list passes, as 0 % 7 is 0, and
                       // leaves no clusters.
                       if (!takeStrings(e, v) || v.size() % 7 != 0) return 0;
                       // Undoes the joining. Names are added only when not empty, so repeated
                       // blanks yield no empty hosts and an empty string gives an empty list.
                       auto split = [](const string& s) {
                           std::vector<string> out;
                           string cur;
                           for (char ch : s.str()) {
                               if (ch == ' ') {
                                   if (!cur.empty()) out.push_back(cur);
                                   cur = string();
                               } else {
                                   cur += ch;
                               }
                           }
                           // The last name has no blank after it and would be lost without this
                           // step.
                           if (!cur.empty()) out.push_back(cur);
                           return out;
                       };
                       d.clusters.clear();
                       for (size_t i = 0; i < v.size(); i += 7) {
                           MClusterRecord c;
                           c.name = v[i];
                           c.flags = atoi(v[i + 1].c_str());
                           c.centralManagers = split(v[i + 2]);
                           c.inboundHosts = split(v[i + 3]);
                           c.outboundHosts = split(v[i + 4]);
                           c.scheddSslPort = atoi(v[i + 5].c_str());
                           c.cmSslPort = atoi(v[i + 6].c_str());
                           d.clusters.push_back(c);
                       }
                       return 1;
                   }}),
        {BV_QMCRD_VERSION, &R::version},
    };
    return table;
}

// Copies the update's content and keeps no pointer to it. With a null update only the kind is set
// and the rest stays at its defaults. The inherited fields, such as desthostname and socketport,
// are not filled from the update, so the caller has to set them for the answer to find its way.
// The member message is separate from the inherited messages.
CkptReturnData::CkptReturnData(CkptUpdateData* u, int kind) : returnCmdType(kind) {
    if (!u) return;
    stepId = u->stepId;
    event = u->event;
    startTime = u->startTime;
    endTime = u->endTime;
    returnCode = u->returnCode;
    primaryError = u->primaryError;
    secondaryError[0] = u->secondaryError[0];
    secondaryError[1] = u->secondaryError[1];
    wallClockUsed = u->wallClockUsed;
    message = u->message;
    response = u->response;
}

const brev::FieldTable<CkptReturnData>& CkptReturnData::fields() {
    using R = CkptReturnData;
    using F = brev::Field<R>;
    // secondaryError takes two numbers, one per array element, which is why wallClockUsed follows
    // at offset 8 and not 7. returnCmdType has no entry, so a decoded answer has 0 there whatever
    // the sender had.
    static const brev::FieldTable<R> table{
        {BV_CKRD_FIRST + 0, &R::stepId},
        {BV_CKRD_FIRST + 1, &R::event},
        {BV_CKRD_FIRST + 2, &R::startTime},
        {BV_CKRD_FIRST + 3, &R::endTime},
        {BV_CKRD_FIRST + 4, &R::returnCode},
        {BV_CKRD_FIRST + 5, &R::primaryError},
        F::custom(BV_CKRD_FIRST + 6,
                  {.get = [](R& d, BV_Specification id) {
                       // The index comes from the number asked for: 87007 gives element 0 and
                       // 87008 gives element 1. The count of 2 at the end of this entry must not
                       // exceed the array's size.
                       return Element::allocate_int(d.secondaryError[id - (BV_CKRD_FIRST + 6)]);
                   },
                   .set = [](R& d, BV_Specification id, Element* e) {
                       takeInt(e, d.secondaryError[id - (BV_CKRD_FIRST + 6)]);
                       return 1;
                   }},
                  2),
        {BV_CKRD_FIRST + 8, &R::wallClockUsed},
        {BV_CKRD_FIRST + 9, &R::message},
        {BV_CKRD_FIRST + 10, &R::response},
    };
    return table;
}

// Decoded answers and records are made by their tags.
void brev::registerRemoteCmdTypes() {
    // The static is initialised once, even with several threads, so repeated calls do nothing
    // more. A new answer or record type needs its line here. The written return type gives the
    // lambdas one common signature, since each would otherwise return a pointer to its own class.
    static const bool done = [] {
        ContextFactory::add_context_allocator(BV_TYPE_REMOTECMDPARMS, []() -> Context* { return new RemoteCmdParms(); });
        ContextFactory::add_context_allocator(BV_TYPE_RETURNDATA, []() -> Context* { return new ReturnData(); });
        ContextFactory::add_context_allocator(BV_TYPE_MODIFYRETURNDATA,
                                              []() -> Context* { return new ModifyReturnData(); });
        ContextFactory::add_context_allocator(BV_TYPE_QCLASSRETURNDATA,
                                              []() -> Context* { return new QclassReturnData(); });
        ContextFactory::add_context_allocator(BV_TYPE_QMACHINERETURNDATA,
                                              []() -> Context* { return new QmachineReturnData(); });
        ContextFactory::add_context_allocator(BV_TYPE_QCLUSTERRETURNDATA,
                                              []() -> Context* { return new QclusterReturnData(); });
        ContextFactory::add_context_allocator(BV_TYPE_QJOBRETURNDATA, []() -> Context* { return new QJobReturnData(); });
        ContextFactory::add_context_allocator(BV_TYPE_QMCLUSTERRETURNDATA,
                                              []() -> Context* { return new QMclusterReturnData(); });
        ContextFactory::add_context_allocator(BV_TYPE_MACHINEGROUPRECORD,
                                              []() -> Context* { return new MachineGroupRecord(); });
        ContextFactory::add_context_allocator(BV_TYPE_CLUSTERRECORD, []() -> Context* { return new ClusterRecord(); });
        ContextFactory::add_context_allocator(BV_TYPE_CKPTRETURNDATA, []() -> Context* { return new CkptReturnData(); });
        return true;
    }();
    (void)done;
}
