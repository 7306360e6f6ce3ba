/*
 * Looks up keywords along a chain of stanzas, expands the $(...) references in their values and
 * converts the text to numbers, booleans, lists and limits. The typed getters upper-case the
 * keyword, start at lookupStart() and go through rawLookupExpanded, which finds the text with
 * lookup and hands it to expand. The static part manages the process's current cluster:
 * readConfiguration gets a new one from the installed reader, checks its machine groups and passes
 * it to install, which numbers it, makes it this_cluster and keeps the old one allocated.
 */
#include "config/BvConfig.h"
#include "config/MachineGroups.h"
#include "model/MachineGroup.h"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "config/BvCluster.h"
#include "config/ConfigReader.h"
#include "config/ShmConfigReader.h"
#include "config/ConfigFile.h"
#include "config/KeywordTable.h"
#include "model/Machine.h"
#include "wire/RequestCredential.h"

// ---------------------------------------------------------------- ConfigContext

ConfigContext::ConfigContext(const string& name) : name_(name) {}
ConfigContext::~ConfigContext() = default;

// Consumes the element: it is deallocated whether or not do_insert stored it, so the caller must
// not use e afterwards.
int ConfigContext::insert(BV_Specification id, Element* e) {
    int rc = do_insert(id, e);
    if (e) e->deallocate();
    return rc;
}

// ---------------------------------------------------------------- BvConfig

std::atomic<int> BvConfig::global_config_count{0};
// Null until the first install; the static look-ups below then return null.
BvCluster* BvConfig::this_cluster = nullptr;

namespace {
// Gives the form in which entries are keyed. The cast matters because toupper is undefined for
// negative char values. A null keyword becomes an empty string.
std::string upper(const char* kw) {
    std::string k = kw ? kw : "";
    for (char& c : k) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return k;
}

std::mutex& globalsLock() {
    static std::mutex m;
    return m;
}
// Owns the reader. Use it only with globalsLock held.
std::unique_ptr<ConfigReader>& installedReader() {
    static std::unique_ptr<ConfigReader> r;
    return r;
}
// The name override has a lock of its own: the expansion of $(HOST) asks for it while a
// configuration is being read under globalsLock.
std::mutex& nameLock() {
    static std::mutex m;
    return m;
}
// Use it only with nameLock held; an empty string means no override.
std::string& localNameOverride() {
    static std::string s;
    return s;
}
// Configurations replaced by a reread stay allocated: pointers taken from them stay valid.
std::vector<BvCluster*>& retired() {
    static auto* v = new std::vector<BvCluster*>;  // never destroyed, not even at exit
    return *v;
}
}  // namespace

BvConfig::BvConfig(int stanzaType, const string& name) : ConfigContext(name), type_(stanzaType) {}
BvConfig::~BvConfig() = default;

const char* BvConfig::kindName() const {
    switch (type_) {
        case BV_STANZA_MACHINE: return "machine";
        case BV_STANZA_CLASS: return "class";
        case BV_STANZA_USER: return "user";
        case BV_STANZA_GROUP: return "group";
        case BV_STANZA_CLUSTER: return "cluster";
        case BV_STANZA_MACHINE_GROUP: return "machine_group";
        case BV_STANZA_REGION: return "region";
        default: return "adapter";
    }
}

// The nearest stanza wins, then each fallback in turn. kw must be in upper case already, and the
// fallback_ chain must end in null, or a missing keyword would loop forever.
const BvConfig::Entry* BvConfig::lookup(const std::string& kw) const {
    for (const BvConfig* c = this; c; c = c->fallback_) {
        const auto& v = c->entries();
        auto it = v.find(kw);
        if (it != v.end()) return &it->second;
    }
    return nullptr;
}

std::string BvConfig::hostForExpansion() const { return localHostName().str(); }

// found tells whether a stanza has an entry. A value taken from the keyword table leaves it false,
// which the typed getters depend on. A keyword in neither place gives an empty string, as does an
// expansion that is refused.
std::string BvConfig::rawLookupExpanded(const std::string& kw, bool* found) const {
    const Entry* e = lookup(kw);
    if (found) *found = e != nullptr;
    if (e) return expand(e->value, 0, nullptr);
    const brev::KeywordInfo* info = brev::findKeyword(kw);
    if (info && info->defaultValue) return expand(info->defaultValue, 0, nullptr);
    return std::string();
}

