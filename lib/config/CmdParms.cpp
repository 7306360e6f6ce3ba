#include "config/CmdParms.h"

#include "model/ModelWire.h"
#include "model/FieldIds.h"

using namespace brev::wire;

namespace {
std::vector<string> toStd(const Vector<string>& v) {
    std::vector<string> out;
    for (int i = 0; i < v.count(); ++i) out.push_back(v[i]);
    return out;
}
void fromStd(const std::vector<string>& in, Vector<string>& v) {
    v.clear();
    for (const string& s : in) v.insert(s);
}
}  // namespace

// ------------------------------------------------------------------ CmdParms

CmdParms::CmdParms(CmdType type) : cmdType(type) {}

CmdParms::~CmdParms() {
    if (object_) object_->rel_ref("CmdParms::~CmdParms");
    object_ = nullptr;
    words.clear();
}

void CmdParms::object(Context* c) {
    if (c) c->get_ref("CmdParms::object");
    if (object_) object_->rel_ref("CmdParms::object");
    object_ = c;
}

std::vector<BV_Specification> CmdParms::cmdIds() const {
    return {BV_CMD_TYPE, BV_CMD_FLAGS, BV_CMD_WORDS, BV_CMD_TEXT, BV_CMD_USER, BV_CMD_UID, BV_CMD_OBJECT};
}

int CmdParms::encode(BvStream& s) {
    std::vector<BV_Specification> ids = cmdIds();
    return encodeSpecifications(s, ids);
}

Element* CmdParms::fetch(BV_Specification id) {
    switch (id) {
        case BV_CMD_TYPE: return Element::allocate_int(cmdType);
        case BV_CMD_FLAGS: return Element::allocate_int(static_cast<int>(flags));
        case BV_CMD_WORDS: {
            std::vector<int> v;
            for (int i = 0; i < words.count(); ++i) v.push_back(static_cast<int>(words[i]));
            return ints(v);
        }
        case BV_CMD_TEXT: return Element::allocate_string(text);
        case BV_CMD_USER: return Element::allocate_string(user);
        case BV_CMD_UID: return Element::allocate_int(uid);
        case BV_CMD_OBJECT: return object_;  // held: routing leaves it alone
        default: return Context::fetch(id);
    }
}

int CmdParms::insert(BV_Specification id, Element* e) {
    switch (id) {
        case BV_CMD_TYPE: takeInt(e, cmdType); break;
        case BV_CMD_FLAGS: {
            int f = 0;
            if (takeInt(e, f)) flags = static_cast<unsigned>(f);
            break;
        }
        case BV_CMD_WORDS: {
            std::vector<int> v;
            if (takeInts(e, v)) {
                words.clear();
                for (int w : v) words.insert(static_cast<unsigned>(w));
            }
            break;
        }
        case BV_CMD_TEXT: takeString(e, text); break;
        case BV_CMD_USER: takeString(e, user); break;
        case BV_CMD_UID: takeInt(e, uid); break;
        case BV_CMD_OBJECT: {
            Context* c = e ? e->asContext() : nullptr;
            if (c) object(c);
            else if (e) disposeElement(e);
            break;
        }
        default: disposeElement(e); break;
    }
    return 1;
}

// ------------------------------------------------------------------ QueryParms

QueryParms::QueryParms(CmdType type) : CmdParms(type) {}

int QueryParms::encode(BvStream& s) {
    std::vector<BV_Specification> ids = cmdIds();
    ids.push_back(BV_QUERY_WORD);
    for (int i = 0; i < 10; ++i) ids.push_back(BV_QUERY_LIST_FIRST + i);
    ids.push_back(BV_QUERY_WORDS);
    ids.push_back(BV_QUERY_WORD2);
    ids.push_back(BV_QUERY_INTS);
    return encodeSpecifications(s, ids);
}

Element* QueryParms::fetch(BV_Specification id) {
    if (id >= BV_QUERY_LIST_FIRST && id < BV_QUERY_LIST_FIRST + 10) return strings(toStd(lists[id - BV_QUERY_LIST_FIRST]));
    switch (id) {
        case BV_QUERY_WORD: return Element::allocate_int(word);
        case BV_QUERY_WORDS: return brev::wire::ints({words4[0], words4[1], words4[2], words4[3]});
        case BV_QUERY_WORD2: return Element::allocate_int(word2);
        case BV_QUERY_INTS: {
            std::vector<int> v;
            for (int i = 0; i < ints.count(); ++i) v.push_back(ints[i]);
            return brev::wire::ints(v);
        }
        default: return CmdParms::fetch(id);
    }
}

int QueryParms::insert(BV_Specification id, Element* e) {
    if (id >= BV_QUERY_LIST_FIRST && id < BV_QUERY_LIST_FIRST + 10) {
        std::vector<string> v;
        if (takeStrings(e, v)) fromStd(v, lists[id - BV_QUERY_LIST_FIRST]);
        return 1;
    }
    switch (id) {
        case BV_QUERY_WORD: takeInt(e, word); break;
        case BV_QUERY_WORDS: {
            std::vector<int> v;
            if (takeInts(e, v))
                for (size_t i = 0; i < v.size() && i < 4; ++i) words4[i] = v[i];
            break;
        }
        case BV_QUERY_WORD2: takeInt(e, word2); break;
        case BV_QUERY_INTS: {
            std::vector<int> v;
            if (takeInts(e, v)) {
                ints.clear();
                for (int x : v) ints.insert(x);
            }
            break;
        }
        default: return CmdParms::insert(id, e);
    }
    return 1;
}

