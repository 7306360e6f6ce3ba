// The configuration layer's readers: a configuration file's text (the files, or the text the
// configurator hands a reader), and the parameter records commands send to the daemons.
#include "FuzzHarness.h"
#include <arpa/inet.h>

#include <cstring>

#include "config/BvCluster.h"
#include "config/BvConfigStats.h"
#include "config/CmdParms.h"
#include "config/ConfigReader.h"
#include "config/HoldParms.h"
#include "config/RawConfigBuffers.h"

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

// One raw configuration buffer as the configuration service sends it, read by every reader.
void rawConfigBuffer(const Input& in) {
    std::vector<char> bytes(4 + in.size);
    uint32_t mark = htonl(0x80000000u | static_cast<uint32_t>(in.size));
    std::memcpy(bytes.data(), &mark, 4);
    if (in.size) std::memcpy(bytes.data() + 4, in.data, in.size);
    datum d{bytes.data(), static_cast<int>(bytes.size())};
    RawConfig raw;
    for (int type : {BV_STANZA_CLASS, BV_STANZA_USER, BV_STANZA_GROUP, BV_STANZA_CLUSTER}) readFromRawBuffer(type, d, raw);
    readMachineGroupFromRawBuffer(d, raw);
    readMClusterFromRawBuffer(d, raw);
    ConfigStringContainer strings;
    readConfigStringFromRawBuffer(strings, d);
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
};

}  // namespace

Table configEntries() { return Table(kEntries); }

}  // namespace brev::fuzz