// Replaces $(KEYWORD) by that keyword's own expanded value. In a stanza named web, with ROOT set
// to /opt/$(NAME), "$(ROOT)/bin" becomes /opt/web/bin. If a limit is passed or a loop is found the
// whole result is empty, not cut short, and fault, when given, receives the reason.
std::string BvConfig::expand(const std::string& raw, int depth, std::string* fault) const {
    if (raw.find("$(") == std::string::npos) return raw;
    // One expansion does a bounded amount of work: a reference to a keyword that is being
    // expanded already is a loop, found at once, and the references expanded and the text
    // made are limited, so that a value whose references fan out cannot take the process's
    // time or memory.
    constexpr long kMaxReferences = 100000;
    constexpr size_t kMaxExpandedBytes = 1u << 20;
    // The keywords being expanded at this moment, outermost first.
    std::vector<std::string> path;
    long references = 0;
    auto refuse = [&](const char* why) {
        // The first reason is kept; later ones do not overwrite it.
        if (fault && fault->empty()) *fault = why;
        return false;
    };
    auto fits = [&](const std::string& out) {
        return out.size() <= kMaxExpandedBytes || refuse("the $(...) references expand to more than 1 MiB");
    };
    // The lambda receives itself as self because it cannot call itself by name. It appends to one
    // shared out, so the size limit covers the text of all levels together.
    auto step = [&](auto& self, const std::string& text, int level, std::string& out) -> bool {
        if (text.find("$(") == std::string::npos) {
            out += text;
            return fits(out);
        }
        // The starting text is at level depth, so from depth 0 references may nest 16 deep and the
        // next one down is refused.
        if (level > 16) return refuse("the $(...) references form a loop");
        size_t i = 0;
        while (i < text.size()) {
            if (text.compare(i, 2, "$(") != 0) {
                out += text[i++];
                continue;
            }
            size_t close = text.find(')', i + 2);
            if (close == std::string::npos) {
                // An unclosed reference is recorded as a fault but not treated as a failure: the
                // rest of the text is kept literally and the expansion goes on.
                refuse("\"$(\" without its closing ')'");
                out += text.substr(i);
                break;
            }
            std::string ref = upper(text.substr(i + 2, close - i - 2).c_str());
            i = close + 1;
            // HOST and NAME are answered before any look-up, so an entry with either name cannot
            // change what the reference gives.
            if (ref == "HOST") {
                out += hostForExpansion();
                continue;
            }
            if (ref == "NAME") {
                out += name_.str();
                continue;
            }
            const char* value = nullptr;
            // The search starts at this stanza even if the text came from a fallback, so an
            // inherited value picks up this stanza's own settings.
            if (const Entry* e = lookup(ref)) {
                value = e->value.c_str();
            } else if (const brev::KeywordInfo* info = brev::findKeyword(ref)) {
                value = info->defaultValue;
            }
            // A reference to an unknown keyword, or to one without a default, expands to nothing.
            if (!value) continue;
            if (std::find(path.begin(), path.end(), ref) != path.end())
                return refuse("the $(...) references form a loop");
            if (++references > kMaxReferences)
                return refuse("the $(...) references expand too far (over 100000 references)");
            path.push_back(ref);
            bool ok = self(self, std::string(value), level + 1, out);
            // Removing the keyword again lets "$(A) $(A)" pass: only a reference nested within its
            // own expansion is a loop.
            path.pop_back();
            if (!ok) return false;
        }
        return fits(out);
    };
    std::string out;
    if (!step(step, raw, depth, out)) return std::string();
    return out;
}

// A default in the keyword table does not count as set.
bool BvConfig::isSet(const char* kw) const { return lookupStart()->lookup(upper(kw)) != nullptr; }

string BvConfig::value(const char* kw) const {
    const BvConfig* start = lookupStart();
    return string(start->rawLookupExpanded(upper(kw), nullptr));
}

// dflt replaces a missing entry, even when the keyword table has a default of its own. An entry
// that is present but empty returns the empty text, not dflt.
string BvConfig::value(const char* kw, const char* dflt) const {
    const BvConfig* start = lookupStart();
    bool found = false;
    std::string v = start->rawLookupExpanded(upper(kw), &found);
    if (!found) return string(dflt ? dflt : "");
    return string(v);
}

// The order is entry, keyword table, dflt. Text that does not parse goes straight to dflt: an
// entry "abc" with a table default of 5 and dflt 9 gives 9. boolValue follows the same order.
long long BvConfig::intValue(const char* kw, long long dflt) const {
    bool found = false;
    std::string k = upper(kw);
    std::string v = lookupStart()->rawLookupExpanded(k, &found);
    if (!found) {
        const brev::KeywordInfo* info = brev::findKeyword(k);
        if (!info || !info->defaultValue) return dflt;
    }
    long long n;
    return brev::parseInt(v, n) ? n : dflt;
}

