/*
 * Connects the command and checkpoint records to the wire: field tables map field ids to members,
 * and ContextFactory allocators create an empty record for a decoded type tag. Plain members are
 * listed directly, while lists, arrays, nested records and optional values have get and set
 * functions that convert to and from Element. Nested objects and routing records are reference
 * counted, taken by the setters and released by the destructors. A type must be registered before
 * a record carrying it is decoded, which the static object at the end takes care of.
 */
#include "config/CmdParms.h"

#include "config/RemoteCmd.h"

#include "wire/ModelWire.h"
#include "wire/FieldIds.h"

using namespace brev::wire;

// Copies in index order, so a list keeps its order through encoding and decoding.
std::vector<string> brev::toStd(const Vector<string>& v) {
    std::vector<string> out;
    for (int i = 0; i < v.count(); ++i) out.push_back(v[i]);
    return out;
}

void brev::fromStd(const std::vector<string>& in, Vector<string>& v) {
    // Replaces the old contents; without this a second decode into the same record would append to
    // them.
    v.clear();
    for (const string& s : in) v.insert(s);
}

using brev::fromStd;
using brev::toStd;

// ------------------------------------------------------------------ CmdParms

CmdParms::CmdParms(CmdType type) : cmdType(type) {}

CmdParms::~CmdParms() {
    // Releases the references taken by object() and remoteParms(); both pointers may be null.
    if (object_) object_->rel_ref("CmdParms::~CmdParms");
    object_ = nullptr;
    if (remote_) remote_->rel_ref("CmdParms::~CmdParms");
    remote_ = nullptr;
    words.clear();
}

void CmdParms::object(Context* c) {
    // The new reference comes first so that setting the object already held is harmless: a count
    // of 1 goes to 2 and back to 1. In the other order it would drop to 0 before being taken
    // again. Null just releases the old object.
    if (c) c->get_ref("CmdParms::object");
    if (object_) object_->rel_ref("CmdParms::object");
    object_ = c;
}

void CmdParms::remoteParms(RemoteCmdParms* r) {
    // Same order as in object(), for the same reason.
    if (r) r->get_ref("CmdParms::remoteParms");
    if (remote_) remote_->rel_ref("CmdParms::remoteParms");
    remote_ = r;
}

