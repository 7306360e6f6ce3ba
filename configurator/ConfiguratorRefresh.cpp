// The refresh of the configuration segment, the raw configuration from the master's
// configuration service (79) and to the parent (-r), and the deregistration (224).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvMasterConfig.h"
#include "config/ConfigReader.h"
#include "config/DatabaseConfigReader.h"
#include "config/RawConfigBuffers.h"
#include "config/ShmConfigReader.h"
#include "configurator/Configurator.h"
#include "core/BvError.h"
#include "core/Log.h"
#include "daemon/MachineQueue.h"
#include "daemon/TransAction.h"
#include "model/Machine.h"
#include "wire/BvStream.h"

namespace {

constexpr uint64_t D_CONFIGURATOR = 0x80000;

// The configuration service's client side: RawCfgCmd (79) into `bufs`, DeregisterHostCmd (224).
class RawConfigOutboundConfiguratorTx : public OutboundTransAction {
public:
    // Keeps a reference to the caller's buffers, so they must outlive the transaction. status is
    // what sendTransactionToConfigServer goes by: it stays 0 if do_command never gets to run, and
    // the next server is tried.
    explicit RawConfigOutboundConfiguratorTx(brev::RawConfigBuffers& bufs)
        : OutboundTransAction(Trans::RawCfgCmd, BV_SOCK_STREAM), bufs_(bufs) {
        senderKind = BV_API_PROCESS;
        receiverKind = BV_MASTER;
        status = 0;  // until the server has answered
    }
    // Ends the request record, then reads the answer: an acknowledgement and, only when that is 0,
    // a count and the raw buffers in the same record. status 0 sends the caller on to the next
    // server; status 1 ends the search, even where no buffers came.
    void do_command() override {
        static const char* fn = __PRETTY_FUNCTION__;
        const char* server = machine ? machine->name().c_str() : "";
        BvStream& s = *stream;
        if (!s.endofrecord(TRUE)) {
            dprintfx(D_ALWAYS, "%s: Cannot send end of record to %s.\n", fn, server);
            status = 0;
            return;
        }
        dprintfx(D_CONFIGURATOR, "%s: ConfigStats transaction sent.\n", fn);
        s.decode();
        int ack = 0;
        if (!s.route(ack)) {
            dprintfx(D_ALWAYS, "%s Error receiving acknowledgement from %s.\n", fn, server);
            status = 0;
            return;
        }
        dprintfx(D_CONFIGURATOR, "%s: ConfigStats acknowledgement, %d, received.\n", fn, ack);
        // Set before the acknowledgement is looked at, so -1 and unknown values count as an
        // answer: the search stops with the buffers still empty, and getRawConfigFromServer then
        // fails to decode them. Only -2 puts status back to 0.
        status = 1;
        if (ack == -1) {
            dprintfx(D_ALWAYS, "%s Brevane on %s is not configured to use a database.\n", fn, server);
            return;
        }
        if (ack == -2) {
            dprintfx(D_ALWAYS, "%s The master daemon on %s was unable to provide configuration statistics.\n", fn, server);
            status = 0;
            return;
        }
        if (ack != 0) return;
        int count = 0;
        if (!s.route(count)) {
            dprintfx(D_ALWAYS, "%s: Error receiving buffer_count from %s.\n", fn, server);
            status = 0;
            return;
        }
        dprintfx(D_CONFIGURATOR, "%s Receiving count of raw buffers = %d from %s.\n", fn, count, server);
        // Checked before a buffer is read, because count is the loop's bound and bufs_ has
        // kRawBufferCount entries. A server that announces 7 where 8 are expected leaves the
        // buffers empty and status at 1, so the refresh fails without asking another server.
        if (count != brev::kRawBufferCount) {
            dprintfx(D_ALWAYS, "%s: %d raw buffers received from %s, %d expected.\n", fn, count, server,
                     brev::kRawBufferCount);
            return;
        }
        for (int i = 0; i < count; ++i) {
            if (!s.route(bufs_[i])) {
                dprintfx(D_ALWAYS, "%s: Error receiving raw buffer from %s.\n", fn, server);
                status = 0;
                // Drops the buffers already received, so that a half-filled set is not mixed with
                // what the next server sends.
                bufs_.clear();
                return;
            }
            dprintfx(D_CONFIGURATOR, "%s: Received raw buffer from %s.\n", fn, server);
        }
        s.skiprecord();
    }
    _reinit_rc reInit(int attempt) override { return attempt < 2 ? REINIT_RETRY : REINIT_GIVE_UP; }

private:
    brev::RawConfigBuffers& bufs_;
};

// Tells a configuration server to drop this host. The request carries no data of its own and no
// answer is read, so status 1 means that the record was sent, not that the server has acted on it.
class DeregisterHostTx : public OutboundTransAction {
public:
    DeregisterHostTx() : OutboundTransAction(Trans::DeregisterHostCmd, BV_SOCK_STREAM) {
        senderKind = BV_API_PROCESS;
        receiverKind = BV_MASTER;
        status = 0;  // until it was sent
    }
    void do_command() override { status = stream->endofrecord(TRUE) ? 1 : 0; }
    _reinit_rc reInit(int attempt) override { return attempt < 2 ? REINIT_RETRY : REINIT_GIVE_UP; }
};

// Runs the request on the first configuration server that takes it; -1 when none does.
int sendTransactionToConfigServer(const BvMasterConfig& master, OutboundTransAction* (*make)(void*), void* arg) {
    std::vector<string> servers = master.configServers();
    dprintfx(D_CONFIGURATOR, "There are %d machine(s).\n", (int)servers.size());
    for (const string& entry : servers) {
        std::string host = entry.str();
        int port = 9601;
        size_t colon = host.rfind(':');
        if (colon != std::string::npos) {
            port = atoi(host.c_str() + colon + 1);
            host.resize(colon);
        }
        BvMachine* m = dynamic_cast<BvMachine*>(Machine::get_machine(host.c_str()));
        if (!m || port <= 0) continue;
        // Each server gets a new transaction, since status belongs to one exchange. The reference
        // taken here keeps the object alive until status has been read, whatever the queue
        // releases when it is done.
        OutboundTransAction* t = make(arg);
        t->get_ref("sendTransactionToConfigServer");
        queueTransaction(m, "MasterConfigService", port, t, BV_SOCK_STREAM, 0);
        // Read as soon as queueTransaction returns, so this counts on the queue running the
        // transaction synchronously; one still waiting would show the 0 its constructor set.
        int ok = t->status;
        t->rel_ref("sendTransactionToConfigServer");
        if (ok) return 0;
    }
    dprintfx(D_ALWAYS, "%s: No server could be used to retrieve configuration data.\n", __PRETTY_FUNCTION__);
    return -1;
}

}  // namespace

