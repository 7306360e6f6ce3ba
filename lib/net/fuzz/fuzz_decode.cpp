// Fuzz target for the decoders of elements, contexts and object lists: every input is
// read as one record from a peer, decoded as each kind of value, and whatever was
// decoded is encoded again. No input may crash, leak or hang a decoder.
#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "containers/AttributedSet.h"
#include "containers/ContextList.h"
#include "core/Log.h"
#include "net/BvStream.h"

namespace {

constexpr BV_Type kItem = 9301;
constexpr BV_Type kAttr = 9302;

class FuzzItem : public Context {
public:
    ~FuzzItem() override { delete inner; }
    BV_Type sub_type() const override { return kItem; }
    Element* key() override { return Element::allocate_string(name); }
    int matches(Element* k) override {
        string t;
        return k && k->type() == BV_STRING && k->to_string(t) == name;
    }
    int routeFastPath(BvStream& s) override {
        if (!s.route(name) || !s.route(value)) return 0;
        int nested = inner ? 1 : 0;
        if (!s.route(nested)) return 0;
        if (!nested) return 1;
        if (s.isDecoding() && !inner) inner = new ContextList<FuzzItem>();
        Element* e = inner;
        return s.route(e);
    }
    static FuzzItem* locate(Element* k) {
        for (FuzzItem* i : known())
            if (i->matches(k)) {
                i->get_ref("locate");
                return i;
            }
        return nullptr;
    }
    // Lives for the whole run (never destroyed, so the objects stay reachable).
    static std::vector<FuzzItem*>& known() {
        static std::vector<FuzzItem*>* v = new std::vector<FuzzItem*>();
        return *v;
    }
    static Context* allocate() { return new FuzzItem(); }
    string name;
    int value = 0;
    ContextList<FuzzItem>* inner = nullptr;
};

class FuzzAttr : public Context {
public:
    BV_Type sub_type() const override { return kAttr; }
    int routeFastPath(BvStream& s) override { return s.route(level); }
    static Context* allocate() { return new FuzzAttr(); }
    int level = 0;
};

void setup() {
    static bool done = [] {
        dprintf_set_mask(0);  // D_ALWAYS lines still go to stderr; keep them short
        ContextFactory::add_context_allocator(kItem, &FuzzItem::allocate);
        ContextFactory::add_context_allocator(kAttr, &FuzzAttr::allocate);
        for (const char* n : {"m1", "m2"}) {
            FuzzItem* i = new FuzzItem();
            i->name = n;
            i->get_ref("known");
            FuzzItem::known().push_back(i);
        }
        return true;
    }();
    (void)done;
}

// Encodes the element again into memory (exercising the encoders on decoded data).
void reencode(Element* e, int peer) {
    datum d = {nullptr, 0};
    BvStream s(&d, XDR_ENCODE);
    s.setPeerVersion(peer);
    s.route(e);
    s.endofrecord(TRUE);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setup();
    if (size < 1) return 0;
    // First byte: what to decode and for which peer version.
    uint8_t sel = data[0];
    static const int peers[] = {203, 150, 90, 200};
    int peer = peers[(sel >> 4) & 3];
    std::vector<char> raw(4);
    uint32_t mark = htonl(0x80000000u | (uint32_t)(size - 1));
    memcpy(raw.data(), &mark, 4);
    raw.insert(raw.end(), (const char*)data + 1, (const char*)data + size);
    datum in = {raw.data(), (int)raw.size()};
    BvStream r(&in, XDR_DECODE);
    r.setPeerVersion(peer);
    r.listMergeMode = (sel >> 6) % 3;

    switch (sel & 7) {
    case 0: {  // any element
        Element* e = nullptr;
        if (Element::route_decode(r, e) && e) reencode(e, peer);
        disposeElement(e);
        break;
    }
    case 1: {  // a context list, fast path, into a list holding one element
        ContextList<FuzzItem> l;
        FuzzItem* a = new FuzzItem();
        a->name = "m1";
        l.insert_last(a);
        if (l.routeFastPath(r)) reencode(&l, peer);
        break;
    }
    case 2: {  // a context list as an element (either form)
        ContextList<FuzzItem> l;
        Element* e = &l;
        if (Element::route_decode(r, e)) reencode(&l, peer);
        break;
    }
    case 3: {  // an attributed set, fast path
        AttributedSet<FuzzItem, FuzzAttr> p;
        if (p.routeFastPath(r)) reencode(&p, peer);
        break;
    }
    case 4: {  // an attributed set as an element
        AttributedSet<FuzzItem, FuzzAttr> p;
        Element* e = &p;
        if (Element::route_decode(r, e)) reencode(&p, peer);
        break;
    }
    case 5: {  // vectors
        Vector<int> vi(0, 5);
        Vector<string> vs(0, 5);
        r.route(vi) && r.route(vs);
        break;
    }
    case 6: {  // vector of elements
        Vector<Element*> ve(0, 5);
        r.route(ve);
        for (int i = 0; i < ve.size(); i++) disposeElement(ve[i]);
        break;
    }
    default: {  // a plain context by specification, then its fields re-sent
        Context c;
        Element* e = &c;
        if (Element::route_decode(r, e)) reencode(&c, peer);
        break;
    }
    }
    return 0;
}