bool BvConfig::boolValue(const char* kw, bool dflt) const {
    bool found = false;
    std::string k = upper(kw);
    std::string v = lookupStart()->rawLookupExpanded(k, &found);
    if (!found) {
        const brev::KeywordInfo* info = brev::findKeyword(k);
        if (!info || !info->defaultValue) return dflt;
    }
    bool b;
    return brev::parseBool(v, b) ? b : dflt;
}

// Splits at commas and white space and drops empty items, so "a, b,,c" gives a, b and c. An unset
// keyword without a default gives an empty list.
std::vector<string> BvConfig::listValue(const char* kw) const {
    std::string v = value(kw).str();
    std::vector<string> out;
    std::string cur;
    for (char c : v) {
        if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
            if (!cur.empty()) out.emplace_back(cur);
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.emplace_back(cur);
    return out;
}

// Returns false without touching hard and soft when there is neither an entry nor a default;
// otherwise the result is that of the parse.
bool BvConfig::limitValue(const char* kw, long long& hard, long long& soft) const {
    std::string k = upper(kw);
    bool found = false;
    std::string v = lookupStart()->rawLookupExpanded(k, &found);
    if (!found) {
        const brev::KeywordInfo* info = brev::findKeyword(k);
        if (!info || !info->defaultValue) return false;
    }
    return brev::parseLimitPair(v, hard, soft);
}

string BvConfig::where(const char* kw) const {
    const Entry* e = lookupStart()->lookup(upper(kw));
    // Entries made by setValue have no file, so they report no place, just like a missing keyword.
    if (!e || e->file.empty()) return string();
    return string(e->file + ", line " + std::to_string(e->line));
}

// Returns 1 if the value was stored and 0 if not. A null element or a keyword that
// normaliseKeyword turns down stores nothing.
int BvConfig::do_insert(BV_Specification id, Element* e) {
    if (!e) return 0;
    string text;
    e->to_string(text);
    std::string kw = upper(specification_name(id));
    if (!brev::normaliseKeyword(kw)) return 0;
    setValue(kw.c_str(), text);
    return 1;
}

void BvConfig::setValue(const char* kw, const string& v) {
    entries()[upper(kw)] = Entry{v.str(), std::string(), 0};
}

std::vector<string> BvConfig::ownKeywords() const {
    std::vector<string> out;
    for (const auto& [k, e] : entries()) out.emplace_back(k);
    return out;
}

void BvConfig::set_config_count(int n) {
    WriteLock g(config_count_lock_, __PRETTY_FUNCTION__);
    configCount_ = n;
}

int BvConfig::configCount() const {
    ReadLock g(config_count_lock_, __PRETTY_FUNCTION__);
    return configCount_;
}

// install raises the global count each time, so an object numbered 3 stops being current once
// number 4 is installed.
int BvConfig::isCurrent() const {
    int mine, global;
    {
        ReadLock g(config_count_lock_, __PRETTY_FUNCTION__);
        mine = configCount_;
        global = global_config_count.load();
    }
    return mine == global ? 1 : 0;
}

BvConfig* BvConfig::get_stanza(const string& name, int type) {
    BvCluster* c = this_cluster;
    if (!c) return nullptr;
    return c->stanza(name, type);
}

BT_Path* BvConfig::select_tree(int type) {
    BvCluster* c = this_cluster;
    return c ? c->tree(type) : nullptr;
}

BvConfig* BvConfig::add_stanza(const string& name, int type) {
    BvCluster* c = this_cluster;
    return c ? c->addStanza(name, type) : nullptr;
}

// Unlike get_stanza, this adds a reference that the caller must release.
BvConfig* BvConfig::find_stanza(const string& name, int type) {
    BvConfig* s = get_stanza(name, type);
    if (s) s->get_ref("BvConfig::find_stanza");
    return s;
}

// Returns 0 once the new configuration is installed. On -1 this_cluster and the machine groups are
// as before, since both are changed only after every check has passed.
int BvConfig::readConfiguration(string& error) {
    BvCluster* fresh = nullptr;
    {
        // The lock ends with this block because install takes the same mutex, which is not
        // recursive.
        std::lock_guard<std::mutex> g(globalsLock());
        if (!installedReader()) installedReader().reset(new brev::ShmConfigReader());
        fresh = installedReader()->read(error);
    }
    if (!fresh) return -1;
    // Every machine belongs to one machine group; a configuration that leaves that open is
    // refused here, before any daemon works with it.
    std::map<string, std::vector<string>> groups;
    if (!brev::machineGroupMembers(*fresh, groups, error)) {
        // A refused configuration never reaches install, where it would get its reference, so one
        // is taken and dropped here to dispose of it through its count.
        fresh->get_ref("BvConfig::readConfiguration");
        fresh->rel_ref("BvConfig::readConfiguration");
        return -1;
    }
    install(fresh);
    BvMachineGroup::configure(groups);
    return 0;
}

// Makes an earlier configuration current again; null or the current one is a no-op. It gets a
// fresh number from install, so isCurrent holds for it again, and the machine groups are set to
// match.
void BvConfig::reinstate(BvCluster* previous) {
    if (!previous || previous == this_cluster) return;
    std::map<string, std::vector<string>> groups;
    string error;
    brev::machineGroupMembers(*previous, groups, error);  // it was accepted once
    install(previous);
    BvMachineGroup::configure(groups);
}

// Takes ownership of reader and deletes the previous one. After a null, the next readConfiguration
// creates a ShmConfigReader.
void BvConfig::setReader(ConfigReader* reader) {
    std::lock_guard<std::mutex> g(globalsLock());
    installedReader().reset(reader);
}

namespace {
// What the lower layers ask of the installed configuration (they cannot include it): which
// machines the cluster has and their addresses, and the credential service's socket.
bool configuredMachine(const string& name, std::vector<in_addr>* addresses) {
    BvCluster* c = BvConfig::this_cluster;
    BvMachineStanza* st = c ? c->machine(name) : nullptr;
    if (!st) {
        // A gateway of another configured cluster is known too (by the addresses its
        // cluster's stanza gives), though no machine of this cluster.
        if (!c || !c->mclustersBuilt()) return false;
        // The list is used only if it has been built already: building it may resolve host names,
        // which a plain machine look-up should not set off.
        for (BvMCluster* m : c->mclusters()) {
            if (m->isLocal()) continue;
            if (const BvGateway* g = m->gateway(name)) {
                // Addresses are appended, not replaced, and the pointer may be null. A gateway
                // without addresses still counts as known.
                if (addresses)
                    for (const in_addr& a : g->addrs) addresses->push_back(a);
                return true;
            }
        }
        return false;
    }
    if (addresses)
        for (const in_addr& a : st->addresses()) addresses->push_back(a);
    return true;
}
std::string configuredCredentialSocket() {
    BvCluster* c = BvConfig::this_cluster;
    return c ? std::string(c->on(nullptr, "MUNGE_SOCKET").c_str()) : std::string();
}
}  // namespace

// Makes cluster the current configuration. The caller must not hold globalsLock, and cluster must
// not be null. The hooks are set once; they read this_cluster at each call, so they follow later
// installs by themselves.
void BvConfig::install(BvCluster* cluster) {
    static std::once_flag hooks;
    std::call_once(hooks, [] {
        Machine::_configuredFcn = configuredMachine;
        brev::setCredentialSocketFallback(configuredCredentialSocket);
    });
    std::lock_guard<std::mutex> g(globalsLock());
    cluster->get_ref("BvConfig::install");
    {
        WriteLock cg(cluster->config_count_lock_, __PRETTY_FUNCTION__);
        // The number is assigned before this_cluster is switched, so the new cluster is already
        // current when it can first be reached through that pointer.
        cluster->configCount_ = ++global_config_count;
    }
    if (this_cluster) retired().push_back(this_cluster);
    this_cluster = cluster;
}

// The order is BREV_HOSTNAME, the override from setLocalHostName, the system's host name, then
// "localhost" if the system call fails. An empty variable counts as unset.
string BvConfig::localHostName() {
    const char* env = std::getenv("BREV_HOSTNAME");
    if (env && *env) return string(env);
    {
        std::lock_guard<std::mutex> g(nameLock());
        if (!localNameOverride().empty()) return string(localNameOverride());
    }
    // The zeroed buffer and the length one short of its size keep the name terminated even if it
    // is cut off.
    char buf[256] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0) return string("localhost");
    return string(buf);
}

// An empty name removes the override. BREV_HOSTNAME, if set, still takes precedence over it.
void BvConfig::setLocalHostName(const string& name) {
    std::lock_guard<std::mutex> g(nameLock());
    localNameOverride() = name.str();
}

// ---------------------------------------------------------------- SemaphoreConfig

Semaphore& SemaphoreConfig::semaphore() {
    // One semaphore for the whole process, made at first use so that it exists for callers running
    // during static initialisation. The functions below and the read lock in
    // requestRemoteCMContact all work on this same object.
    static Semaphore s(1, 0, "Configuration");
    return s;
}
void SemaphoreConfig::p() { semaphore().p(); }
void SemaphoreConfig::pr() { semaphore().pr(); }
void SemaphoreConfig::v() { semaphore().v(); }
const char* SemaphoreConfig::state() { return semaphore().state(); }
int SemaphoreConfig::sharedCount() { return semaphore().sharedCount(); }