// The configuration read from the master's configuration service.
static BvCluster* getRawConfigFromServer(const BvMasterConfig& master, brev::RawConfigBuffers& bufs) {
    // The lambda captures nothing, as it has to convert to a plain function pointer; the buffers
    // travel through the void* argument instead. They stay filled after the return, and the caller
    // writes those same buffers to the segment.
    if (sendTransactionToConfigServer(
            master, [](void* a) -> OutboundTransAction* {
                return new RawConfigOutboundConfiguratorTx(*static_cast<brev::RawConfigBuffers*>(a));
            },
            &bufs) != 0)
        throw new BvError(1, "%s: Failed to get configuration data from any configuration server.\n",
                          "Brev_configurator");
    brev::RawConfig raw;
    std::string err;
    string error;
    BvCluster* c = nullptr;
    // Both failures, undecodable buffers and a configuration that cannot be built, log their own
    // reason here and leave c null, so one exception covers them.
    if (!brev::readRawConfigBuffers(bufs, raw, err)) dprintfx(D_ALWAYS, "%s\n", err.c_str());
    else if (!(c = BvCluster::build(raw, error))) dprintfx(D_ALWAYS, "%s\n", error.c_str());
    if (!c)
        throw new BvError(1, "%s: Failed read configuration data from all raw configuration buffers.\n",
                          "Brev_configurator");
    return c;
}

