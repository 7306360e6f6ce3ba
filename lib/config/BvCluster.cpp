/*
 * Turns the parsed configuration files into a cluster object with its stanzas, and answers
 * questions about them. build creates or merges the stanzas, links each to the one it inherits
 * from, and only then checks values, references, addresses and regions; a fault discards the whole
 * object. Lookups by name walk the stanza list in file order, while tree() makes a sorted index
 * per stanza type on first use, which addStanza then keeps up to date. The daemon settings are
 * read under keywords composed from a daemon's prefix, from a given machine's stanza or, with a
 * null machine, from the cluster object.
 */
#include "config/BvCluster.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>

#include "config/BvConfigStats.h"
#include "config/ConfigFile.h"
#include "containers/BTree.h"
#include "config/KeywordTable.h"
#include "core/DebugFlags.h"
#include "core/Log.h"
#include "model/MachineName.h"

namespace brev {

// The result is a keyword in itself, the one program() reads, and the middle part of the keywords
// kwOf composes. A value outside the enumeration gives an empty string.
const char* daemonPrefix(DaemonKind k) {
    switch (k) {
        case DaemonKind::Master: return "MASTER";
        case DaemonKind::Schedd: return "SCHEDD";
        case DaemonKind::Startd: return "STARTD";
        case DaemonKind::Starter: return "STARTER";
        case DaemonKind::Negotiator: return "NEGOTIATOR";
        case DaemonKind::ResourceMgr: return "RESOURCE_MGR";
        case DaemonKind::RegionMgr: return "REGION_MGR";
        case DaemonKind::Kbdd: return "KBDD";
    }
    return "";
}

// Spelled out and not built from daemonPrefix, because two keywords don't follow it: RESD_DEBUG
// and REGM_DEBUG go with the prefixes RESOURCE_MGR and REGION_MGR.
const char* daemonDebugKeyword(DaemonKind k) {
    switch (k) {
        case DaemonKind::Master: return "MASTER_DEBUG";
        case DaemonKind::Schedd: return "SCHEDD_DEBUG";
        case DaemonKind::Startd: return "STARTD_DEBUG";
        case DaemonKind::Starter: return "STARTER_DEBUG";
        case DaemonKind::Negotiator: return "NEGOTIATOR_DEBUG";
        case DaemonKind::ResourceMgr: return "RESD_DEBUG";
        case DaemonKind::RegionMgr: return "REGM_DEBUG";
        case DaemonKind::Kbdd: return "KBDD_DEBUG";
    }
    return "";
}

}  // namespace brev

using brev::DaemonKind;

namespace {
// Any kind not named above the last line becomes a region, so a new stanza kind has to be added
// here as well as in newStanza.
BvConfig* stanzaOfKind(const std::string& kind, const string& name) {
    if (kind == "machine") return new BvMachineStanza(name);
    if (kind == "class") return new BvClass(name);
    if (kind == "user") return new BvUser(name);
    if (kind == "group") return new BvGroup(name);
    if (kind == "cluster") return new BvClusterStanza(name);
    if (kind == "machine_group") return new BvMachineGroupStanza(name);
    if (kind == "adapter") return new BvAdapterStanza(name);
    return new BvRegion(name);
}

// Machine names go through machineNameCompare, whose short-name rules can match two different
// spellings; names of other types must be equal.
bool sameStanzaName(int type, const string& a, const string& b) {
    if (type == BV_STANZA_MACHINE) return brev::machineNameCompare(a.str(), b.str()) == 0;
    return a == b;
}
}  // namespace

// A sorted index over the stanzas of one type. path is built from the addresses of tree and lock,
// so it is declared after them, and a Tree must stay where it was created.
struct BvCluster::Tree {
    static int byName(void* element, void* key) {
        return static_cast<BvConfig*>(element)->name().str().compare(static_cast<string*>(key)->str());
    }
    BTree tree{byName};
    Semaphore lock{1, 0, "BvConfig tree"};
    BT_Path path{&tree, &lock};
};

BvCluster::BvCluster() : BvConfig(BV_STANZA_CLUSTER, string("bv_cluster")) {}

BvCluster::~BvCluster() {
    if (dbStats_) dbStats_->rel_ref("BvCluster");
    // The trees hold plain pointers to the stanzas without references, so they go before the
    // stanzas are released.
    trees_.clear();
    for (BvMCluster* m : mclusters_) m->rel_ref("BvCluster::~BvCluster");
    for (BvConfig* s : all_) s->rel_ref("BvCluster::~BvCluster");
}

