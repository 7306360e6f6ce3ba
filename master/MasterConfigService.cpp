/*
 * Keeps the raw configuration buffers of a database-backed master and answers other machines'
 * requests about the configuration. openConfigDatabase opens the connection pool and calls
 * refresh, which publishes a set of buffers behind a mutex; the raw configurator transaction takes
 * that set through buffers() and streams it. The statistics transaction compares what was read
 * with the database's times and may run reconfigCmd before it answers. Both replying transactions
 * send an ack first, data only when the ack is 0, and the end of the record last; the
 * deregistration sends nothing back.
 */
#include "master/MasterConfigService.h"

#include <netdb.h>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "config/BvConfigStats.h"
#include "core/BvError.h"
#include "core/DebugFlags.h"
#include "core/Log.h"
#include "master/Master.h"
#include "master/MasterCommands.h"
#include "model/Machine.h"
#include "wire/BvStream.h"

namespace {
const char* peerName(Machine* m) { return m ? m->name().c_str() : "unknown"; }

// Falls back to the process's own master when the transaction carries no argument; the result can
// still be null, so callers test it.
Master* masterOf(void* arg) { return arg ? static_cast<Master*>(arg) : Master::theMaster; }
}  // namespace

// ---------------------------------------------------------------- the buffers

bool BvConfigMaster::refresh(BvCluster& c) {
    // The new set is built without the lock, so requests can keep taking the old one while it is
    // made; only the pointer swap below is guarded.
    auto b = std::make_shared<brev::RawConfigBuffers>();
    try {
        brev::prepareRawConfigBuffers(c, *b);
    } catch (const BvError& e) {
        dprintfx(D_ALWAYS, "%s", e.message().c_str());
        // A failed build drops the previous set too, so buffers() gives null and a request is
        // answered with a count of 0 instead of outdated data.
        clear();
        return false;
    }
    dprintfx(D_DATABASE, "The raw configuration buffers hold %lld bytes.\n", b->totalBytes());
    std::lock_guard<std::mutex> g(mu_);
    bufs_ = std::move(b);
    return true;
}

void BvConfigMaster::clear() {
    std::lock_guard<std::mutex> g(mu_);
    bufs_.reset();
}

std::shared_ptr<const brev::RawConfigBuffers> BvConfigMaster::buffers() const {
    // The returned copy shares ownership, so a caller keeps its set alive even when refresh or
    // clear replaces the member right after the lock is released.
    std::lock_guard<std::mutex> g(mu_);
    return bufs_;
}

// ---------------------------------------------------------------- the master's side

bool Master::configFromDatabase() const {
    BvCluster* c = BvConfig::this_cluster;
    return c && c->masterConfig() && c->masterConfig()->databaseBacked();
}

int Master::configServicePort() const {
    if (BvCluster* c = BvConfig::this_cluster) return c->masterConfigPort();
    struct servent* se = getservbyname("MasterConfigService", "tcp");
    // A services entry holds the port in network byte order, hence ntohs; 9601 serves when there
    // is no cluster and no such entry.
    return se ? ntohs(static_cast<uint16_t>(se->s_port)) : 9601;
}

int Master::startConfigConnectionThread() {
    configListener.port = configServicePort();
    configListener.service = string("MasterConfigService");
    dprintfx(D_DATABASE, "The configuration service listens on port %d.\n", configListener.port);
    return startStreamConnectionThread(&configListener);
}

// The configuration database's share of the parameter set-up: the connection pool of a
// configuration kept in the database, and the raw buffers the configuration service sends.
void Master::openConfigDatabase(bool reread) {
    BvCluster* c = BvConfig::this_cluster;
    // Without a database the old buffers are dropped, so a reread that switches away from one
    // stops serving them. Past this test c and its masterConfig() are known to be non-null.
    if (!configFromDatabase()) {
        rawConfig.clear();
        return;
    }
    string dsn = c->masterConfig()->database();
    if (!BvConfig::initDBConnectionPool(dsn, 10, 20)) {
        if (reread) {
            // A reread never ends the system: the pool in use stays (a failed one replaces
            // nothing), and the daemons keep the configuration they run with until a reread
            // reaches the database again.
            dprintfx(D_ALWAYS,
                     "%s: Cannot open the connection pool of the configuration database %s; the pool in use is "
                     "kept.\n",
                     myName(), dsn.c_str());
            // reconfigCmd clears this flag before its reread and tests it afterwards; when it is
            // set, moveDaemons is skipped and no daemon is told to reread.
            rereadFailed = true;
            rawConfig.refresh(*c);
            return;
        }
        dprintfx(D_ALWAYS,
                 "%s: Cannot open the connection pool of the configuration database %s. Brevane will be "
                 "terminated.\n",
                 myName(), dsn.c_str());
        releaseParent('1');
        // shutdown() turns an exit code of 0 into 1 when this is set, so it is set before
        // sigShutdown starts the shutdown thread.
        startupFailed = 1;
        sigShutdown();
        return;
    }
    rawConfig.refresh(*c);
}

// ---------------------------------------------------------------- RawCfgCmd (79)

