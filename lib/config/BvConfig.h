#pragma once
// Configuration objects. A configuration is read from files (docs/configuration.md) into one
// BvCluster, which holds the cluster-wide keyword lines and the stanzas (machines, classes,
// users, groups, other clusters, machine groups, regions). Every object answers keywords by
// name (upper case; lookups ignore case) through its fallback chain:
//   machine stanza -> machine "default" stanza -> the cluster's global lines -> built-in default
//   class/user/group/... stanza -> that kind's "default" stanza -> built-in default
//   BvCluster itself -> this machine's stanza -> machine "default" -> global lines -> default
// so a daemon reads its own machine's value with BvConfig::this_cluster->value("SPOOL").
// Values may refer to other keywords as $(KEYWORD); $(HOST) is the machine the lookup is for
// and $(NAME) the stanza's name. References are expanded at lookup, in the lookup's context.
//
// Reading and rereading: BvConfig::readConfiguration() (see below). A reread builds a new
// BvCluster and installs it as BvConfig::this_cluster; the previous one stays valid (it is
// never freed while the process runs), so a pointer obtained earlier never dangles. Code that
// must see one consistent configuration across several reads holds SemaphoreConfig for read;
// a reconfiguration holds it for write around readConfiguration().
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/String.h"
#include "model/MachineName.h"
#include "wire/Context.h"
#include "thread/Semaphore.h"

class BvCluster;
class BvConfigDBTimes;
class BvConfigStats;
class BvMasterConfig;
class ConfigReader;
class BT_Path;
struct ConfigImageData;

// Stanza types, the values `find_stanza` and `get_stanza` take.
enum BvStanzaType {
    BV_STANZA_ADAPTER = 0,
    BV_STANZA_CLASS = 2,
    BV_STANZA_CLUSTER = 3,
    BV_STANZA_MACHINE = 4,
    BV_STANZA_GROUP = 5,
    BV_STANZA_MACHINE_GROUP = 7,
    BV_STANZA_REGION = 8,
    BV_STANZA_USER = 9,
};

// A named configuration object (a Context) with a labelled reference count. A new object
// has count 0; the configuration that holds it takes one reference, `find_stanza` hands out
// another; the last rel_ref destroys it.
class ConfigContext : public Context {
public:
    explicit ConfigContext(const string& name);
    ~ConfigContext() override;
    ConfigContext(const ConfigContext&) = delete;
    ConfigContext& operator=(const ConfigContext&) = delete;
    const char* type_name() const override { return "ConfigContext"; }

    string getMyName() const { return name_; }
    const string& name() const { return name_; }
    int refCount() const { return refCount_; }
    // 1 when the object is held more than once, else 0.
    int inUse() const { return refCount_ > 1 ? 1 : 0; }
    // Stores the element's value (do_insert), then gives the element up whatever
    // do_insert answered.
    int insert(BV_Specification id, Element* e) override;

protected:
    string name_;
};

class BvConfig : public ConfigContext {
public:
    struct Entry {
        std::string value;  // as written (unexpanded)
        std::string file;   // empty when set by a program
        int line = 0;
    };

    BvConfig(int stanzaType, const string& name);
    ~BvConfig() override;

    int stanzaType() const { return type_; }
    // "machine", "class", ...; the cluster itself is "cluster".
    const char* kindName() const;

    // --- keyword lookup (through the fallback chain; see the top of this file) -------------
    // True when a stanza or global line of the chain sets the keyword (built-in defaults do
    // not count).
    bool isSet(const char* kw) const;
    // The expanded value; the built-in default (or "") when nothing sets it.
    string value(const char* kw) const;
    string value(const char* kw, const char* dflt) const;
    // Whole number; `dflt` when unset or not a number.
    long long intValue(const char* kw, long long dflt = 0) const;
    bool boolValue(const char* kw, bool dflt = false) const;
    // Items separated by blanks or commas.
    std::vector<string> listValue(const char* kw) const;
    // "hard[,soft]" time limit in seconds, -1 = unlimited; false when unset and no default.
    bool limitValue(const char* kw, long long& hard, long long& soft) const;
    // "<file>, line <n>" of the line that sets the keyword, or "" (default or program).
    string where(const char* kw) const;
    // Sets a value from a program (tests, the configurator); later lookups see it.
    void setValue(const char* kw, const string& value);
    // The keywords this object itself sets (upper case), in name order.
    std::vector<string> ownKeywords() const;
    // The lines this object itself sets, by keyword (upper case), as written.
    const std::map<std::string, Entry>& ownEntries() const { return entries(); }
    // An element inserted under an id sets the keyword named after that id to the
    // element's text; the element is not kept.
    int do_insert(BV_Specification id, Element* e) override;

    // --- configuration count -------------------------------------------------------------
    // 1 when this configuration's count equals global_config_count, else 0.
    int isCurrent() const;
    int configCount() const;
    // Sets this configuration's count (0 makes it out of date).
    void set_config_count(int n);

    // Number of configuration reads so far; above 1 means the current read is a reread.
    static std::atomic<int> global_config_count;
    // The configuration in force; null before the first successful read.
    static BvCluster* this_cluster;