// Builds the index of a type on the first request and returns the same one afterwards. The map
// owns each Tree through a unique_ptr, so the returned pointer stays valid when other types are
// added, until the cluster is destroyed.
BT_Path* BvCluster::tree(int type) {
    std::lock_guard<std::mutex> g(treesLock_);
    auto it = trees_.find(type);
    if (it != trees_.end()) return &it->second->path;
    auto t = std::make_unique<Tree>();
    for (BvConfig* s : all_) {
        if (s->stanzaType() != type) continue;
        string key = s->name();
        SimpleVector<BT_Path::PList> pv(0, 5);
        // locate_value leaves in pv the place where the key belongs, and insert_element puts the
        // stanza there, so the two calls go together with the same pv. If a name is already
        // present, the first stanza stays.
        if (!t->path.locate_value(pv, &key)) t->path.insert_element(pv, s);
    }
    BT_Path* p = &t->path;
    trees_.emplace(type, std::move(t));
    return p;
}

BvConfig* BvCluster::newStanza(int type, const string& name) {
    switch (type) {
        case BV_STANZA_MACHINE: return new BvMachineStanza(name);
        case BV_STANZA_CLASS: return new BvClass(name);
        case BV_STANZA_USER: return new BvUser(name);
        case BV_STANZA_GROUP: return new BvGroup(name);
        case BV_STANZA_CLUSTER: return new BvClusterStanza(name);
        case BV_STANZA_MACHINE_GROUP: return new BvMachineGroupStanza(name);
        case BV_STANZA_REGION: return new BvRegion(name);
        case BV_STANZA_ADAPTER: return new BvAdapterStanza(name);
        default: return nullptr;
    }
}

// Returns the existing stanza if the name is already known, so a caller can't tell from the result
// whether one was created. An unknown type gives null.
BvConfig* BvCluster::addStanza(const string& name, int type) {
    if (BvConfig* s = stanza(name, type)) return s;
    BvConfig* s = newStanza(type, name);
    if (!s) return nullptr;
    add(s);
    // add has already set defaultMachine_ if this is the default machine. It then inherits from
    // the cluster, since pointing it at itself would make the fallback chain endless.
    if (type == BV_STANZA_MACHINE)
        s->fallback_ = (defaultMachine_ && s != defaultMachine_) ? static_cast<BvConfig*>(defaultMachine_) : this;
    else if (BvConfig* d = stanza(string("default"), type); d && d != s)
        s->fallback_ = d;
    std::lock_guard<std::mutex> g(treesLock_);
    // Only an index that already exists needs the new stanza; one built later finds it in all_.
    // The tree's own lock is taken for writing because holders of the path returned by tree()
    // don't hold treesLock_.
    auto it = trees_.find(type);
    if (it != trees_.end()) {
        string key = name;
        SimpleVector<BT_Path::PList> pv(0, 5);
        WriteLock w(it->second->lock, __PRETTY_FUNCTION__);
        if (!it->second->path.locate_value(pv, &key)) it->second->path.insert_element(pv, s);
    }
    std::lock_guard<std::mutex> lg(localLock_);
    localKnown_ = false;  // a new machine may be this one
    return s;
}

// Takes the reference that the destructor gives back. The default machine is kept in all_ but left
// out of machineList_, so searches by machine name or address and the address check don't treat it
// as a real machine.
void BvCluster::add(BvConfig* s) {
    s->get_ref("BvCluster::add");
    all_.push_back(s);
    if (s->stanzaType() == BV_STANZA_MACHINE) {
        if (s->name() == "default")
            defaultMachine_ = static_cast<BvMachineStanza*>(s);
        else
            machineList_.push_back(static_cast<BvMachineStanza*>(s));
    }
}


void BvCluster::setDbStats(BvConfigStats* stats) {
    // The new object is referenced before the old one is released; setting the same object again
    // could otherwise drop its last reference in between.
    if (stats) stats->get_ref("BvCluster");
    if (dbStats_) dbStats_->rel_ref("BvCluster");
    dbStats_ = stats;
}

