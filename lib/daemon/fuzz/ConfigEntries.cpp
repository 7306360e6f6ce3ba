// The configuration layer's readers: a configuration file's text (the files, or the text the
// configurator hands a reader), and the parameter records commands send to the daemons.
#include "FuzzHarness.h"
#include <arpa/inet.h>

#include <cstring>

#include "config/BvCluster.h"
#include "config/BvConfigStats.h"
#include "config/BvModifyParms.h"
#include "config/CmdParms.h"
#include "config/RemoteCmd.h"
#include "config/ConfigReader.h"
#include "config/HoldParms.h"
#include "config/RawConfigBuffers.h"
#include "config/RmStartJobStepParms.h"

namespace brev::fuzz {
namespace {

// Reads the text as a configuration and then what a daemon reads at start-up: its machine,
// the managers and administrators, and every keyword the text sets, as this machine and as
// each configured machine sees it.
void configuration(const Input& in) {
    string error;
    BvCluster* c = FileConfigReader::readText(string(in.text()), "fuzz input", error);
    if (!c) return;
    c->get_ref("fuzz");
    (void)c->localMachine();
    (void)c->centralManagers();
    (void)c->admins();
    long long hard = 0, soft = 0;
    for (const string& kw : c->ownKeywords()) {
        (void)c->value(kw.c_str());
        (void)c->limitValue(kw.c_str(), hard, soft);
    }
    for (BvMachineStanza* m : c->machines()) {
        (void)m->addresses();
        for (const string& kw : m->ownKeywords()) (void)m->value(kw.c_str());
    }
    c->rel_ref("fuzz");
}

void anyRecord(const Input& in) {
    RecordReader r(in);
    Element* e = nullptr;
    if (Element::route_decode(r.stream(), e) && e) reencode(e, in);
    disposeElement(e);
}

// One raw configuration buffer as the configuration service sends it, read by the reader the
// configurator gives a buffer of its index: the input's first byte is the index (modulo 8),
// the rest the buffer's bytes.
void rawConfigBuffer(const Input& in) {
    if (in.size == 0) return;
    int index = in.data[0] % kRawBufferCount;
    size_t size = in.size - 1;
    std::vector<char> bytes(4 + size);
    uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(size));
    std::memcpy(bytes.data(), &mark, 4);
    if (size) std::memcpy(bytes.data() + 4, in.data + 1, size);
    datum d{bytes.data(), static_cast<int>(bytes.size())};
    RawConfig raw;
    ConfigStringContainer strings;
    switch (index) {
    case 0: readFromRawBuffer(BV_STANZA_CLASS, d, raw); break;
    case 1: readFromRawBuffer(BV_STANZA_USER, d, raw); break;
    case 2: readFromRawBuffer(BV_STANZA_GROUP, d, raw); break;
    case 3: readMClusterFromRawBuffer(d, raw); break;
    case 4: readMachineGroupFromRawBuffer(d, raw); break;
    case 5: readFromRawBuffer(BV_STANZA_CLUSTER, d, raw); break;
    default: readConfigStringFromRawBuffer(strings, d); break;
    }
}

const Entry kEntries[] = {
    {"configuration", &configuration},
    {"parameter_record", &anyRecord},
    {"cmd_parms", &decodeObject<CmdParms, &makeNew<CmdParms>>},
    {"query_parms", &decodeObject<QueryParms, &makeNew<QueryParms>>},
    {"ctl_parms", &decodeObject<CtlParms, &makeNew<CtlParms>>},
    {"ckpt_parms", &decodeObject<CkptParms, &makeNew<CkptParms>>},
    {"ckpt_update", &decodeObject<CkptUpdateData, &makeNew<CkptUpdateData>>},
    {"hold_parms", &decodeObject<BvHoldParms, &makeNew<BvHoldParms>>},
    {"raw_config_buffer", &rawConfigBuffer},
    {"config_stats", &decodeBody<ConfigStatsMessage>},
    {"modify_parms", &decodeObject<BvModifyParms, &makeNew<BvModifyParms>>},
    {"rm_start_parms", &decodeObject<RmStartJobStepParms, &makeNew<RmStartJobStepParms>>},
    // Commands from another cluster: their routing record, and the records of the central
    // manager's replies that the inbound scheduler daemon reads.
    {"remote_cmd_parms", &decodeObject<RemoteCmdParms, &makeNew<RemoteCmdParms>>},
    {"machine_group_record", &decodeObject<MachineGroupRecord, &makeNew<MachineGroupRecord>>},
    {"cluster_record", &decodeObject<ClusterRecord, &makeNew<ClusterRecord>>},
    // A checkpoint's progress for a command of another cluster, as it comes back.
    {"ckpt_return_data", &decodeObject<CkptReturnData, &makeNew<CkptReturnData>>},
};

}  // namespace

Table configEntries() { return Table(kEntries); }

}  // namespace brev::fuzz