const brev::FieldTable<CmdParms>& CmdParms::fields() {
    using F = brev::Field<CmdParms>;
    // Built once, on the first call, and shared by all records, so the get and set functions work
    // on the record passed in and capture nothing.
    static const brev::FieldTable<CmdParms> table{
        {BV_CMD_TYPE, &CmdParms::cmdType},
        F::custom(BV_CMD_FLAGS,
                  {.get = [](CmdParms& p, BV_Specification) { return Element::allocate_int(static_cast<int>(p.flags)); },
                   .set = [](CmdParms& p, BV_Specification, Element* e) {
                       int f = 0;
                       // The wire integer is signed, so a flag word with its top bit set travels
                       // as a negative number and is cast back to the same bits. The flags keep
                       // their value when the element yields no integer.
                       if (takeInt(e, f)) p.flags = static_cast<unsigned>(f);
                       return 1;
                   }}),
        F::custom(BV_CMD_WORDS,
                  {.get = [](CmdParms& p, BV_Specification) {
                       std::vector<int> v;
                       // Words are unsigned here and signed on the wire; the cast back in the
                       // setter restores the same bits.
                       for (int i = 0; i < p.words.count(); ++i) v.push_back(static_cast<int>(p.words[i]));
                       return ints(v);
                   },
                   .set = [](CmdParms& p, BV_Specification, Element* e) {
                       std::vector<int> v;
                       if (takeInts(e, v)) {
                           // The old words are dropped only once a new list has been read, so an
                           // unsuitable element leaves the seal as it was.
                           p.words.clear();
                           for (int w : v) p.words.insert(static_cast<unsigned>(w));
                       }
                       return 1;
                   }}),
        {BV_CMD_TEXT, &CmdParms::text},
        {BV_CMD_USER, &CmdParms::user},
        {BV_CMD_UID, &CmdParms::uid},
        // The owned object is held: routing leaves it alone.
        F::custom(BV_CMD_OBJECT,
                  {.get = [](CmdParms& p, BV_Specification) -> Element* { return p.object_; },
                   .set = [](CmdParms& p, BV_Specification, Element* e) {
                       Context* c = e ? e->asContext() : nullptr;
                       // A context is kept through object(), which takes a reference, so it must
                       // not be disposed of here. An element that is no context is not kept and is
                       // disposed of.
                       if (c) p.object(c);
                       else if (e) disposeElement(e);
                       return 1;
                   }}),
        // The fields of a command for another cluster, only when set.
        F::custom(BV_CMD_KIND,
                  {.get = [](CmdParms& p, BV_Specification) -> Element* {
                       // Zero stands for "not set" and yields no element, so a kind of 0 cannot be
                       // told apart from an absent one.
                       return p.commandKind ? Element::allocate_int(p.commandKind) : nullptr;
                   },
                   .set = [](CmdParms& p, BV_Specification, Element* e) {
                       takeInt(e, p.commandKind);
                       return 1;
                   }}),
        F::custom(BV_CMD_REMOTE,
                  {.get = [](CmdParms& p, BV_Specification) -> Element* { return p.remote_; },
                   .set = [](CmdParms& p, BV_Specification, Element* e) {
                       auto* r = dynamic_cast<RemoteCmdParms*>(e);
                       // A null or an element of another type answers 0 and leaves the present
                       // record in place, where the other setters of this table answer 1
                       // regardless.
                       if (!r) {
                           if (e) disposeElement(e);
                           return 0;
                       }
                       p.remoteParms(r);
                       return 1;
                   }}),
        F::custom(BV_CMD_CODE,
                  {.get = [](CmdParms& p, BV_Specification) -> Element* {
                       // As with the kind, a code of 0 yields no element.
                       return p.commandCode ? Element::allocate_int(p.commandCode) : nullptr;
                   },
                   .set = [](CmdParms& p, BV_Specification, Element* e) {
                       takeInt(e, p.commandCode);
                       return 1;
                   }}),
    };
    return table;
}

// ------------------------------------------------------------------ QueryParms

QueryParms::QueryParms(CmdType type) : CmdParms(type) {}

const brev::FieldTable<QueryParms>& QueryParms::fields() {
    using F = brev::Field<QueryParms>;
    static const brev::FieldTable<QueryParms> table{
        {BV_QUERY_WORD, &QueryParms::word},
        F::custom(BV_QUERY_LIST_FIRST,
                  {.get = [](QueryParms& q, BV_Specification id) {
                       // One pair of functions serves ten consecutive ids, and the distance from
                       // the first id is the index: BV_QUERY_LIST_FIRST + 3 is lists[3]. The 10
                       // given after the functions has to agree with the size of the array, since
                       // the index is not checked here.
                       return strings(toStd(q.lists[id - BV_QUERY_LIST_FIRST]));
                   },
                   .set = [](QueryParms& q, BV_Specification id, Element* e) {
                       std::vector<string> v;
                       // A list is replaced as a whole, and only when the element really held
                       // strings.
                       if (takeStrings(e, v)) fromStd(v, q.lists[id - BV_QUERY_LIST_FIRST]);
                       return 1;
                   }},
                  10),
        F::custom(BV_QUERY_WORDS,
                  {.get = [](QueryParms& q, BV_Specification) {
                       // Four numbers are always sent, including zeros.
                       return brev::wire::ints({q.words4[0], q.words4[1], q.words4[2], q.words4[3]});
                   },
                   .set = [](QueryParms& q, BV_Specification, Element* e) {
                       std::vector<int> v;
                       // A list of another length is accepted: {7, 8} sets the first two words and
                       // leaves the other two, and numbers after the fourth are ignored.
                       if (takeInts(e, v))
                           for (size_t i = 0; i < v.size() && i < 4; ++i) q.words4[i] = v[i];
                       return 1;
                   }}),
        {BV_QUERY_WORD2, &QueryParms::word2},
        F::custom(BV_QUERY_INTS,
                  {.get = [](QueryParms& q, BV_Specification) {
                       std::vector<int> v;
                       for (int i = 0; i < q.ints.count(); ++i) v.push_back(q.ints[i]);
                       return brev::wire::ints(v);
                   },
                   .set = [](QueryParms& q, BV_Specification, Element* e) {
                       std::vector<int> v;
                       if (takeInts(e, v)) {
                           // Cleared only after a successful read, so the decoded numbers replace
                           // the old ones and do not add to them.
                           q.ints.clear();
                           for (int x : v) q.ints.insert(x);
                       }
                       return 1;
                   }}),
    };
    return table;
}

