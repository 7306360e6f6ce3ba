/*
 * Turns a configuration into eight encoded memory buffers and back into raw stanzas and global
 * lines. Each stanza is written as its name followed by a record of its entries, and an integer
 * after the last stanza tells the reader to stop. Buffers 0 to 5 hold stanzas by type; 6 and 7
 * hold the global lines without and with "$(" references. The same route functions serve both
 * directions, so the order of fields in them is the format. Writers throw BvError when a stanza or
 * string record cannot be routed, while readers log and return 0.
 */
#include "config/RawConfigBuffers.h"

#include <cstdlib>
#include <cstring>

#include "config/BvCluster.h"
#include "core/BvError.h"
#include "core/DebugFlags.h"
#include "core/Log.h"
#include "containers/BTree.h"
#include "wire/BvStream.h"

namespace brev {

namespace {
// More lines than any configuration holds in one stanza: a count above it is a bad buffer.
constexpr int kMaxLines = 1 << 20;

// The stream routes the core string type, so the text passes through a temporary. It is copied
// back only when decoding; when encoding, v stays untouched.
int routeText(BvStream& s, std::string& v) {
    string t(v);
    if (!s.route(t)) return 0;
    if (s.isDecoding()) v = t.str();
    return 1;
}

// Routes the number of entries and then the four fields of each. When encoding, n is the size of
// v; when decoding, route replaces it with the count from the buffer. what serves only the log
// messages.
int routeEntries(BvStream& s, std::vector<ConfigEntry>& v, const char* what) {
    int n = static_cast<int>(v.size());
    if (!s.route(n)) return 0;
    if (s.isEncoding()) {
        for (ConfigEntry& e : v)
            if (!routeText(s, e.keyword) || !routeText(s, e.value) || !routeText(s, e.file) || !s.route(e.line))
                return 0;
        return 1;
    }
    // The count comes from the buffer, so it is checked before it drives the loop. Up to 1 << 20 =
    // 1048576 lines are accepted; zero is valid and gives an empty list.
    if (n < 0 || n > kMaxLines) {
        dprintfx(D_ALWAYS, "%s: refused a %s of %d lines.\n", dprintf_command(), what, n);
        return 0;
    }
    v.clear();
    for (int i = 0; i < n; ++i) {
        ConfigEntry e;
        if (!routeText(s, e.keyword) || !routeText(s, e.value) || !routeText(s, e.file) || !s.route(e.line))
            return 0;
        // The keyword is passed through normaliseKeyword before it is stored, and one refused
        // keyword makes the whole list fail.
        if (!normaliseKeyword(e.keyword)) {
            dprintfx(D_ALWAYS, "%s: refused a %s line of keyword \"%s\".\n", dprintf_command(), what,
                     e.keyword.c_str());
            return 0;
        }
        v.push_back(std::move(e));
    }
    return 1;
}

// The writers and readers here call this before they route a record. The static initialiser makes
// the registration happen once, however often it is called.
void registerTags() {
    static const bool once = [] {
        register_type_name(BV_TYPE_CONFIG_STANZA, "ConfigStanzaRecord");
        register_type_name(BV_TYPE_CONFIG_STRINGS, "ConfigStringContainer");
        return true;
    }();
    (void)once;
}

// Copies only the stanza's own entries, each with the file and line it came from. The kind must be
// set, because decoding refuses a record whose kind is unknown.
void fillRecord(ConfigStanzaRecord& r, const BvConfig& s) {
    r.kind = s.kindName();
    for (const auto& [kw, e] : s.ownEntries()) r.entries.push_back(ConfigEntry{kw, e.value, e.file, e.line});
}

// One open buffer being written.
class BufferWriter {
public:
    BufferWriter(unsigned word, const char* kind) : s_(&d_, XDR_ENCODE), kind_(kind) { s_.setRouteWord(word); }