    // The stanza of that name and type, with a reference taken (release with rel_ref), or
    // null. Machine names match in short and full form ignoring case. Type 3 with the name
    // "bv_cluster" (or this cluster's name) answers this_cluster itself.
    static BvConfig* find_stanza(const string& name, int type);
    // The same without a reference; valid while this configuration is held (see top).
    static BvConfig* get_stanza(const string& name, int type);
    // The stanzas of a type as an ordered index by name (null before the first read). The
    // path's lock() is the tree's lock: take it around a walk.
    static BT_Path* select_tree(int type);
    // A new stanza of that name and type in this_cluster (or the one already there); null
    // without a configuration or for an unknown type. For a configuration being built (the
    // configurator): no other thread may read it meanwhile.
    static BvConfig* add_stanza(const string& name, int type);

    // --- reading ------------------------------------------------------------------------
    // Reads the configuration through the installed reader (by default the files named by
    // the master configuration file, see BvMasterConfig). On success the new configuration
    // becomes this_cluster, global_config_count is raised and 0 is returned. On a fault -1
    // is returned, `error` names the file, the line and the fault, and the configuration in
    // force is left as it was.
    static int readConfiguration(string& error);
    // Installs the reader used by readConfiguration (takes ownership; null restores the
    // file reader). The shared-memory reader plugs in here.
    static void setReader(ConfigReader* reader);
    // Installs an already built configuration (tests, readers); takes ownership.
    static void install(BvCluster* cluster);
    // Makes a configuration that was in force before a reread the one in force again (a
    // program that refuses what it reread); its machine groups with it.
    static void reinstate(BvCluster* previous);

    // Log the configuration in force under D_STANZAS: every keyword a line of the files sets,
    // with its value as this machine reads it, and the stanzas by kind.
    static void print_btree_info(const char* who);
    static void print_SCHEDD_btree_info() { print_btree_info("Brev_schedd"); }
    static void print_STARTD_btree_info() { print_btree_info("Brev_startd"); }
    static void print_MASTER_btree_info() { print_btree_info("Brev_master"); }

    // Loads the database library ("libodbc.so") and makes the process's connection pool for
    // the data source (`initial` connections opened, at most `max`); false when it cannot.
    static bool initDBConnectionPool(const string& dsn, int initial, int max);

    // --- configuration database (BvConfigDB.cpp) -------------------------------------------
    // The database is the one of the configuration in force (its master configuration file's
    // BrevDB), reached through the process's connection pool (made when missing).
    // Registers `host` as reading its configuration through `server`; a host has one row.
    // 0, or -1 when the database cannot be reached or the statement fails.
    static int registerHost(const char* host, const char* server);
    // Removes the registration of `host` only. 0 or -1.
    static int deregisterHost(const char* host);
    // Appends the registered hosts, in the order of their first registration. 0 or -1.
    static int getRegisteredHostList(std::vector<string>& hosts);
    // The database's change times with a reference taken (release with rel_ref), or null.
    static BvConfigDBTimes* getDBTimes();
    // The statistics of the configuration in force with a reference taken (label
    // "BvConfigStats* BvConfig::configStats()"), or null when it was not read from the
    // database; the caller releases the reference.
    static BvConfigStats* configStats();

    // The name of this machine: the environment variable BREV_HOSTNAME when set (several
    // "machines" of one host in tests), else the value given to setLocalHostName, else the
    // host name.
    static string localHostName();
    static void setLocalHostName(const string& name);

protected:
    friend class BvCluster;
    // Raw entry of `kw` (upper case) along the chain, or null.
    const Entry* lookup(const std::string& kw) const;
    // Expands $(...) references in `raw` with this object as the context.
    std::string expand(const std::string& raw, int depth, std::string* fault) const;
    // The object whose chain a lookup starts from (BvCluster: this machine's stanza).
    virtual const BvConfig* lookupStart() const { return this; }
    // The machine name $(HOST) stands for in this object's context.
    virtual std::string hostForExpansion() const;

    std::string rawLookupExpanded(const std::string& kw, bool* found) const;

    // The lines a stanza of a configuration image (BvCluster::fromImage) has not decoded yet:
    // they are decoded at the stanza's first lookup, once, whichever thread asks.
    struct PendingEntries {
        std::shared_ptr<const ConfigImageData> image;
        size_t offset = 0;
        uint32_t count = 0;
    };
    const std::map<std::string, Entry>& entries() const {
        if (pending_) decodePending();
        return values_;
    }
    std::map<std::string, Entry>& entries() {
        if (pending_) decodePending();
        return values_;
    }
    void decodePending() const;

    int type_;
    const BvConfig* fallback_ = nullptr;
    mutable std::map<std::string, Entry> values_;
    std::unique_ptr<PendingEntries> pending_;
    mutable std::once_flag pendingOnce_;
    int configCount_ = 0;
    mutable Semaphore config_count_lock_{1, 0, "config_count_lock"};
};

// The process-wide configuration lock "Configuration": read while a consistent view of the
// configuration is needed across several reads, write around a reread.
class SemaphoreConfig {
public:
    static void p();   // write
    static void pr();  // read
    static void v();   // release
    static const char* state();
    static int sharedCount();
    static Semaphore& semaphore();
};
