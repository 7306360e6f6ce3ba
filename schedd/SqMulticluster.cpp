// The scheduler daemon between clusters: its TLS environment and listener for the gateways
// of other clusters, the mail to the administrators when that environment cannot be set
// up, and the multicluster answer (QueryMClusterCmd).
#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "daemon/LocalMailer.h"
#include "model/Machine.h"
#include "schedd/SqMulticluster.h"
#include "wire/MClusterMessages.h"
#include "schedd/SqDaemon.h"

void SqDaemon::initMulticluster() {
    // A failure is logged and mailed (sslFailure) and switches multicluster processing off
    // in the configuration in force; a reconfiguration reads the settings again.
    initMulticlusterSsl("virtual void SqDaemon::init_params()");
    // A reconfiguration that set the environment up (the key is back) opens the listener the
    // start could not.
    if (BvConfig::global_config_count > 1) startSslListener();
}

void SqDaemon::startSslListener() {
    if (!sslSecurity()) return;
    BvCluster* c = BvConfig::this_cluster;
    BvMCluster* mc = c ? c->getMCluster() : nullptr;
    if (!mc) return;
    int port = mc->scheddSslPort();
    mc->rel_ref("SqDaemon::startSslListener");
    // Once: the start and a reconfiguration may both come here.
    if (sslListenerStarted.exchange(true)) return;
    sslListen.port = port;
    sslListen.service = "ScheddSslService";
    if (startSslConnectionThread(&sslListen) != 0)
        dprintfx(D_ALWAYS, "%s: Cannot start the listener for other clusters.\n", myName());
}

void SqDaemon::sslFailure(const string&) { sendSslFailureMail(); }

void SqDaemon::sendSslFailureMail() {
    dprintfx(D_FULLDEBUG, "Reporting SSL initialization failure to administrators.\n");
    string to;
    if (BvCluster* c = BvConfig::this_cluster)
        for (const string& a : c->admins()) {
            to += a;
            to += " ";
        }
    if (to.empty()) return;
    LocalMailer mail;
    // The mailer keeps the subject's line break out of the header.
    mail.initialize(to, string(), string("Brevane Problem\n"));
    mail.append_line("Brevane is unable to initialize the SSL security environment on machine %s.\n"
                     "Multicluster processing will be disabled on the machine.\n\n",
                     localNameCopy().c_str());
    tailLogIntoMail(mail);
    if (mail.send() != 0)
        dprintfx(D_ALWAYS, "%s: The mail to the administrators (%s) could not be sent.\n", myName(), to.c_str());
}

// ---------------------------------------------------------------- QueryMClusterCmd

namespace {
brev::wire::MClusterRecord recordOf(BvMCluster* m) {
    brev::wire::MClusterRecord r;
    r.name = m->name();
    r.flags = m->flags();
    r.centralManagers = m->centralManagers();
    r.inboundHosts = m->inboundHosts();
    r.outboundHosts = m->outboundHosts();
    r.scheddSslPort = m->scheddSslPort();
    r.cmSslPort = m->cmSslPort();
    return r;
}
}  // namespace

void QueryMClusterCmdInboundTransaction::do_command() {
    dprintfx(D_TRANSACTION, "@@@ QueryMClusterCmd\n");
    SqDaemon::of(arg)->queryMClusterCommand(stream, peer);
    status = 1;
}

void SqDaemon::queryMClusterCommand(BvStream& stream, Machine* asking) {
    brev::wire::MClusterAnswer answer;
    BvCluster* c = BvConfig::this_cluster;
    BvMCluster* mc = c && c->multiclusterOn() ? c->getMCluster() : nullptr;
    if (mc) {
        answer.clusters.push_back(recordOf(mc));
        for (const BvMCluster::Remote& r : mc->remoteClusters())
            if (r.cluster && !r.cluster->flagIsSet(BvMCluster::HIDDEN_IN_QUERY)) answer.clusters.push_back(recordOf(r.cluster));
    }
    int count = (int)answer.clusters.size();
    stream.encode();
    if (!brev::wire::MClusterAnswer::routeCount(stream, count) || !stream.endofrecord(TRUE)) {
        dprintfx(D_ALWAYS, "RES: SqDaemon::queryMCLusterCommand: Error sending ack\n");
    } else if (count > 0) {
        int version = asking ? asking->getLastKnownVersion() : 0;
        answer.withVersion = brev::wire::MClusterAnswer::versionLineFor(version);
        if (answer.withVersion) answer.version = brev::wire::MClusterAnswer::versionLine();
        if (!answer.encodeRecords(stream))
            dprintfx(D_ALWAYS, "(MUSTER)%s:  Error sending Schedd version \n", "void SqDaemon::queryMClusterCommand(BvStream&)");
    }
    stream.endofrecord(TRUE);
    if (mc) mc->rel_ref("SqDaemon::queryMClusterCommand");
}
