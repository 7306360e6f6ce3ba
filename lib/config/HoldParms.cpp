/*
 * Hold parameters are described here for transfer and sealed with a keyed digest. Sealing and
 * checking both start from the same text of the fields and the same configured key, so both sides
 * must agree on the two for a seal to match.
 */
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
    // "ab" is added as "2:ab;", so "ab" and "c" give "2:ab;1:c;" but "a" and "bc" give
    // "1:a;2:bc;".
    auto add = [&t](const std::string& v) { t += std::to_string(v.size()) + ":" + v + ";"; };
    // The order of these calls is part of the sealed text: changing it on one side alone makes the
    // check fail.
    add(std::to_string(cmdType));
    add(std::to_string(command));
    add(std::to_string(holdType));
    add(std::to_string(requestTime));
    add(user.str());
    add(std::to_string(uid));
    for (const Vector<string>& l : lists) {
        // The count marks where a list ends, so moving an entry to the next list changes the text.
        add(std::to_string(l.count()));
        for (int i = 0; i < l.count(); i++) add(l[i].str());
    }
    return t;
}

const brev::FieldTable<BvHoldParms>& BvHoldParms::fields() {
    using F = brev::Field<BvHoldParms>;
    static const brev::FieldTable<BvHoldParms> table{
        {BV_HOLD_TYPE, &BvHoldParms::holdType},
        {BV_HOLD_COMMAND, &BvHoldParms::command},
        {BV_HOLD_TIME, &BvHoldParms::requestTime},
        F::custom(BV_HOLD_LIST_FIRST,
                  {.get = [](BvHoldParms& h, BV_Specification id) {
                       std::vector<string> v;
                       // The id selects the list: 85012 gives index 2, the steps. The 4 at the end
                       // of this entry keeps ids within the array.
                       const Vector<string>& l = h.lists[id - BV_HOLD_LIST_FIRST];
                       for (int i = 0; i < l.count(); i++) v.push_back(l[i]);
                       return strings(v);
                   },
                   .set = [](BvHoldParms& h, BV_Specification id, Element* e) {
                       std::vector<string> v;
                       // The list is replaced as a whole, and only when the strings could be
                       // taken; otherwise it keeps its content.
                       if (takeStrings(e, v)) {
                           Vector<string>& l = h.lists[id - BV_HOLD_LIST_FIRST];
                           l.clear();
                           for (const string& x : v) l.insert(x);
                       }
                       return 1;
                   }},
                  4),
    };
    return table;
}

Context* BvHoldParms::allocate() { return new BvHoldParms; }

namespace {
struct HoldParmsAllocator {
    // The constructor of the static object below registers the type at program start, so the
    // factory can create it by its tag.
    HoldParmsAllocator() { ContextFactory::add_context_allocator(BV_TYPE_HOLDPARMS, &BvHoldParms::allocate); }
} holdParmsAllocator;
}  // namespace

// Looks up the path and asks for the file on each call, keeping no copy of the key here.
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
    // Checked before comparing, so a missing key gives 0, which a caller must tell apart from a
    // match.
    if (key.empty()) return 0;
    std::vector<unsigned> got;
    for (int i = 0; i < words.count(); i++) got.push_back(words[i]);
    return brev::verifyData(text, key, got) ? 1 : -1;
}

void enCryptData(BvHoldParms* p, SimpleVector<unsigned>& words) { sealText(p->verificationText(), words); }

int verifyHoldParms(const BvHoldParms* p) { return verifySeal(p->verificationText(), p->words); }