void InboundRawConfiguratorTransAction::do_command() {
    static const char* fn = "virtual void InboundRawConfiguratorTransAction::do_command()";
    dprintfx(D_TRANSACTION, "@@@ InboundRawConfiguratorTransAction::do_command\n");
    dprintfx(D_DATABASE, "%s: inbound raw trans action from machine %s.\n", fn, peerName(peer));
    Master* m = masterOf(arg);
    // One shared pointer is held for the whole reply, so the count and the buffers come from the
    // same set even if a reread replaces it meanwhile.
    std::shared_ptr<const brev::RawConfigBuffers> bufs = m ? m->rawConfig.buffers() : nullptr;
    int ack = 0;
    int count = bufs ? brev::kRawBufferCount : 0;
    if (!m || !m->configFromDatabase()) {
        dprintfx(D_ALWAYS, "%s: Brevane is not configured to use a database.\n", fn);
        ack = -1;
    }
    stream.encode();
    bool sent = stream.route(ack) != 0;
    if (!sent) dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", fn, peerName(peer));
    // From here on close means that everything so far was sent: the first failed route ends the
    // loop, and the record is ended only after complete data.
    bool close = sent;
    if (sent && ack == 0) {
        dprintfx(D_DATABASE, "%s: Writing count of raw buffers to configurator.\n", fn);
        if (!stream.route(count)) {
            dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", fn, peerName(peer));
            status = 0;
            return;
        }
        for (int i = 0; i < count && close; ++i) {
            datum d = (*bufs)[i];
            close = stream.route(d) != 0;
        }
        if (!close) dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", fn, peerName(peer));
    } else if (!sent) {
        dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", fn, peerName(peer));
    }
    if (close && !stream.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", fn, peerName(peer));
        close = false;
    }
    status = close ? 1 : 0;
    if (peer) BvConfig::registerHost(peer->name().c_str(), BvConfig::localHostName().c_str());
}

// ---------------------------------------------------------------- DeregisterHostCmd (224)

// The machine to deregister is the sender, as its connection's address names it: a request
// can remove no other machine's registration.
void DeregisterHostCommandIn::do_command() {
    dprintfx(D_TRANSACTION | D_DATABASE, "@@@ DeregisterHostCommandIn::do_command from %s\n", peerName(peer));
    if (!peer) return;
    if (BvConfig::deregisterHost(peer->name().c_str()) != 0)
        dprintfx(D_ALWAYS, "%s: Cannot remove the registration of %s from the configuration database.\n",
                 "virtual void DeregisterHostCommandIn::do_command()", peerName(peer));
}

// ---------------------------------------------------------------- ConfigStats (13)

// The statistics of a configuration kept in the database. The configuration is read again
// first when the master configuration file or the database changed since it was read.
void BvConfigStatsInboundTx::do_command() {
    static const char* fn = "virtual void BvConfigStatsInboundTx::do_command()";
    dprintfx(D_DATABASE, "%s: Received ConfigStats request from machine = %s\n", fn, peerName(peer));
    dprintfx(D_TRANSACTION, "@@@ ConfigStatsCmd  machine = %s\n", peerName(peer));
    Master* m = masterOf(arg);
    auto namesDatabase = [] {
        BvCluster* c = BvConfig::this_cluster;
        return c && c->masterConfig() && !c->masterConfig()->database().empty();
    };
    int ack = 0;
    BvConfigStats* stats = nullptr;
    if (!namesDatabase()) {
        ack = -1;
    } else if (BvConfigDBTimes* times = BvConfig::getDBTimes()) {
        stats = BvConfig::configStats();
        if (stats && (stats->isMasterFileChanged() || stats->differsFrom(*times))) {
            // The old statistics are given back before the reread, and the pointer is cleared so
            // that the release at the end cannot drop them twice.
            stats->rel_ref("BvConfigStats* BvConfig::configStats()");
            stats = nullptr;
            dprintfx(D_ALWAYS, "%s: The configuration has changed; it is read again.\n", fn);
            // This runs within the request: reconfigCmd goes through moveDaemons, which waits for
            // stopped daemons to exit, so the answer can take that long.
            if (m) m->reconfigCmd();
            if (!namesDatabase())
                ack = -1;
            else
                stats = BvConfig::configStats();
        }
        times->rel_ref("BvConfigDBTimes* BvConfig::getDBTimes()");
    } else {
        ack = -2;
    }
    if (ack == -1) dprintfx(D_ALWAYS, "%s: Brevane is not configured to use a database.\n", fn);
    // Catches both a failed time lookup and missing statistics. After it an ack of 0 guarantees a
    // non-null stats, which the encoding below relies on.
    if (ack != -1 && !stats) {
        dprintfx(D_ALWAYS, "%s: Unable to get BvConfigDBStats object.\n", fn);
        ack = -2;
    }
    stream.encode();
    status = stream.route(ack) ? 1 : 0;
    if (!status) dprintfx(D_ALWAYS, "%s: Unable to send acknowledgment to %s.\n", fn, peerName(peer));
    if (ack == 0) {
        dprintfx(D_DATABASE, "Routing BvConfigDBStats.\n");
        stream.setRouteWord(routeWord(13, BV_MASTER, Trans::ConfigStats));
        if (status) status = ConfigStatsMessage::of(*stats).encode(stream);
    }
    if (stats) stats->rel_ref("BvConfigStats* BvConfig::configStats()");
    if (!status || !stream.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "%s: Unable to send data to %s\n", fn, peerName(peer));
        status = 0;
    }
}