// Writes two records: the count alone, then all the buffers together. The parent has to skip to
// the next record after the count before it reads the first buffer.
static void sendRawConfigBuffs(BvStream* out, const brev::RawConfigBuffers& bufs) {
    static const char* fn = __PRETTY_FUNCTION__;
    dprintfx(D_CONFIGURATOR, "Writing count of raw buffers to parent.\n");
    int count = brev::kRawBufferCount;
    if (!out || !out->route(count) || !out->endofrecord(TRUE))
        throw new BvError(1, "%s: Unable to send count of raw buffers to parent.\n", fn);
    for (int i = 0; i < count; ++i) {
        // A local datum because bufs is const and route, which serves both directions, needs
        // something it may modify.
        datum d = bufs[i];
        if (!out->route(d))
            throw new BvError(1, "%s: Error occurred during transmission of raw config buffer to the parent process.\n", fn);
    }
    if (!out->endofrecord(TRUE))
        throw new BvError(1, "%s: Error occurred during transmission of raw config buffer to the parent process.\n", fn);
}

void deregisterLocalHost(unsigned) {
    string err;
    std::unique_ptr<BvMasterConfig> master = BvMasterConfig::read(err);
    if (!master) return;
    char host[1024] = {0};
    // One byte less than the array, which starts zeroed, so that a name cut off at the limit still
    // ends in a null.
    gethostname(host, sizeof host - 1);
    string name = BvConfig::localHostName();
    if (master->databaseBacked()) {
        // The database is the one of the configuration this machine's segment holds, installed
        // as the process's configuration; without a readable segment nothing is deregistered.
        string why;
        BvCluster* c = brev::ShmConfigReader::fromSegment(*master, why);
        if (!c) {
            dprintfx(D_CONFIGURATOR, "No configuration segment to deregister this host from: %s\n", why.c_str());
            return;
        }
        // Gives up master, which must not be used after this; fromSegment above was its last
        // reader. The configuration is installed next because deregisterHost is given only a name
        // and works on the process's configuration.
        c->setMasterConfig(std::move(master));
        BvConfig::install(c);
        dprintfx(D_CONFIGURATOR, "Deregistering host %s\n", name.empty() ? host : name.c_str());
        BvConfig::deregisterHost(name.empty() ? host : name.c_str());
    } else if (!master->configServers().empty()) {
        // The result is ignored: when no server takes the request, the log line is the only trace
        // and the removal goes on.
        sendTransactionToConfigServer(*master, [](void*) -> OutboundTransAction* { return new DeregisterHostTx(); },
                                      nullptr);
    }
}