// Returns a new cluster, or null with the first fault in error. An entry overwrites an earlier one
// with the same keyword, so the last line in reading order wins.
BvCluster* BvCluster::build(const brev::RawConfig& raw, string& error) {
    BvCluster* c = new BvCluster();
    for (const auto& f : raw.files) c->files_.emplace_back(f);
    for (const brev::ConfigEntry& e : raw.globals) c->values_[e.keyword] = Entry{e.value, e.file, e.line};
    for (const brev::RawStanza& rs : raw.stanzas) {
        // The object is made first because its type is needed for the search. A [cluster] stanza
        // named "bv_cluster" finds the cluster itself, so its lines land among the global values.
        BvConfig* proto = stanzaOfKind(rs.kind, string(rs.name));
        BvConfig* s = c->stanza(string(rs.name), proto->stanzaType());
        if (s) {
            delete proto;  // a stanza given twice: its lines merge, later ones win
        } else {
            s = proto;
            c->add(s);
        }
        for (const brev::ConfigEntry& e : rs.entries) s->values_[e.keyword] = Entry{e.value, e.file, e.line};
    }
    // Linking waits until all stanzas are read, as a default stanza may come after those that
    // inherit from it. check comes after it because it expands values in the context of their
    // stanza.
    c->linkFallbacks();
    if (!c->check(error)) {
        delete c;
        return nullptr;
    }
    return c;
}

// A machine falls back to the default machine and that to the global values; a stanza of another
// type falls back to the default of its type and no further. So a machine stanza inherits a global
// keyword, but a class stanza does not.
void BvCluster::linkFallbacks() {
    std::map<int, BvConfig*> defaults;
    for (BvConfig* s : all_)
        if (s->name() == "default") defaults[s->stanzaType()] = s;
    for (BvConfig* s : all_) {
        if (s->stanzaType() == BV_STANZA_MACHINE) {
            s->fallback_ =
                (s == defaultMachine_ || !defaultMachine_) ? static_cast<BvConfig*>(this) : defaultMachine_;
        } else {
            auto it = defaults.find(s->stanzaType());
            s->fallback_ = (it == defaults.end() || it->second == s) ? nullptr : it->second;
        }
    }
}

// Stops at the first fault and describes it in error, with the file and line of the entry where
// there is one.
bool BvCluster::check(string& error) const {
    // Keywords set anywhere: a $(...) reference to one of them is not a typing error even
    // where that context does not set it.
    std::set<std::string> setSomewhere;
    for (const auto& [k, e] : entries()) setSomewhere.insert(k);
    for (const BvConfig* s : all_)
        for (const auto& [k, e] : s->entries()) setSomewhere.insert(k);

    auto checkOne = [&](const BvConfig* ctx, const std::string& kw, const Entry& e) -> bool {
        std::string fault;
        std::string v = ctx->expand(e.value, 0, &fault);
        if (!fault.empty()) {
            error = string(brev::configFault(e.file, e.line, kw + ": " + fault));
            return false;
        }
        // References to keywords nothing sets and the table does not know.
        size_t pos = 0;
        // The scan runs over the text as written, because in the expanded value v the references
        // are already replaced.
        while ((pos = e.value.find("$(", pos)) != std::string::npos) {
            size_t close = e.value.find(')', pos);
            if (close == std::string::npos) break;
            std::string ref = e.value.substr(pos + 2, close - pos - 2);
            // The normalised copy is used for the lookups, while the message shows the reference
            // as it was typed.
            std::string up = ref;
            if (!brev::normaliseKeyword(up)) {
                error = string(brev::configFault(e.file, e.line, "\"$(" + ref + ")\" is not a keyword reference"));
                return false;
            }
            // HOST and NAME are accepted without being set anywhere. For another reference it is
            // enough that some stanza sets it or that the keyword table knows it, so this mainly
            // catches misspelled names.
            if (up != "HOST" && up != "NAME" && !setSomewhere.count(up) && !brev::findKeyword(up)) {
                error = string(brev::configFault(e.file, e.line,
                                                 kw + " refers to $(" + ref + "), which nothing sets"));
                return false;
            }
            pos = close + 1;
        }
        // A keyword that the table doesn't know gets no value check, which lets a configuration
        // define names of its own for use in references.
        if (const brev::KeywordInfo* info = brev::findKeyword(kw)) {
            std::string why;
            if (!brev::checkKeywordValue(*info, v, why)) {
                error = string(brev::configFault(e.file, e.line, why));
                return false;
            }
            long long port;
            // The length test comes first so that size() - 5 can't wrap around on a short keyword.
            // Port 0 passes; 65536 is refused.
            if (kw.size() > 5 && kw.compare(kw.size() - 5, 5, "_PORT") == 0 && brev::parseInt(v, port) &&
                (port < 0 || port > 65535)) {
                error = string(brev::configFault(e.file, e.line, "port " + v + " of " + kw + " is not from 0 to 65535"));
                return false;
            }
        }
        return true;
    };
    // Each entry is checked with the object that holds it as context, so a reference resolves the
    // way it does for that stanza.
    for (const auto& [k, e] : entries())
        if (!checkOne(this, k, e)) return false;
    for (const BvConfig* s : all_)
        for (const auto& [k, e] : s->entries())
            if (!checkOne(s, k, e)) return false;

    // Explicit addresses are IPv4 addresses, each of one machine only (a connection's peer
    // is told by its address).
    std::map<std::string, const BvMachineStanza*> owners;
    for (const BvMachineStanza* m : machineList_) {
        const Entry* e = m->lookup("ADDRESS");
        if (!e) continue;
        for (const string& a : m->listValue("ADDRESS")) {
            in_addr ia{};
            // inet_pton accepts only the full dotted form with four numbers, so a host name or a
            // shortened address such as "10.1" is a fault.
            if (inet_pton(AF_INET, a.c_str(), &ia) != 1) {
                error = string(brev::configFault(e->file, e->line,
                                                 "\"" + a.str() + "\" in ADDRESS of machine " + m->name().str() +
                                                     " is not an IPv4 address"));
                return false;
            }
            // emplace keeps the first owner. The same address listed twice for one machine passes,
            // while one already owned by another machine is a fault that names both.
            auto [it, fresh] = owners.emplace(a.str(), m);
            if (!fresh && it->second != m) {
                error = string(brev::configFault(e->file, e->line,
                                                 "machine " + m->name().str() + " has the address " + a.str() +
                                                     " of machine " + it->second->name().str()));
                return false;
            }
        }
    }

    // A machine's region must be configured.
    for (const BvMachineStanza* m : machineList_) {
        std::string r = m->region().str();
        if (!r.empty() && !stanza(string(r), BV_STANZA_REGION)) {
            const Entry* e = m->lookup("REGION");
            error = string(brev::configFault(e ? e->file : std::string(), e ? e->line : 0,
                                             "machine " + m->name().str() + " names region \"" + r +
                                                 "\", which has no [region] stanza"));
            return false;
        }
    }
    return checkMulticluster(error);
}