// ------------------------------------------------------------------ CtlParms

const brev::FieldTable<CtlParms>& CtlParms::fields() {
    using F = brev::Field<CtlParms>;
    static const brev::FieldTable<CtlParms> table{
        F::custom(BV_CTL_CLASSES,
                  {.get = [](CtlParms& c, BV_Specification) { return strings(toStd(c.classNames)); },
                   .set = [](CtlParms& c, BV_Specification, Element* e) {
                       std::vector<string> v;
                       // An element that holds no strings leaves the class names unchanged.
                       if (takeStrings(e, v)) fromStd(v, c.classNames);
                       return 1;
                   }}),
    };
    return table;
}

// ------------------------------------------------------------------ CkptParms

CkptParms::~CkptParms() = default;  // the limit, the two texts, then the CmdParms part

const brev::FieldTable<CkptParms>& CkptParms::fields() {
    using F = brev::Field<CkptParms>;
    static const brev::FieldTable<CkptParms> table{
        {BV_CKPT_TEXT1, &CkptParms::text1},
        {BV_CKPT_TEXT2, &CkptParms::text2},
        {BV_CKPT_REPLY_PORT, &CkptParms::replyPort},
        {BV_CKPT_ADMIN, &CkptParms::adminFlag},
        {BV_CKPT_TYPE, &CkptParms::ckptType},
        {BV_CKPT_USER_ORDER, &CkptParms::userOrder},
        // A member: routing leaves contexts alone. A decoded limit is copied into it.
        F::custom(BV_CKPT_LIMIT,
                  {.get = [](CkptParms& c, BV_Specification) -> Element* { return &c.limit; },
                   .set = [](CkptParms& c, BV_Specification, Element* e) {
                       // Copied by value because the limit is part of the record; the decoded
                       // element is disposed of afterwards whether or not it was a limit.
                       if (auto* l = dynamic_cast<BvLimit*>(e)) c.limit = *l;
                       if (e) disposeElement(e);
                       return 1;
                   }}),
    };
    return table;
}

// ------------------------------------------------------------------ CkptUpdateData

CkptUpdateData::~CkptUpdateData() {
    // Gives back the reference taken by remoteParms().
    if (remote_) remote_->rel_ref("CkptUpdateData::~CkptUpdateData");
    remote_ = nullptr;
}

void CkptUpdateData::remoteParms(RemoteCmdParms* r) {
    // Taken before the old one is released, so passing the record already held does not free it.
    if (r) r->get_ref("CkptUpdateData::remoteParms");
    if (remote_) remote_->rel_ref("CkptUpdateData::remoteParms");
    remote_ = r;
}

// The fields in member order, 84001 to 84013.
void CkptUpdateData::copyContent(const CkptUpdateData& o) {
    // The routing record remote_ is left out: the target keeps its own, and no reference count
    // changes. A new content field has to be added here as well as in fields().
    stepId = o.stepId;
    event = o.event;
    startTime = o.startTime;
    endTime = o.endTime;
    returnCode = o.returnCode;
    primaryError = o.primaryError;
    secondaryError[0] = o.secondaryError[0];
    secondaryError[1] = o.secondaryError[1];
    wallClockUsed = o.wallClockUsed;
    message = o.message;
    response = o.response;
    extra[0] = o.extra[0];
    extra[1] = o.extra[1];
}

