#pragma once
// The configuration as the configurator left it in the machine's shared-memory segment: read
// when the segment is complete and current (its sources unchanged since it was built), else
// from the sources themselves.
#include <sys/types.h>

#include <string>

#include "config/ConfigReader.h"
#include "wire/BvType.h"

class BvCluster;
class BvMasterConfig;
class BvShmConfig;

namespace brev {

// The segment's buffer types of the cluster-wide lines (beside the six stanza buffers).
constexpr BV_Type kShmGlobalsPlain = 236;
constexpr BV_Type kShmGlobalsExpandable = 237;
// The types of the eight raw buffers in the segment, in the buffers' order.
constexpr BV_Type kShmBufferTypes[8] = {2, 9, 5, 117, 176, 3, kShmGlobalsPlain, kShmGlobalsExpandable};
// The buffer of the configuration's image (BvCluster::encodeImage), which the programs read;
// a number of the segment's own, no element type.
constexpr BV_Type kShmConfigImage = -2;

// The key the configurator tries first: the master configuration file's BrevConfigShmKey,
// else, when that line says 0, BREV_SHM_KEY; else the first generated key.
key_t firstShmKey(const BvMasterConfig& master);
// The user id of the administrator (BrevUserid), whom the segment's checks trust beside root;
// 0 when there is no such user.
uid_t shmAdministrator(const BvMasterConfig& master);

class ShmConfigReader : public ConfigReader {
public:
    BvCluster* read(string& error) override;

    // What the segment's source data records: the master configuration file and every file
    // read (path, change time, size, inode), or the database and its change times.
    static std::string sourceData(const BvMasterConfig& master, const BvCluster& cluster);
    // True when the segment is complete and its sources are as it recorded them. The
    // database's times are asked only with `askDatabase`; readers trust the configurator,
    // which rebuilds the segment at every refresh when the database changed.
    static bool isUpToDate(const BvShmConfig& seg, const BvMasterConfig& master, bool askDatabase = true);
    // The same for source data already copied out of the segment.
    static bool sourcesUnchanged(const std::string& recorded, const BvMasterConfig& master, bool askDatabase);
    // The configuration of a complete, current segment, or null.
    static BvCluster* fromSegment(const BvMasterConfig& master, string& why);
    // A program reads its configuration before it opens its log: once the log is open, this
    // writes there where the last configuration came from, when that was the segment (once).
    static void noteSource();
};

// The master's reader: runs the configurator (`program -r`), which builds the segment and
// hands the raw configuration back over a pipe; when it cannot, the segment or the sources
// are read as ShmConfigReader does.
class ConfiguratorStartupReader : public ConfigReader {
public:
    explicit ConfiguratorStartupReader(std::string program) : program_(std::move(program)) {}
    BvCluster* read(string& error) override;

private:
    std::string program_;
};

}  // namespace brev