// The cluster object answers to "bv_cluster" and to its own name for the cluster type. Other names
// are searched in the order the stanzas were added and the first match wins, so for machines a
// short name may find an earlier stanza with a longer one. No reference is taken for the caller.
BvConfig* BvCluster::stanza(const string& name, int type) const {
    if (type == BV_STANZA_CLUSTER && (name == "bv_cluster" || name == name_))
        return const_cast<BvCluster*>(this);
    for (BvConfig* s : all_)
        if (s->stanzaType() == type && sameStanzaName(type, s->name(), name)) {
            // "default" never matches a machine by short-name rules.
            if (type == BV_STANZA_MACHINE && (s->name() == "default") != (name == "default")) continue;
            return s;
        }
    return nullptr;
}

std::vector<BvConfig*> BvCluster::stanzas(int type) const {
    std::vector<BvConfig*> out;
    for (BvConfig* s : all_)
        if (s->stanzaType() == type) out.push_back(s);
    return out;
}

// Finds real machines only: "default" is turned away before the comparison, so short-name rules
// can't match it with a host of that name.
BvMachineStanza* BvCluster::machine(const string& name) const {
    if (name == "default") return nullptr;
    for (BvMachineStanza* m : machineList_)
        if (brev::machineNameCompare(m->name().str(), name.str()) == 0) return m;
    return nullptr;
}

// The result is remembered together with the host name it was found for, a null result included.
// It is looked up again when the host name changes or when addStanza has cleared localKnown_;
// without that, a machine added at run time would stay unknown.
BvMachineStanza* BvCluster::localMachine() const {
    string me = localHostName();
    std::lock_guard<std::mutex> g(localLock_);
    if (!localKnown_ || !(localName_ == me)) {
        local_ = machine(me);
        localName_ = me;
        localKnown_ = true;
    }
    return local_;
}

BvMachineStanza* BvCluster::machineByAddress(const in_addr& addr) const {
    for (BvMachineStanza* m : machineList_)
        if (m->hasAddress(addr)) return m;
    return nullptr;
}

