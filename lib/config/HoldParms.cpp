#include "config/HoldParms.h"

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/EnCrypt.h"
#include "core/Log.h"
#include "wire/ModelWire.h"

using namespace brev::wire;

string BvHoldParms::firstStep() const {
    const Vector<string>& steps = lists[2];
    return steps.count() > 0 ? steps[0] : string();
}

std::string BvHoldParms::verificationText() const {
    // Every field with its length, so that no two parameter sets give the same text.
    std::string t;
    auto add = [&t](const std::string& v) { t += std::to_string(v.size()) + ":" + v + ";"; };
    add(std::to_string(cmdType));
    add(std::to_string(command));
    add(std::to_string(holdType));
    add(std::to_string(requestTime));
    add(user.str());
    add(std::to_string(uid));
    for (const Vector<string>& l : lists) {
        add(std::to_string(l.count()));
        for (int i = 0; i < l.count(); i++) add(l[i].str());
    }
    return t;
}

int BvHoldParms::encode(BvStream& s) {
    std::vector<BV_Specification> ids = {BV_HOLD_TYPE, BV_HOLD_COMMAND, BV_HOLD_TIME};
    for (int i = 0; i < 4; i++) ids.push_back(BV_HOLD_LIST_FIRST + i);
    return CmdParms::encode(s) && encodeSpecifications(s, ids);
}

Element* BvHoldParms::fetch(BV_Specification id) {
    if (id >= BV_HOLD_LIST_FIRST && id < BV_HOLD_LIST_FIRST + 4) {
        std::vector<string> v;
        const Vector<string>& l = lists[id - BV_HOLD_LIST_FIRST];
        for (int i = 0; i < l.count(); i++) v.push_back(l[i]);
        return strings(v);
    }
    switch (id) {
    case BV_HOLD_TYPE: return Element::allocate_int(holdType);
    case BV_HOLD_COMMAND: return Element::allocate_int(command);
    case BV_HOLD_TIME: return Element::allocate_int(requestTime);
    default: return CmdParms::fetch(id);
    }
}

int BvHoldParms::insert(BV_Specification id, Element* e) {
    if (id >= BV_HOLD_LIST_FIRST && id < BV_HOLD_LIST_FIRST + 4) {
        std::vector<string> v;
        if (takeStrings(e, v)) {
            Vector<string>& l = lists[id - BV_HOLD_LIST_FIRST];
            l.clear();
            for (const string& x : v) l.insert(x);
        }
        return 1;
    }
    switch (id) {
    case BV_HOLD_TYPE: takeInt(e, holdType); break;
    case BV_HOLD_COMMAND: takeInt(e, command); break;
    case BV_HOLD_TIME: takeInt(e, requestTime); break;
    default: return CmdParms::insert(id, e);
    }
    return 1;
}

Context* BvHoldParms::allocate() { return new BvHoldParms; }

namespace {
struct HoldParmsAllocator {
    HoldParmsAllocator() { ContextFactory::add_context_allocator(BV_TYPE_HOLDPARMS, &BvHoldParms::allocate); }
} holdParmsAllocator;
}  // namespace

std::string verificationKey() {
    BvCluster* c = BvConfig::this_cluster;
    string path = c ? c->value("VERIFICATION_KEY_FILE") : string();
    path.trim();
    if (path.empty()) return {};
    std::string key, error;
    if (!brev::readKeyFile(path.str(), key, error)) {
        dprintfx(D_ALWAYS, "%s: VERIFICATION_KEY_FILE cannot be used: %s.\n", dprintf_command(), error.c_str());
        return {};
    }
    return key;
}

void sealText(const std::string& text, SimpleVector<unsigned>& words) {
    words.clear();
    for (unsigned w : brev::enCryptData(text, verificationKey())) words.insert(w);
}

int verifySeal(const std::string& text, const SimpleVector<unsigned>& words) {
    std::string key = verificationKey();
    if (key.empty()) return 0;
    std::vector<unsigned> got;
    for (int i = 0; i < words.count(); i++) got.push_back(words[i]);
    return brev::verifyData(text, key, got) ? 1 : -1;
}

void enCryptData(BvHoldParms* p, SimpleVector<unsigned>& words) { sealText(p->verificationText(), words); }

int verifyHoldParms(const BvHoldParms* p) { return verifySeal(p->verificationText(), p->words); }
