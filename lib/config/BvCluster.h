#pragma once
// The configuration of this cluster: global keyword lines, stanzas, and the settings every
// daemon reads (ports, directories, managers, administrators, machines). Reached through
// BvConfig::this_cluster. Lookups on the cluster start at this machine's stanza (see
// BvConfig.h), so `this_cluster->value("SPOOL")` is this machine's spool directory.
#include <netinet/in.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "config/BvConfig.h"
#include "config/BvMCluster.h"
#include "config/BvMasterConfig.h"
#include "config/BvStanza.h"
#include "config/VelmoraVipClient.h"

class BvConfigStats;

// The bytes of a configuration image (BvCluster::encodeImage) and the file names decoded from
// it, shared by the stanzas whose lines are still to be decoded.
struct ConfigImageData {
    std::string bytes;
    std::vector<std::string> names;
};

namespace brev {
struct RawConfig;

// The daemon kinds that have their own program, log, debug and port keywords.
enum class DaemonKind { Master, Schedd, Startd, Starter, Negotiator, ResourceMgr, RegionMgr, Kbdd };

// Keyword prefix of a kind: "MASTER", "SCHEDD", "STARTD", "STARTER", "NEGOTIATOR",
// "RESOURCE_MGR", "REGION_MGR", "KBDD".
const char* daemonPrefix(DaemonKind k);
// Debug keyword of a kind: "MASTER_DEBUG", "SCHEDD_DEBUG", "STARTD_DEBUG", "STARTER_DEBUG",
// "NEGOTIATOR_DEBUG", "RESD_DEBUG", "REGM_DEBUG", "KBDD_DEBUG".
const char* daemonDebugKeyword(DaemonKind k);
}  // namespace brev

class BvCluster : public BvConfig {
public:
    BvCluster();
    ~BvCluster() override;

    // Builds a cluster from what the reader parsed; checks every value (types, $(...)
    // references, loops). On a fault returns null and sets `error` ("<file>, line <n>: ...").
    static BvCluster* build(const brev::RawConfig& raw, string& error);

    // The configuration as a flat image of its files, lines and stanzas, which fromImage
    // turns back into the same configuration without parsing or checking it again (the
    // configurator writes it into the configuration segment from a configuration it built).
    // fromImage decodes each stanza's lines at its first lookup; it answers null with `error`
    // set when the image is damaged.
    std::string encodeImage() const;
    static BvCluster* fromImage(std::shared_ptr<ConfigImageData> image, string& error);

    // --- stanzas ------------------------------------------------------------------------
    // This machine's stanza (BvConfig::localHostName), or null when it is not configured.
    BvMachineStanza* localMachine() const;
    // By name, short or full form; null when unknown. "default" is not a machine.
    BvMachineStanza* machine(const string& name) const;
    // The configured machine with this address, or null (the peer check of connections).
    BvMachineStanza* machineByAddress(const in_addr& addr) const;
    BvMachineStanza* machineByAddress(const char* dotted) const;
    // Every machine stanza in file order, without "default".
    const std::vector<BvMachineStanza*>& machines() const { return machineList_; }
    // Stanzas of one type in file order ("default" stanzas included).
    std::vector<BvConfig*> stanzas(int type) const;
    // Stanza by name and type without a reference, or null.
    BvConfig* stanza(const string& name, int type) const;
    // The ordered index of a type's stanzas by name (see BvConfig::select_tree).
    BT_Path* tree(int type);
    // Adds a stanza (or answers the one of that name); null for an unknown type.
    BvConfig* addStanza(const string& name, int type);
    BvClass* findClass(const string& name) const;
    // The region with a reference taken (release with rel_ref), or null.
    BvRegion* getRegion(const string& name) const;

    // --- settings -----------------------------------------------------------------------
    std::vector<string> admins() const { return listValue("BREV_ADMIN"); }
    bool isAdmin(const string& user) const;
    // First entry is the primary; later ones are alternates.
    std::vector<string> centralManagers() const { return listValue("CENTRAL_MANAGER_LIST"); }
    std::vector<string> resourceManagers() const { return listValue("RESOURCE_MGR_LIST"); }
    // The files of this machine's spool directory in which its master keeps the name of each
    // role's current manager, and the path of one ("" when there is no spool directory).
    static constexpr const char* kCentralManagerRecord = "failover_cm";
    static constexpr const char* kResourceManagerRecord = "failover_resd";
    static constexpr const char* kRegionManagerRecord = "failover_regmgr";
    string managerRecordPath(const char* record) const;
    // The manager a daemon starting now addresses: the current one, as this machine's master
    // last recorded it, when that is one of `candidates`; else the first candidate ("" when
    // there is none). A daemon started again while an alternate holds the role goes to the
    // alternate, not to a primary that may hang.
    string currentManager(const char* record, const std::vector<string>& candidates) const;
    // The resource manager candidates in the order a client tries them: the current one
    // first, then the rest of the list in its order.
    std::vector<string> resourceManagersInTurn() const;
    bool machineAuthenticate() const { return boolValue("MACHINE_AUTHENTICATE", false); }
    bool allowRootJobs() const { return boolValue("ALLOW_ROOT_JOBS", false); }
    string mailProgram() const { return value("MAIL"); }
    // Consumable resources the cluster enforces (ENFORCE_RESOURCES; empty: none), whether
    // it enforces a named one (case-insensitive), and whether a machine takes part.
    std::vector<string> enforcedResources() const { return listValue("ENFORCE_RESOURCES"); }
    bool enforcesResources() const { return !enforcedResources().empty(); }
    bool enforcesResource(const char* name) const;
    bool machineEnforcesResources(const BvMachineStanza* m) const;