BvMachineStanza* BvCluster::machineByAddress(const char* dotted) const {
    in_addr a{};
    // Null or text that is not an IPv4 address finds no machine, the same result as an address
    // nobody has.
    if (!dotted || inet_pton(AF_INET, dotted, &a) != 1) return nullptr;
    return machineByAddress(a);
}

BvClass* BvCluster::findClass(const string& name) const {
    return static_cast<BvClass*>(stanza(name, BV_STANZA_CLASS));
}

// Takes a reference that the caller has to release, unlike findClass and machine, which return
// plain pointers.
BvRegion* BvCluster::getRegion(const string& name) const {
    BvRegion* r = static_cast<BvRegion*>(stanza(name, BV_STANZA_REGION));
    if (r) r->get_ref("BvCluster::getRegion");
    return r;
}

bool BvCluster::isAdmin(const string& user) const {
    if (user.empty()) return false;
    for (const string& a : admins())
        if (a == user) return true;
    return false;
}

// A search starts at this machine's stanza, whose fallback chain ends at the cluster, so machine
// settings come before global ones. On a host that is not configured only the global values are
// seen.
const BvConfig* BvCluster::lookupStart() const {
    BvMachineStanza* m = localMachine();
    if (m) return m;
    return this;
}

std::string BvCluster::hostForExpansion() const { return localHostName().str(); }

// A null machine means the cluster's own lookup.
string BvCluster::on(const BvMachineStanza* m, const char* kw) const {
    return m ? m->value(kw) : value(kw);
}

long long BvCluster::machineInt(const BvMachineStanza* m, const char* kw) const {
    return m ? m->intValue(kw, 0) : intValue(kw, 0);
}

string BvCluster::managerRecordPath(const char* record) const {
    string dir = spoolDir();
    return dir.empty() ? string() : dir + "/" + record;
}

// Picks the candidate named in the first line of the record file in the spool directory. With
// candidates a, b, c, a record "b" gives b; a missing or empty record, or one naming a machine
// that is no longer a candidate, gives a. The name is returned as configured, not as written in
// the record.
string BvCluster::currentManager(const char* record, const std::vector<string>& candidates) const {
    if (candidates.empty()) return string();
    string path = managerRecordPath(record);
    std::string current;
    // The "e" in the mode closes the file on exec, so a program started meanwhile by another
    // thread doesn't inherit it.
    if (FILE* f = path.empty() ? nullptr : fopen(path.c_str(), "re")) {
        char line[256];
        if (fgets(line, sizeof line, f)) current = line;
        fclose(f);
    }
    while (!current.empty() && isspace((unsigned char)current.back())) current.pop_back();
    if (!current.empty())
        for (const string& c : candidates)
            if (brev::machineNameCompare(c.str(), current) == 0) return c;
    return candidates[0];
}

std::vector<string> BvCluster::resourceManagersInTurn() const {
    std::vector<string> list = resourceManagers();
    string current = currentManager(kResourceManagerRecord, list);
    auto at = std::find(list.begin(), list.end(), current);
    // Moves the current manager to the front and keeps the order of the rest: a, b, c with b
    // current becomes b, a, c. With an empty list find returns the end and nothing is moved.
    if (at != list.end()) std::rotate(list.begin(), at, at + 1);
    return list;
}

// An explicit RESOURCE_MGR_SPOOL comes first, then the SPOOL of the first configured manager, then
// the cluster's SPOOL lookup. The first manager in the list is used even while another one is
// current, so the answer doesn't change with a takeover.
string BvCluster::resourceManagerSpool() const {
    if (isSet("RESOURCE_MGR_SPOOL")) return value("RESOURCE_MGR_SPOOL");
    std::vector<string> rm = resourceManagers();
    if (!rm.empty()) {
        if (BvMachineStanza* m = machine(rm[0])) return m->value("SPOOL");
    }
    return value("SPOOL");
}

namespace {
// Composes a keyword around the daemon's prefix: for Schedd, "MAX_" and "_LOG" give
// MAX_SCHEDD_LOG. Callers may pass c_str() of the result straight on, as the temporary lives until
// the end of the full expression.
std::string kwOf(DaemonKind k, const char* before, const char* after) {
    return std::string(before) + brev::daemonPrefix(k) + after;
}
}  // namespace

