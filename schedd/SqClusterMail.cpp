// Mail between clusters and to the administrators: the daemon's mail to a user of this or
// another cluster, the two mail handlers, and the administrators' mail about a cluster that
// could not be contacted.
#include "schedd/SqClusterMail.h"

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "daemon/LocalMailer.h"
#include "daemon/MailQueue.h"
#include "daemon/RemoteMailer.h"
#include "schedd/SqDaemon.h"
#include "wire/ClusterMailMessages.h"

void SqDaemon::sendRemoteMail(const string& user, const string& submitHost, const string& subject,
                              const string& message, const string* cluster) {
    dprintfx(D_MUSTER, "(MUSTER) %s: Input - user = %s submitHost = %s subject = %s message = %s.\n",
             "virtual void SqDaemon::sendRemoteMail(String&, String&, String&, String&, String*)", user.c_str(),
             submitHost.c_str(), subject.c_str(), message.c_str());
    BvNetProcess::sendRemoteMail(user, submitHost, subject, message, cluster);
}

void SqDaemon::sendLocalMailAdmin(const string& cluster, const string&, const string&, const string& text,
                                  const string& undelivered) {
    string to;
    if (BvCluster* c = BvConfig::this_cluster)
        for (const string& a : c->admins()) {
            to += a;
            to += " ";
        }
    if (to.empty()) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: No administrator to tell that cluster %s could not be contacted.\n",
                 myName(), cluster.c_str());
        return;
    }
    string subject;
    dprintfToBuf(subject, D_ALWAYS, 54, 7, "An error occurred while trying to contact cluster %s.", cluster.c_str());
    auto* m = new LocalMailer;
    m->initialize(to, string(), subject);
    m->append_line("%s", text.c_str());
    m->append_line("%s", "\nOriginal message:\n");
    std::string body = undelivered.str();
    if (body.size() > kAdminMailTextLength) body.resize(kAdminMailTextLength);
    m->append_line("%s", body.c_str());
    MailQueue::post(m);
}

namespace {
// Reads a mail item; names each field that could not be read (a field after one that could
// not be read cannot be read either). The item goes on with what was read.
// Returns how many fields were read.
template <class Logged>
int readItem(BvStream& s, brev::wire::MailItem& item, Logged logged) {
    s.decode();
    int got = item.decode(s);
    for (int i = got; i < brev::wire::MailItem::kFields; i++) logged(brev::wire::MailItem::kFieldNames[i]);
    return got;
}
}  // namespace

void RemoteMailInboundTransaction::do_command() {
    SqDaemon* d = SqDaemon::of(arg);
    dprintfx(D_MUSTER, "(MUSTER) RemoteMailInboundTransaction: Receiving RemoteMailCmd.\n");
    dprintfx(D_TRANSACTION, "@@@ RemoteMailCmd\n");
    brev::wire::MailItem item;
    int got = readItem(stream, item, [](const char* field) {
        dprintfx(D_MUSTER, "(MUSTER) RemoteMailInboundTransaction: Error routing %s.\n", field);
    });
    const string* values[] = {&item.cluster, &item.user, &item.submitHost, &item.subject, &item.message};
    for (int i = 0; i < got; i++)
        dprintfx(D_MUSTER, "(MUSTER) RemoteMailInboundTransaction: Received %s %s.\n",
                 brev::wire::MailItem::kFieldNames[i], values[i]->c_str());
    stream.encode();
    if (!brev::wire::MailAck{1}.encode(stream) || !stream.endofrecord(TRUE))
        dprintfx(D_ALWAYS, "(MUSTER) RemoteMailInboundTransaction: Error sending ack to remote inbound Schedd.\n");
    // The mail of another cluster is for a user here, whatever cluster the item names.
    d->sendRemoteMail(item.user, item.submitHost, item.subject, item.message, nullptr);
}

void ForwardMailInboundTransaction::do_command() {
    SqDaemon* d = SqDaemon::of(arg);
    static const char* const fn = "virtual void ForwardMailInboundTransaction::do_command()";
    dprintfx(D_MUSTER, "%s: Receiving ForwardMailCmd.\n", fn);
    dprintfx(D_TRANSACTION, "@@@ ForwardMailCmd\n");
    brev::wire::MailItem item;
    readItem(stream, item, [](const char* field) { dprintfx(D_ALWAYS, "%s: Error receiving %s.\n", fn, field); });
    stream.encode();
    if (!brev::wire::MailAck{1}.encode(stream) || !stream.endofrecord(TRUE))
        dprintfx(D_ALWAYS, "%s: Error sending ack to remote inbound Schedd.\n", fn);
    // On to the inbound scheduler daemons of the cluster named; a mail that cannot go there
    // is reported to the administrators.
    brev::sendRemoteMailItem(*d, item);
}