const brev::FieldTable<CkptUpdateData>& CkptUpdateData::fields() {
    using F = brev::Field<CkptUpdateData>;
    using U = CkptUpdateData;
    // The ids are offsets from BV_CKPTUPD_FIRST, and the two arrays take two each, 6 to 7 and 11
    // to 12. That is why the entries after them go on at 8 and at the separate routing id; a new
    // field must not reuse an offset inside those ranges.
    static const brev::FieldTable<CkptUpdateData> table{
        {BV_CKPTUPD_FIRST + 0, &U::stepId},
        {BV_CKPTUPD_FIRST + 1, &U::event},
        {BV_CKPTUPD_FIRST + 2, &U::startTime},
        {BV_CKPTUPD_FIRST + 3, &U::endTime},
        {BV_CKPTUPD_FIRST + 4, &U::returnCode},
        {BV_CKPTUPD_FIRST + 5, &U::primaryError},
        F::custom(BV_CKPTUPD_FIRST + 6,
                  {.get = [](U& u, BV_Specification id) {
                       // The id picks the array element: offset 6 is secondaryError[0] and offset
                       // 7 is secondaryError[1].
                       return Element::allocate_int(u.secondaryError[id - (BV_CKPTUPD_FIRST + 6)]);
                   },
                   .set = [](U& u, BV_Specification id, Element* e) {
                       takeInt(e, u.secondaryError[id - (BV_CKPTUPD_FIRST + 6)]);
                       return 1;
                   }},
                  2),
        {BV_CKPTUPD_FIRST + 8, &U::wallClockUsed},
        {BV_CKPTUPD_FIRST + 9, &U::message},
        {BV_CKPTUPD_FIRST + 10, &U::response},
        F::custom(BV_CKPTUPD_FIRST + 11,
                  {.get = [](U& u, BV_Specification id) {
                       // Offsets 11 and 12 give extra[0] and extra[1] in the same way.
                       return Element::allocate_int(u.extra[id - (BV_CKPTUPD_FIRST + 11)]);
                   },
                   .set = [](U& u, BV_Specification id, Element* e) {
                       takeInt(e, u.extra[id - (BV_CKPTUPD_FIRST + 11)]);
                       return 1;
                   }},
                  2),
        // The routing record, only when set (as the command parameters carry theirs).
        F::custom(BV_CKPTUPD_REMOTE,
                  {.get = [](U& u, BV_Specification) -> Element* { return u.remote_; },
                   .set = [](U& u, BV_Specification, Element* e) {
                       auto* r = dynamic_cast<RemoteCmdParms*>(e);
                       // Anything but a routing record is disposed of and answered with 0; the one
                       // already held stays.
                       if (!r) {
                           if (e) disposeElement(e);
                           return 0;
                       }
                       u.remoteParms(r);
                       return 1;
                   }}),
    };
    return table;
}

// Decoded parameter records are made by their tags.
namespace {
struct CmdParmsAllocators {
    // Runs during static initialisation. The nested types are registered along with the records,
    // because a command can carry a limit, an object or a routing record that has to be created by
    // its own tag. A new record class needs a line here, or the factory gets no allocator for its
    // tag from this place.
    CmdParmsAllocators() {
        brev::registerModelTypes();  // the limits and objects the records carry
        brev::registerRemoteCmdTypes();
        ContextFactory::add_context_allocator(BV_TYPE_CMDPARMS, []() -> Context* { return new CmdParms(); });
        ContextFactory::add_context_allocator(BV_TYPE_QUERYPARMS, []() -> Context* { return new QueryParms(); });
        ContextFactory::add_context_allocator(BV_TYPE_CTLPARMS, []() -> Context* { return new CtlParms(); });
        ContextFactory::add_context_allocator(BV_TYPE_CKPTPARMS, []() -> Context* { return new CkptParms(); });
        ContextFactory::add_context_allocator(BV_TYPE_CKPTUPDATEDATA,
                                              []() -> Context* { return new CkptUpdateData(); });
    }
} cmdParmsAllocators;
}  // namespace