string BvCluster::program(DaemonKind k, const BvMachineStanza* m) const {
    return on(m, brev::daemonPrefix(k));
}
string BvCluster::args(DaemonKind k, const BvMachineStanza* m) const {
    return on(m, kwOf(k, "", "_ARGS").c_str());
}
string BvCluster::logFile(DaemonKind k, const BvMachineStanza* m) const {
    return on(m, kwOf(k, "", "_LOG").c_str());
}
long long BvCluster::maxLogSize(DaemonKind k, const BvMachineStanza* m) const {
    return machineInt(m, kwOf(k, "MAX_", "_LOG").c_str());
}
long long BvCluster::logBufferSize(DaemonKind k, const BvMachineStanza* m) const {
    return machineInt(m, kwOf(k, "", "_LOG_BUFFER").c_str());
}
bool BvCluster::truncLogOnOpen(DaemonKind k, const BvMachineStanza* m) const {
    std::string kw = kwOf(k, "TRUNC_", "_LOG_ON_OPEN");
    return m ? m->boolValue(kw.c_str(), false) : boolValue(kw.c_str(), false);
}
string BvCluster::debugFlags(DaemonKind k, const BvMachineStanza* m) const {
    return on(m, brev::daemonDebugKeyword(k));
}
int BvCluster::streamPort(DaemonKind k, const BvMachineStanza* m) const {
    // These two are given no stream port, and 0 is returned without looking up a keyword.
    if (k == DaemonKind::Starter || k == DaemonKind::Kbdd) return 0;
    return static_cast<int>(machineInt(m, kwOf(k, "", "_STREAM_PORT").c_str()));
}
// Master and Startd have keywords of their own, while the region manager's datagram port is the
// adapter heartbeat port. The other daemons get 0.
int BvCluster::dgramPort(DaemonKind k, const BvMachineStanza* m) const {
    switch (k) {
        case DaemonKind::Master:
        case DaemonKind::Startd:
            return static_cast<int>(machineInt(m, kwOf(k, "", "_DGRAM_PORT").c_str()));
        case DaemonKind::RegionMgr:
            return static_cast<int>(machineInt(m, "ADAPTER_HEARTBEAT_PORT"));
        default:
            return 0;
    }
}

void BvConfig::print_btree_info(const char* who) {
    BvCluster* c = this_cluster;
    // The flag is tested before anything is collected, so the call costs little when this output
    // is off.
    if (!c || !dprintf_flag_is_set(D_STANZAS)) return;
    std::set<std::string> kws;
    for (const auto& [k, e] : c->entries()) kws.insert(k);
    const BvMachineStanza* me = c->localMachine();
    // Adds the keywords this machine sets or inherits, stopping at the cluster because its entries
    // are already in the set. The set removes repeats, and the value printed below for each
    // keyword is the one the cluster's lookup finds, not one line per stanza that sets it.
    for (const BvConfig* s = me; s && s != c; s = s->fallback_)
        for (const auto& [k, e] : s->entries()) kws.insert(k);
    dprintfx(D_STANZAS, "%s: configuration %d of this machine %s:\n", who,
             c->configCount(), me ? me->name().c_str() : "(not configured)");
    for (const std::string& k : kws)
        dprintfx(D_STANZAS, "%s:   %s = %s\n", who, k.c_str(), c->value(k.c_str()).c_str());
    for (int type : {BV_STANZA_MACHINE, BV_STANZA_CLASS, BV_STANZA_USER, BV_STANZA_GROUP, BV_STANZA_CLUSTER,
                     BV_STANZA_MACHINE_GROUP, BV_STANZA_REGION}) {
        std::string names;
        for (BvConfig* s : c->stanzas(type)) names += " " + s->name().str();
        if (!names.empty())
            dprintfx(D_STANZAS, "%s:   [%s]%s\n", who,
                     c->stanzas(type).front()->kindName(), names.c_str());
    }
}

// Resource names are compared without regard to case, unlike the user names in isAdmin.
bool BvCluster::enforcesResource(const char* name) const {
    for (const string& r : enforcedResources())
        if (strcasecmp(r.c_str(), name) == 0) return true;
    return false;
}

bool BvCluster::machineEnforcesResources(const BvMachineStanza* m) const {
    // Enforcement is on unless configured otherwise: an unset keyword leaves true.
    bool v = true;
    string text = on(m, "MACHINE_ENFORCES_RESOURCES");
    if (!text.empty()) brev::parseBool(text.str(), v);
    return v;
}