int BvConfigToShm::read() {
    string err;
    std::unique_ptr<BvMasterConfig> master = BvMasterConfig::read(err);
    if (!master) throw new BvError(1, "%s: Unable to obtain master configuration data.\n", "Brev_configurator");

    // The first key: the configured one, else BREV_SHM_KEY (root's environment only reaches
    // here), else the first generated key.
    key_t key = brev::firstShmKey(*master);
    // Counts keys tried, the first one included. The increment below yields 2 to 254 for generated
    // keys, so 254 keys are tried before the run gives up when the count reaches 255.
    int attempt = 1;
    bool newKey = false;
    std::unique_ptr<BvShmConfig> seg;
    for (;;) {
        try {
            seg = std::make_unique<BvShmConfig>(key, BvShmConfig::CREATE, brev::shmAdministrator(*master));
            seg->lock();
            seg->attachShm();
            // Leaves the loop with the segment locked and attached. A false result is handled like
            // an exception from the calls above: the key is taken to be unusable and the next is
            // tried.
            if (seg->verifyShm()) break;
        } catch (BvError* e) {
            e->explain(D_ALWAYS);
            delete e;
        }
        // Lets go of the rejected segment before another key is tried.
        seg.reset();
        if (++attempt >= 255) {
            fprintf(stderr, "Reach the max retry count of generate shm key!\n");
            throw new BvError(1, "%s: Reach the max retry count of generate shm key!", __PRETTY_FUNCTION__);
        }
        key = brev::generateShmKey(attempt);
        newKey = true;
    }

    struct ipc_perm perm;
    // A segment still in the unfinished mode holds no complete configuration, so this run is going
    // to build one; this system's other segments are removed first, sparing the one at key. A
    // failure here is dropped, as the refresh can go on without it. Setting BREV_CONFIG keeps the
    // others.
    if (seg->getShmPerm(perm) == 0 && (perm.mode & 0777) == BvShmConfig::kModeUnfinished && !getenv("BREV_CONFIG")) {
        try {
            deleteShm(key, nullptr, nullptr);
        } catch (BvError* e) {
            delete e;
        }
    }
    auto release = [&] { seg.reset(); };
    // With unchanged sources nothing is rewritten. MODE_RAW and MODE_PARSE still need the
    // configuration read, but seg is null from here on, which makes the write step below pass over
    // the segment.
    if (brev::ShmConfigReader::isUpToDate(*seg, *master)) {
        release();
        if (!(modes_ & (Configurator::MODE_RAW | Configurator::MODE_PARSE))) return 0;
    }

    BvCluster* cluster = nullptr;
    brev::RawConfigBuffers bufs;
    std::string source;
    try {
        string error;
        if (master->databaseBacked()) {
            cluster = DatabaseConfigReader().read(error);
        } else if (!master->configFiles().empty()) {
            cluster = FileConfigReader().read(error);
        } else if (!master->configServers().empty()) {
            cluster = getRawConfigFromServer(*master, bufs);
        } else {
            throw new BvError(1, "%s: Wrong source type.\n", __PRETTY_FUNCTION__);
        }
        if (!cluster) throw new BvError(1, "%s: %s\n", "Brev_configurator", error.c_str());
        // Held from here to the end, and released on both the normal path and in the handler,
        // which tests for null because the readers can fail before there is a cluster.
        cluster->get_ref("BvConfigToShm::read");
        // A configuration server has already filled the buffers; for the database and the files
        // they are made from the cluster.
        if (bufs.totalBytes() == 0) brev::prepareRawConfigBuffers(*cluster, bufs);
        if (modes_ & Configurator::MODE_RAW) sendRawConfigBuffs(toParent, bufs);
        if (master->databaseBacked() && (modes_ & Configurator::MODE_REGISTER)) {
            // The registration goes to the database of the configuration just read.
            if (BvConfig::this_cluster != cluster) BvConfig::install(cluster);
            string host = BvConfig::localHostName();
            BvConfig::registerHost(host.c_str(), host.c_str());
        }
        if (seg) {
            // A key other than the first choice is written into the master configuration file,
            // so the next run and every reader find it there.
            if (newKey) saveShmKey((int)key, master->fileName().str());
            // Taken after saveShmKey, since that rewrites the master configuration file and the
            // source data records its times, size and hash. Taken earlier, it would describe the
            // replaced file and the new segment would look out of date at once.
            source = brev::ShmConfigReader::sourceData(*master, *cluster);
            seg->updateConfigSourceData(source);
            for (int i = 0; i < brev::kRawBufferCount; ++i) seg->writeBuffer(bufs[i], brev::kShmBufferTypes[i]);
            // The programs read the configuration's image: the same configuration, built and
            // checked here once, taken in without parsing.
            std::string image = cluster->encodeImage();
            seg->writeBuffer(datum{image.data(), (int)image.size()}, brev::kShmConfigImage);
            // Has to come last: it turns the mode from unfinished to complete, and readers refuse
            // an unfinished segment. An exception before this point therefore leaves nothing that
            // they would take for a configuration.
            seg->commit();
        }
    } catch (...) {
        if (cluster) cluster->rel_ref("BvConfigToShm::read");
        release();
        throw;
    }
    cluster->rel_ref("BvConfigToShm::read");
    release();
    return 0;
}