    void stanza(const BvConfig& st) {
        Element* name = Element::allocate_string(st.name());
        int ok = s_.route(name);
        // Released before the result is tested, so the exception below does not leak the name.
        name->deallocate();
        if (!ok)
            throw BvError(1, "%s: Error routing %s key, %s, into buffer.\n", dprintf_command(), kind_,
                          st.name().c_str());
        ConfigStanzaRecord r;
        fillRecord(r, st);
        Element* e = &r;
        if (!s_.route(e))
            throw BvError(1, "%s: Error routing %s object, %s, into buffer.\n", dprintf_command(), kind_,
                          st.name().c_str());
    }
    // Closes the record itself, since a string buffer holds a single container and needs no end
    // marker. That is why finishStrings only copies the bytes.
    void strings(ConfigStringContainer& c, const char* which) {
        Element* e = &c;
        if (!s_.route(e) || !s_.endofrecord(TRUE))
            throw BvError(1, "%s: Error routing %s into buffer.\n", dprintf_command(), which);
    }
    // The end marker, then the record closed; the bytes go into entry i.
    void finish(RawConfigBuffers& out, int i) {
        // The reader expects a string, the next stanza's name, at this point; an element of
        // another type ends its loop. The value itself is not looked at.
        Element* end = Element::allocate_int(-1);
        s_.route(end);
        end->deallocate();
        s_.endofrecord(TRUE);
        out.set(i, s_.memoryBytes());
    }
    void finishStrings(RawConfigBuffers& out, int i) { out.set(i, s_.memoryBytes()); }

private:
    // Must stay declared before s_: members are constructed in the order of declaration, and s_ is
    // given the address of d_.
    datum d_{nullptr, 0};
    BvStream s_;
    const char* kind_;
};

// Buffers 0, 1, 2 and 4: the "default" stanza first, then the type's tree in order without it.
void writeTree(BvCluster& c, int type, unsigned word, const char* kind, const char* trace, RawConfigBuffers& out,
               int index) {
    BufferWriter w(word, kind);
    dprintfx(D_DATABASE, "Write default %s stanza.\n", trace);
    if (BvConfig* d = c.stanza(string("default"), type)) w.stanza(*d);
    dprintfx(D_DATABASE, "Write remaining %s stanzas.\n", trace);
    BT_Path* path = c.tree(type);
    {
        // Held for the whole walk so that the tree does not change under the cursor. The guard
        // also lets go of the lock if w.stanza throws.
        ReadLock g(*path->lock(), __PRETTY_FUNCTION__, kind);
        SimpleVector<BT_Path::PList> cursor(0, 5);
        for (void* p = path->locate_first(cursor); p; p = path->locate_next(cursor)) {
            BvConfig* s = static_cast<BvConfig*>(p);
            if (s->name() != "default") w.stanza(*s);
        }
    }
    w.finish(out, index);
}

bool hasReference(const std::string& v) { return v.find("$(") != std::string::npos; }
}  // namespace

// Both directions go through these lines, so kind, file, line and entries must keep this order.
// The kind is checked before the entries are read.
int ConfigStanzaRecord::routeFastPath(BvStream& s) {
    if (!routeText(s, kind) || !routeText(s, file) || !s.route(line)) return 0;
    if (s.isDecoding() && !isStanzaKind(kind)) {
        dprintfx(D_ALWAYS, "%s: refused a configuration stanza of kind \"%s\".\n", dprintf_command(), kind.c_str());
        return 0;
    }
    return routeEntries(s, entries, "configuration stanza");
}

int ConfigStringContainer::routeFastPath(BvStream& s) { return routeEntries(s, entries, "configuration string"); }

// ---------------------------------------------------------------- the buffers

RawConfigBuffers::RawConfigBuffers() {
    for (datum& d : bufs_) d = datum{nullptr, 0};
}
RawConfigBuffers::~RawConfigBuffers() { clear(); }
// Each block from malloc has one owner. The source is emptied after the copy, or both destructors
// would free the same memory.
RawConfigBuffers::RawConfigBuffers(RawConfigBuffers&& o) noexcept : bufs_(o.bufs_) {
    for (datum& d : o.bufs_) d = datum{nullptr, 0};
}
RawConfigBuffers& RawConfigBuffers::operator=(RawConfigBuffers&& o) noexcept {
    // Without this test, moving an object onto itself would free its buffers and then keep
    // pointers to them.
    if (this != &o) {
        clear();
        bufs_ = o.bufs_;
        for (datum& d : o.bufs_) d = datum{nullptr, 0};
    }
    return *this;
}
void RawConfigBuffers::clear() {
    for (datum& d : bufs_) {
        // free accepts null, so unused slots need no test. Resetting the slot afterwards makes a
        // second clear harmless.
        free(d.dptr);
        d = datum{nullptr, 0};
    }
}
// Replaces what slot i held with a copy of the bytes; i must be a valid index. Empty input still
// gets a one-byte block, with a size of 0.
void RawConfigBuffers::set(int i, const std::vector<char>& bytes) {
    free(bufs_[i].dptr);
    bufs_[i].dptr = static_cast<char*>(malloc(bytes.empty() ? 1 : bytes.size()));
    if (!bytes.empty()) memcpy(bufs_[i].dptr, bytes.data(), bytes.size());
    bufs_[i].dsize = static_cast<int>(bytes.size());
}
long long RawConfigBuffers::totalBytes() const {
    long long n = 0;
    for (const datum& d : bufs_) n += d.dsize;
    return n;
}

// Fills slots 0 to 5 and leaves 6 and 7 alone. The slot numbers are a contract with the steps of
// readRawConfigBuffers. If a writer throws, the slots filled before it keep their new contents.
int prepareShmBuffers(BvCluster& c, int number, RawConfigBuffers& out) {
    registerTags();
    unsigned word = routeWord(kConfiguratorKind, kConfigBufferKind, number);
    writeTree(c, BV_STANZA_CLASS, word, "BvClass", "bv_class", out, 0);
    writeTree(c, BV_STANZA_USER, word, "BvUser", "user", out, 1);
    writeTree(c, BV_STANZA_GROUP, word, "BvGroup", "group", out, 2);
    {
        // The other clusters, in the order of the files.
        BufferWriter w(word, "BvMCluster");
        dprintfx(D_DATABASE, "Write mcluster stanzas.\n");
        for (BvConfig* s : c.stanzas(BV_STANZA_CLUSTER)) w.stanza(*s);
        w.finish(out, 3);
    }
    writeTree(c, BV_STANZA_MACHINE_GROUP, word, "BvMachineGroup", "machine group", out, 4);
    {
        // The cluster's own stanzas in the order of the files, the default machine first.
        BufferWriter w(word, "BvCluster");
        dprintfx(D_DATABASE, "\nWrite default cluster stanza.\n");
        if (BvConfig* d = c.stanza(string("default"), BV_STANZA_MACHINE)) w.stanza(*d);
        dprintfx(D_DATABASE, "Write remaining cluster stanzas.\n");
        for (int type : {BV_STANZA_MACHINE, BV_STANZA_REGION, BV_STANZA_ADAPTER})
            for (BvConfig* s : c.stanzas(type))
                if (type != BV_STANZA_MACHINE || s->name() != "default") w.stanza(*s);
        w.finish(out, 5);
    }
    return 0;
}

int prepareRawConfigBuffers(BvCluster& c, RawConfigBuffers& out) {
    prepareShmBuffers(c, 79, out);
    ConfigStringContainer plain, expandable;
    // Sorts the global lines by their values: one such as "$(LOG)/x" goes to the expandable
    // container, "/var/log" to the plain one. The order within each container is kept.
    for (const auto& [kw, e] : c.ownEntries())
        (hasReference(e.value) ? expandable : plain).entries.push_back(ConfigEntry{kw, e.value, e.file, e.line});
    {
        BufferWriter w(kRawBufferRouteWord, "");
        dprintfx(D_DATABASE, "Write globalNonExpandableConfigStrings.\n");
        w.strings(plain, "globalNonExpandableConfigStrings");
        w.finishStrings(out, 6);
    }
    {
        BufferWriter w(kRawBufferRouteWord, "");
        dprintfx(D_DATABASE, "Write globalExpandableConfigStrings.\n");
        w.strings(expandable, "globalExpandableConfigStrings");
        w.finishStrings(out, 7);
    }
    return 0;
}

// ---------------------------------------------------------------- readers

namespace {
// The kinds a buffer may hold.
bool kindFits(int type, const std::string& kind) {
    // The type here selects a buffer, not quite a stanza type: BV_STANZA_CLUSTER stands for buffer
    // 5 with the cluster's own machines, regions and adapters, while the stanzas of other clusters
    // fall to the default case.
    switch (type) {
        case BV_STANZA_CLASS: return kind == "class";
        case BV_STANZA_USER: return kind == "user";
        case BV_STANZA_GROUP: return kind == "group";
        case BV_STANZA_CLUSTER: return kind == "machine" || kind == "region" || kind == "adapter";
        case BV_STANZA_MACHINE_GROUP: return kind == "machine_group";
        default: return kind == "cluster";  // the other clusters
    }
}

// One stanza buffer; `what` names its kind in the messages.
int readStanzas(int type, unsigned word, const datum& buf, RawConfig& raw, const char* what) {
    registerTags();
    // The stream wants a datum it can modify, so it gets a copy. Only the pointer and size are
    // copied; the bytes still belong to the caller.
    datum d = buf;
    BvStream s(&d, XDR_DECODE);
    s.setRouteWord(word);
    for (;;) {
        Element* e = nullptr;
        if (!Element::route_decode(s, e)) {
            dprintfx(D_ALWAYS, "Cannot route %s name\n", what);
            return 0;
        }
        // The normal way out: anything but a string is the end marker, and the stanzas read so far
        // are the result. An empty buffer body, with just the marker, is therefore valid.
        if (!e || e->type() != BV_STRING) {
            if (e) disposeElement(e);
            return 1;
        }
        string name;
        e->to_string(name);
        e->deallocate();
        ConfigStanzaRecord r;
        Element* target = &r;
        // The record is decoded in place into the local r. A stanza that decodes well but has the
        // wrong kind for this buffer, or no name, also fails the read.
        if (!Element::route_decode(s, target) || !kindFits(type, r.kind) || name.empty()) {
            dprintfx(D_ALWAYS, "Cannot route %s stanza %s\n", what, name.c_str());
            return 0;
        }
        raw.stanzas.push_back(RawStanza{r.kind, name.str(), r.file, r.line, std::move(r.entries)});
    }
}
}  // namespace

int readFromRawBuffer(int type, const datum& buf, RawConfig& raw) {
    return readStanzas(type, kRawBufferRouteWord, buf, raw, type_to_string(type));
}

int readMachineGroupFromRawBuffer(const datum& buf, RawConfig& raw) {
    return readStanzas(BV_STANZA_MACHINE_GROUP, kShmBufferRouteWord, buf, raw, "machine_group");
}

int readMClusterFromRawBuffer(const datum& buf, RawConfig& raw) {
    return readStanzas(-1, kShmBufferRouteWord, buf, raw, "cluster");
}

int readConfigStringFromRawBuffer(ConfigStringContainer& strings, const datum& buf) {
    registerTags();
    datum d = buf;
    BvStream s(&d, XDR_DECODE);
    s.setRouteWord(kShmBufferRouteWord);
    dprintfx(D_DATABASE, "Read ConfigStringContainer.\n");
    Element* target = &strings;
    if (!Element::route_decode(s, target)) {
        dprintfx(D_ALWAYS, "Cannot route ConfigStringContainer.\n");
        return 0;
    }
    return 1;
}

// Appends everything to raw, buffer 5 first and the globals last. After false, raw still holds
// what the earlier buffers gave, so the caller must not use it as a configuration.
bool readRawConfigBuffers(const RawConfigBuffers& b, RawConfig& raw, std::string& error) {
    struct Step {
        int index;
        int (*read)(const datum&, RawConfig&);
    };
    static const Step steps[] = {
        {5, [](const datum& d, RawConfig& r) { return readFromRawBuffer(BV_STANZA_CLUSTER, d, r); }},
        {4, readMachineGroupFromRawBuffer},
        {3, readMClusterFromRawBuffer},
        {0, [](const datum& d, RawConfig& r) { return readFromRawBuffer(BV_STANZA_CLASS, d, r); }},
        {1, [](const datum& d, RawConfig& r) { return readFromRawBuffer(BV_STANZA_USER, d, r); }},
        {2, [](const datum& d, RawConfig& r) { return readFromRawBuffer(BV_STANZA_GROUP, d, r); }},
        {6, [](const datum& d, RawConfig& r) {
             ConfigStringContainer c;
             if (!readConfigStringFromRawBuffer(c, d)) return 0;
             for (ConfigEntry& e : c.entries) r.globals.push_back(std::move(e));
             return 1;
         }},
    };
    for (const Step& st : steps) {
        if (!st.read(b[st.index], raw)) {
            error = "raw configuration buffer " + std::to_string(st.index) + " does not decode";
            return false;
        }
    }
    // Buffer 7 has the same layout as buffer 6 and borrows its reader. The 6 is a position in
    // steps, not a buffer number, so it must be adjusted if a step is added before that one or the
    // order changes.
    if (!steps[6].read(b[7], raw)) {
        error = "raw configuration buffer 7 does not decode";
        return false;
    }
    return true;
}

}  // namespace brev