    // Directories of a machine (this machine when `m` is null).
    string logDir(const BvMachineStanza* m = nullptr) const { return on(m, "LOG"); }
    // Where full logs are saved; none (the default): a full log replaces "<log>.old".
    string savelogsDir(const BvMachineStanza* m = nullptr) const { return on(m, "SAVELOGS"); }
    string spoolDir(const BvMachineStanza* m = nullptr) const { return on(m, "SPOOL"); }
    string executeDir(const BvMachineStanza* m = nullptr) const { return on(m, "EXECUTE"); }
    string commDir(const BvMachineStanza* m = nullptr) const { return on(m, "COMM"); }
    string releaseDir(const BvMachineStanza* m = nullptr) const { return on(m, "RELEASEDIR"); }
    string binDir(const BvMachineStanza* m = nullptr) const { return on(m, "BIN"); }
    // The spool directory every resource-manager candidate uses (job-key ranges survive a
    // failover): RESOURCE_MGR_SPOOL, else the SPOOL of the first RESOURCE_MGR_LIST machine.
    string resourceManagerSpool() const;

    // Per daemon kind, on a machine (this machine when `m` is null).
    string program(brev::DaemonKind k, const BvMachineStanza* m = nullptr) const;
    string args(brev::DaemonKind k, const BvMachineStanza* m = nullptr) const;  // the -C string
    string logFile(brev::DaemonKind k, const BvMachineStanza* m = nullptr) const;
    long long maxLogSize(brev::DaemonKind k, const BvMachineStanza* m = nullptr) const;
    long long logBufferSize(brev::DaemonKind k, const BvMachineStanza* m = nullptr) const;
    bool truncLogOnOpen(brev::DaemonKind k, const BvMachineStanza* m = nullptr) const;
    string debugFlags(brev::DaemonKind k, const BvMachineStanza* m = nullptr) const;
    // <PREFIX>_STREAM_PORT / <PREFIX>_DGRAM_PORT of the kind on the machine; 0 when the
    // kind has no such port.
    int streamPort(brev::DaemonKind k, const BvMachineStanza* m = nullptr) const;
    int dgramPort(brev::DaemonKind k, const BvMachineStanza* m = nullptr) const;
    int scheddStatusPort(const BvMachineStanza* m = nullptr) const {
        return static_cast<int>(machineInt(m, "SCHEDD_STATUS_PORT"));
    }
    int masterConfigPort(const BvMachineStanza* m = nullptr) const {
        return static_cast<int>(machineInt(m, "MASTER_CONFIG_PORT"));
    }

    // A keyword on a given machine (this machine when `m` is null).
    string on(const BvMachineStanza* m, const char* kw) const;
    long long machineInt(const BvMachineStanza* m, const char* kw) const;

    // The master configuration file this configuration was read with (null when built
    // without one).
    BvMasterConfig* masterConfig() const { return master_.get(); }
    void setMasterConfig(std::unique_ptr<BvMasterConfig> m) { master_ = std::move(m); }
    // The configuration files read, in order.
    const std::vector<string>& files() const { return files_; }

    // --- multicluster (config/BvMCluster.h) -----------------------------------------------
    // This cluster's name among the clusters (CLUSTER_NAME).
    string clusterName() const { return value("CLUSTER_NAME"); }
    // Whether multicluster processing is on: MULTICLUSTER is true and it was not switched off
    // since (setMulticlusterOff: the TLS environment could not be set up).
    int multiclusterOn() const;
    void setMulticlusterOff() const { multiclusterOff_ = 1; }
    // This cluster first, then the other clusters in file order; empty when multicluster
    // processing is not configured. Owned by this configuration.
    const std::vector<BvMCluster*>& mclusters() const;
    // Whether mclusters() was built already (callers under the configuration's own locks
    // look only then: building reads this machine's values).
    bool mclustersBuilt() const { return mcBuilt_.load(); }
    // This cluster's object with a reference taken (rel_ref), or null when not in a
    // multicluster configuration.
    BvMCluster* getMCluster() const;
    // Another configured cluster by name, with a reference, or null.
    BvMCluster* getRemoteCluster(const string& name) const;
    // The main scale-across cluster (SCALE_ACROSS_MAIN), with a reference, or null.
    BvMCluster* getMainCluster() const;