// ------------------------------------------------------------------ CtlParms

int CtlParms::encode(BvStream& s) {
    std::vector<BV_Specification> ids = cmdIds();
    ids.push_back(BV_CTL_CLASSES);
    return encodeSpecifications(s, ids);
}

Element* CtlParms::fetch(BV_Specification id) {
    if (id == BV_CTL_CLASSES) return strings(toStd(classNames));
    return CmdParms::fetch(id);
}

int CtlParms::insert(BV_Specification id, Element* e) {
    if (id == BV_CTL_CLASSES) {
        std::vector<string> v;
        if (takeStrings(e, v)) fromStd(v, classNames);
        return 1;
    }
    return CmdParms::insert(id, e);
}

// ------------------------------------------------------------------ CkptParms

CkptParms::~CkptParms() = default;  // the limit, the two texts, then the CmdParms part

int CkptParms::encode(BvStream& s) {
    std::vector<BV_Specification> ids = cmdIds();
    ids.push_back(BV_CKPT_TEXT1);
    ids.push_back(BV_CKPT_TEXT2);
    ids.push_back(BV_CKPT_LIMIT);
    return encodeSpecifications(s, ids);
}

Element* CkptParms::fetch(BV_Specification id) {
    switch (id) {
        case BV_CKPT_TEXT1: return Element::allocate_string(text1);
        case BV_CKPT_TEXT2: return Element::allocate_string(text2);
        case BV_CKPT_LIMIT: return &limit;  // a member: routing leaves contexts alone
        default: return CmdParms::fetch(id);
    }
}

int CkptParms::insert(BV_Specification id, Element* e) {
    switch (id) {
        case BV_CKPT_TEXT1: takeString(e, text1); break;
        case BV_CKPT_TEXT2: takeString(e, text2); break;
        case BV_CKPT_LIMIT: {
            if (auto* l = dynamic_cast<BvLimit*>(e)) limit = *l;
            if (e) disposeElement(e);
            break;
        }
        default: return CmdParms::insert(id, e);
    }
    return 1;
}

// ------------------------------------------------------------------ CkptUpdateData

int CkptUpdateData::encode(BvStream& s) {
    std::vector<BV_Specification> ids;
    for (int i = 0; i < 13; ++i) ids.push_back(BV_CKPTUPD_FIRST + i);
    return encodeSpecifications(s, ids);
}

Element* CkptUpdateData::fetch(BV_Specification id) {
    switch (id - BV_CKPTUPD_FIRST) {
        case 0: return Element::allocate_string(stepId);
        case 1: return Element::allocate_int(event);
        case 2: return Element::allocate_int(startTime);
        case 3: return Element::allocate_int(endTime);
        case 4: return Element::allocate_int(returnCode);
        case 5: return Element::allocate_int(primaryError);
        case 6: return Element::allocate_int(secondaryError[0]);
        case 7: return Element::allocate_int(secondaryError[1]);
        case 8: return Element::allocate_int(wallClockUsed);
        case 9: return Element::allocate_string(message);
        case 10: return Element::allocate_int(response);
        case 11: return Element::allocate_int(extra[0]);
        case 12: return Element::allocate_int(extra[1]);
        default: return Context::fetch(id);
    }
}

int CkptUpdateData::insert(BV_Specification id, Element* e) {
    switch (id - BV_CKPTUPD_FIRST) {
        case 0: takeString(e, stepId); break;
        case 1: takeInt(e, event); break;
        case 2: takeInt(e, startTime); break;
        case 3: takeInt(e, endTime); break;
        case 4: takeInt(e, returnCode); break;
        case 5: takeInt(e, primaryError); break;
        case 6: takeInt(e, secondaryError[0]); break;
        case 7: takeInt(e, secondaryError[1]); break;
        case 8: takeInt(e, wallClockUsed); break;
        case 9: takeString(e, message); break;
        case 10: takeInt(e, response); break;
        case 11: takeInt(e, extra[0]); break;
        case 12: takeInt(e, extra[1]); break;
        default: disposeElement(e); break;
    }
    return 1;
}

// Decoded parameter records are made by their tags.
namespace {
struct CmdParmsAllocators {
    CmdParmsAllocators() {
        brev::registerModelTypes();  // the limits and objects the records carry
        ContextFactory::add_context_allocator(BV_TYPE_CMDPARMS, []() -> Context* { return new CmdParms(); });
        ContextFactory::add_context_allocator(BV_TYPE_QUERYPARMS, []() -> Context* { return new QueryParms(); });
        ContextFactory::add_context_allocator(BV_TYPE_CTLPARMS, []() -> Context* { return new CtlParms(); });
        ContextFactory::add_context_allocator(BV_TYPE_CKPTPARMS, []() -> Context* { return new CkptParms(); });
        ContextFactory::add_context_allocator(BV_TYPE_CKPTUPDATEDATA,
                                              []() -> Context* { return new CkptUpdateData(); });
    }
} cmdParmsAllocators;
}  // namespace
