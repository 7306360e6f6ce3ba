#pragma once
// The raw configuration buffers: a configuration packed into eight byte buffers, as the
// master's configuration service hands it to the configurators of the cluster's machines
// (transaction 79, RawCfgCmd) and as the configurator hands it to the program that started
// it. The layout is described in docs/configuration.md ("Raw configuration buffers"):
//
//   0 classes, 1 users, 2 groups, 3 other clusters ([cluster] stanzas), 4 machine groups,
//   5 the cluster's own stanzas (machines, regions, adapters), 6 the cluster-wide lines
//   without $(...) references, 7 the cluster-wide lines with them.
//
// A stanza buffer is a memory record stream of elements: per stanza a string element with its
// name and then the stanza (ConfigStanzaRecord), ended by one int element -1. A
// configuration-string buffer holds one ConfigStringContainer. The writers take the
// configuration's stanza trees for read one at a time; the readers fill the raw form of the
// file reader (config/ConfigFile.h), from which BvCluster::build makes the configuration.
#include <array>
#include <vector>

#include "config/ConfigFile.h"
#include "wire/Context.h"
#include "wire/NetStream.h"
#include "wire/Transactions.h"

class BvCluster;

namespace brev {

// Element type tags of the two records.
constexpr BV_Type BV_TYPE_CONFIG_STANZA = 235;
constexpr BV_Type BV_TYPE_CONFIG_STRINGS = 236;

// Route words of the buffers: sender kind 13 (the configurator), receiver kind 10 (the
// configuration buffers), then the transaction the buffers are written for: 79 for the raw
// buffers, 115 for the stanza buffers of the shared-memory configuration.
constexpr int kConfiguratorKind = 13;
constexpr int kConfigBufferKind = 10;
// The number of the stanza buffers of the segment; it names no transaction of the list.
constexpr int kShmBufferNumber = 115;
constexpr unsigned kRawBufferRouteWord = routeWord(kConfiguratorKind, kConfigBufferKind, Trans::RawCfgCmd);
constexpr unsigned kShmBufferRouteWord = routeWord(kConfiguratorKind, kConfigBufferKind, kShmBufferNumber);
static_assert(kRawBufferRouteWord == 0xDA00004Fu && kShmBufferRouteWord == 0xDA000073u);
constexpr int kRawBufferCount = 8;

// One stanza: its kind ("machine", "class", ...), where its header stood, and its lines.
// Travels in the fast-path form: kind, file, line, count, then per line keyword, value,
// file and line.
class ConfigStanzaRecord : public Context {
public:
    BV_Type type() const override { return BV_TYPE_CONFIG_STANZA; }
    BV_Type sub_type() const override { return BV_TYPE_CONFIG_STANZA; }
    const char* type_name() const override { return "ConfigStanzaRecord"; }
    int preferFastPath() const override { return 1; }
    int routeFastPath(BvStream& s) override;

    std::string kind, file;
    int line = 0;
    std::vector<ConfigEntry> entries;
};

// Configuration lines without a stanza (the cluster-wide lines), in the fast-path form:
// count, then per line keyword, value, file and line.
class ConfigStringContainer : public Context {
public:
    BV_Type type() const override { return BV_TYPE_CONFIG_STRINGS; }
    BV_Type sub_type() const override { return BV_TYPE_CONFIG_STRINGS; }
    const char* type_name() const override { return "ConfigStringContainer"; }
    int preferFastPath() const override { return 1; }
    int routeFastPath(BvStream& s) override;

    std::vector<ConfigEntry> entries;
};

// Eight owned byte buffers (malloc'd, as NetStream::route(datum&) gives them on decoding).
class RawConfigBuffers {
public:
    RawConfigBuffers();
    ~RawConfigBuffers();
    RawConfigBuffers(RawConfigBuffers&& o) noexcept;
    RawConfigBuffers& operator=(RawConfigBuffers&& o) noexcept;
    RawConfigBuffers(const RawConfigBuffers&) = delete;
    RawConfigBuffers& operator=(const RawConfigBuffers&) = delete;

    datum& operator[](int i) { return bufs_[i]; }
    const datum& operator[](int i) const { return bufs_[i]; }
    // Frees every buffer (pointer to null, length to 0).
    void clear();
    // Takes over a copy of `bytes` as buffer i.
    void set(int i, const std::vector<char>& bytes);
    long long totalBytes() const;

private:
    std::array<datum, kRawBufferCount> bufs_;
};

// Writes buffers 0 to 5 of the cluster with the route word for `number` (79 or 115).
// Returns 0; throws BvError when a name or a stanza cannot be routed.
int prepareShmBuffers(BvCluster& cluster, int number, RawConfigBuffers& out);
// prepareShmBuffers(79), then buffers 6 and 7.
int prepareRawConfigBuffers(BvCluster& cluster, RawConfigBuffers& out);

// Readers: 1 on success (the -1 marker, or any element that is not a name, ends a buffer),
// 0 on failure after a log line; stanzas read before a failure stay in `raw`.
// Buffers 0, 1, 2 and 5 (`type` BV_STANZA_CLASS, _USER, _GROUP, _CLUSTER).
int readFromRawBuffer(int type, const datum& buf, RawConfig& raw);
// Buffer 4.
int readMachineGroupFromRawBuffer(const datum& buf, RawConfig& raw);
// Buffer 3.
int readMClusterFromRawBuffer(const datum& buf, RawConfig& raw);
// Buffer 6 or 7.
int readConfigStringFromRawBuffer(ConfigStringContainer& strings, const datum& buf);

// All eight, in the configurator's order (5, 4, 3, 0, 1, 2, 6, 7), into `raw`; false at the
// first buffer that does not decode, with `error` naming it.
bool readRawConfigBuffers(const RawConfigBuffers& bufs, RawConfig& raw, std::string& error);

}  // namespace brev