    // The vipserver client of a network from VIPSERVER_LIST (entries "network=address:port"),
    // made at the first look-up and owned by this configuration; null when the network has
    // none. An empty name takes the list's first entry (a step that names no network).
    VelmoraVipClient* findVipserver(const string& network);
    // Whether this cluster is the main scale-across cluster (its own object has
    // SCALE_ACROSS_MAIN), or takes part in scale-across without being the main one; both
    // false while multicluster processing is off or this cluster has no object.
    bool isScaleAcrossMain() const;
    bool isScaleAcrossLocal() const;
    // Asks a remote cluster for its central manager's contact through this cluster's own
    // object (BvMCluster::requestRemoteCMContact), under the configuration's read lock.
    int requestRemoteCMContact(BvMCluster* cluster) const;
    // 1 when the name is this cluster's.
    int isThisMyLocalCluster(const string& name) const;
    // Whether this machine (or `machine`) is an inbound / outbound scheduler daemon of this
    // cluster towards that configured cluster, or any gateway at all (inbound, outbound or a
    // central manager of this cluster).
    int amIInboundMachine(const string& cluster, const string& machine = string()) const;
    int amIOutboundMachine(const string& cluster, const string& machine = string()) const;
    int amIGatewayMachine(const string& machine = string()) const;
    // The inbound scheduler daemons of a configured cluster, in configuration order: 0, or
    // -1 with a text for the user when the cluster is not configured.
    int getRemoteInboundScheddList(const string& cluster, std::vector<string>& list, string& error) const;
    // This cluster's outbound scheduler daemons (OUTBOUND_HOSTS of its own stanza, each
    // serving every other cluster), in configuration order, for a configured cluster: 0, or
    // nonzero (the list empty) when the cluster is not configured or there is none.
    int getLocalOutboundScheddList(const string& cluster, std::vector<string>& machines) const;
    // The gateway of another cluster at that address (its cluster in *cluster), or null.
    const BvGateway* remoteGatewayByAddress(const in_addr& a, BvMCluster** cluster) const;
    // TLS between clusters: this cluster's private key, its certificate and the directory of
    // the certificates of the clusters it accepts.
    string clusterKeyFile() const { return value("CLUSTER_KEY_FILE"); }
    string clusterCertFile() const { return value("CLUSTER_CERT_FILE"); }
    string clusterAuthorizedKeys() const { return value("CLUSTER_AUTHORIZED_KEYS"); }
    // Settings of the work between clusters.
    long long scaleAcrossTimeout() const { return intValue("SCALE_ACROSS_TIMEOUT", 300); }
    string clusterMetric() const { return value("CLUSTER_METRIC"); }
    string clusterUserMapper() const { return value("CLUSTER_USER_MAPPER"); }
    // Seconds an installation exit between clusters may run; it is then killed and fails.
    long long clusterExitTimeout() const {
        long long v = intValue("CLUSTER_EXIT_TIMEOUT", 60);
        return v > 0 ? v : 1;
    }

    // --- configuration database (DatabaseConfigReader) -------------------------------------
    // The statistics of the read when this configuration came from the database, else null.
    BvConfigStats* dbStats() const { return dbStats_; }
    // Takes a reference on the statistics (and gives up the previous ones).
    void setDbStats(BvConfigStats* stats);

protected:
    const BvConfig* lookupStart() const override;
    std::string hostForExpansion() const override;

private:
    // Another configured cluster by name, without a reference (the list holds it), or null.
    BvMCluster* remoteCluster(const string& name) const;
    void add(BvConfig* stanza);
    static BvConfig* newStanza(int type, const string& name);
    // Each stanza's fallback: a machine's the "default" machine (the cluster for that one),
    // another stanza's the "default" of its kind.
    void linkFallbacks();
    struct Tree;
    std::map<int, std::unique_ptr<Tree>> trees_;
    std::mutex treesLock_;
    std::mutex vipLock_;
    std::map<std::string, std::unique_ptr<VelmoraVipClient>> vipClients_;
    bool check(string& error) const;
    bool checkMulticluster(string& error) const;
    void buildMClusters() const;
    mutable std::once_flag mcOnce_;
    mutable std::vector<BvMCluster*> mclusters_;
    mutable std::atomic<int> multiclusterOff_{0};
    mutable std::atomic<bool> mcBuilt_{false};

    std::vector<BvConfig*> all_;
    std::vector<BvMachineStanza*> machineList_;
    BvMachineStanza* defaultMachine_ = nullptr;
    std::unique_ptr<BvMasterConfig> master_;
    std::vector<string> files_;
    BvConfigStats* dbStats_ = nullptr;
    // This machine's stanza, found once per host name.
    mutable std::mutex localLock_;
    mutable bool localKnown_ = false;
    mutable string localName_;
    mutable BvMachineStanza* local_ = nullptr;
};
