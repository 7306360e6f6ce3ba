// Mail between clusters: the cluster mailer, the two mail transactions and their retry in
// turn, and the local delivery of a mail item.
#include "daemon/RemoteMailer.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/Log.h"
#include "daemon/BvNetProcess.h"
#include "daemon/MachineQueue.h"
#include "daemon/MailQueue.h"
#include "daemon/NetGlue.h"
#include "model/Machine.h"
#include "model/MachineName.h"

// ---------------------------------------------------------------- ClusterMailer

void ClusterMailer::initialize(const string& to, const string& host, const string& subject) {
    // Clears the body as well, so it has to be called before append_line(); lines added earlier
    // would be lost.
    to_ = to;
    host_ = host;
    subject_ = subject;
    body_ = string();
}

void ClusterMailer::append_line(const char* format, ...) {
    va_list ap, ap2;
    va_start(ap, format);
    // vsnprintf uses up the argument list it is given, so a second pass needs a copy made before
    // the first.
    va_copy(ap2, ap);
    char small[1024];
    int n = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    // vsnprintf returns the length without the closing zero: n = 1023 still fits the 1024 bytes,
    // while n = 1024 takes the second pass with a buffer of 1025. A negative n means that
    // formatting failed, and nothing is added.
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        body_ += small;
    } else if (n >= 0) {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(big.data(), big.size(), format, ap2);
        // Cuts off the closing zero written by vsnprintf, so that it does not become part of the
        // body.
        big.resize(static_cast<size_t>(n));
        body_ += string(big);
    }
    va_end(ap2);
}

// A result of 0 means that the mail was queued, not that the other cluster took it; -1 means that
// no queue took it.
int RemoteMailer::send() {
    brev::wire::MailItem item{cluster_, to_, host_, subject_, body_};
    return brev::sendClusterMail(process_, item);
}

// ---------------------------------------------------------------- sending and delivery

namespace {
const char* me() { return dprintf_command(); }

// Reports a mail that cannot be sent anywhere.
int nowhere(BvNetProcess& p, const brev::wire::MailItem& item, const string& why) {
    // Line breaks are taken out of the user name so that it cannot start a log line of its own.
    // The fixed result of -1 lets callers report the mail and return in one statement.
    string text = string::format("%s: The mail for user %s could not be sent to cluster %s: %s.\n", me(),
                                 brev::withoutLineBreaks(item.user).c_str(), item.cluster.c_str(), why.c_str());
    dprintfx(D_ALWAYS, "(MUSTER) %s", text.c_str());
    p.sendLocalMailAdmin(item.cluster, item.user, item.submitHost, text, item.message);
    return -1;
}

string joined(const std::vector<string>& l) {
    string out;
    for (const string& n : l) out += (out.empty() ? "" : " ") + n;
    return out;
}
}  // namespace

namespace brev {

string withoutLineBreaks(const string& s) {
    std::string out;
    // Nothing is put in place of a removed character: "a", CR, LF, "b" becomes "ab".
    for (char c : s.str())
        if (c != '\r' && c != '\n') out += c;
    return string(out);
}

// Returns 0 once the mail is handed to MailQueue, which sends it later, so a failure of the mail
// program does not show in the result. A refused recipient gives -1 and is only logged.
int deliverLocalMail(const string& user, const string& host, const string& subject, const string& text) {
    string u = withoutLineBreaks(user), h = withoutLineBreaks(host);
    // One recipient: blanks or commas would make several of them.
    bool one = !u.empty();
    for (char c : u.str())
        if (c == ',' || c == ' ' || c == '\t' || c == '\v' || c == '\f') one = false;
    // The host is added only to a bare user name: "u1" with host "h1" becomes "u1@h1", while
    // "u1@h2" stays as it is. This joined form serves the check and the log; the mailer is given
    // user and host separately.
    string full = u.str().find('@') == std::string::npos && !h.empty() ? u + "@" + h : u;
    if (!one || !LocalMailer::validRecipient(full)) {
        dprintfx(D_ALWAYS, "%s: The mail \"%s\" is not sent: its recipient \"%s\" is not a user name or address.\n",
                 me(), withoutLineBreaks(subject).c_str(), full.c_str());
        return -1;
    }
    auto* m = new LocalMailer;
    m->initialize(u, h, subject);
    // The text is passed as an argument and not as the format, so a percent sign in it stays plain
    // text.
    m->append_line("%s", text.c_str());
    // The queue owns the mailer from here on, so m must not be used after this call.
    MailQueue::post(m);
    return 0;
}

int sendRemoteMailItem(BvNetProcess& p, const wire::MailItem& item) {
    BvCluster* c = BvConfig::this_cluster;
    if (!c || !c->multiclusterOn()) return nowhere(p, item, "multicluster processing is off");
    std::vector<string> list;
    string error;
    if (c->getRemoteInboundScheddList(item.cluster, list, error) != 0)
        return nowhere(p, item, error.empty() ? string("the cluster is not configured") : error);
    if (list.empty()) return nowhere(p, item, "the cluster lists no inbound scheduler daemon");
    BvMCluster* mc = c->getRemoteCluster(item.cluster);
    int port = mc ? mc->scheddSslPort() : 0;
    // The reference that came with the cluster record is given back as soon as the port is read;
    // mc must not be used below.
    if (mc) mc->rel_ref("brev::sendRemoteMailItem");
    dprintfx(D_MUSTER, "(MUSTER) RemoteMailOutboundTransaction: user = %s, submitHost = %s , message = %s and subject = %s\n",
             item.user.c_str(), item.submitHost.c_str(), item.message.c_str(), item.subject.c_str());
    return ClusterMailOutboundTransaction::launch(new RemoteMailOutboundTransaction(p, item, list, port));
}

// Chooses the route: a process with sslSecurity() sends to the other cluster directly, any other
// passes the mail to an outbound scheduler daemon of its own cluster.
int sendClusterMail(BvNetProcess& p, const wire::MailItem& item) {
    BvCluster* c = BvConfig::this_cluster;
    if (!c || !c->multiclusterOn()) return nowhere(p, item, "multicluster processing is off");
    // A gateway sends to the other cluster itself.
    if (p.sslSecurity()) return sendRemoteMailItem(p, item);
    std::vector<string> out, list;
    if (c->getLocalOutboundScheddList(item.cluster, out) != 0 || out.empty())
        return nowhere(p, item, "this cluster has no outbound scheduler daemon for it");
    // This machine is left out of the destinations so that the daemon does not forward the mail to
    // itself. On h1, the list h1, h2 becomes h2; a list of h1 alone ends as a mail that cannot be
    // sent.
    string self = c->localHostName();
    for (const string& n : out)
        if (brev::machineNameCompare(n.str(), self.str()) != 0) list.push_back(n);
    if (list.empty()) return nowhere(p, item, "this cluster has no other outbound scheduler daemon for it");
    return ClusterMailOutboundTransaction::launch(new ForwardMailOutboundTransaction(p, item, list));
}

}  // namespace brev

// ---------------------------------------------------------------- the transactions

ClusterMailOutboundTransaction::ClusterMailOutboundTransaction(Trans t, BvNetProcess& process,
                                                               const brev::wire::MailItem& item,
                                                               const std::vector<string>& destinations)
    : OutboundTransAction(t, BV_SOCK_STREAM), process_(process), item_(item), dest_(destinations) {
    senderKind = BV_SCHEDD;
    receiverKind = BV_SCHEDD;
}

int ClusterMailOutboundTransaction::launch(ClusterMailOutboundTransaction* tx) {
    // This reference keeps tx alive until undelivered() has run, even if a queue drops its own
    // reference. After rel_ref() below tx may be gone, which is why the result is kept in a local
    // variable.
    tx->get_ref(__PRETTY_FUNCTION__);
    bool queued = tx->queueFrom(0);
    if (!queued) tx->undelivered();
    tx->rel_ref(__PRETTY_FUNCTION__);
    return queued ? 0 : -1;
}

bool ClusterMailOutboundTransaction::queueFrom(size_t i) {
    for (; i < dest_.size(); ++i) {
        // Set before queueing, because a queue that has accepted the transaction may run it on
        // another thread at once, and reInit() reads at_ to know which destination failed.
        at_ = i;
        if (queueOn(i) == 1) return true;
    }
    return false;
}

void ClusterMailOutboundTransaction::do_command() {
    stream->encode();
    status = item_.encode(*stream) && stream->endofrecord(TRUE);
    if (!status) return;
    brev::wire::MailAck ack{0};
    stream->decode();
    // The mail counts as delivered only after the acknowledgement has been decoded. One that was
    // written but never answered leaves status 0 and delivered_ false, so it can still be retried
    // or reported.
    status = ack.decode(*stream);
    if (!status) return;
    stream->skiprecord();
    std::lock_guard<std::mutex> g(mu_);
    delivered_ = true;
}

OutboundTransAction::_reinit_rc ClusterMailOutboundTransaction::reInit(int attempt) {
    if (attempt <= kRetryLimit) return REINIT_RETRY;
    // This destination has had its attempts: the next one, else nobody took the mail.
    dprintfx(D_ALWAYS, "(MUSTER) %s: %s for user %s not taken by %s after %d attempts.\n", me(),
             transaction_name(number), brev::withoutLineBreaks(item_.user).c_str(),
             at_ < dest_.size() ? dest_[at_].c_str() : "", attempt);
    // With destinations h1 and h2, h1 is retried until attempt exceeds kRetryLimit, and then the
    // search goes on from index 1 and queues h2. When h2 fails too, it starts at index 2, finds
    // nothing, and the mail is reported. A destination already given up is not tried again.
    if (queueFrom(at_ + 1)) return REINIT_QUEUED_ELSEWHERE;
    noDestinationAnswered();
    undelivered();
    return REINIT_GIVE_UP;
}

void ClusterMailOutboundTransaction::cancel() {
    // A queue that closed (the daemon ends): nobody took the mail. A queue that refused it
    // while it was being queued leaves that to the queueing caller.
    {
        // The lock has its own block because undelivered() takes the same mutex, which one thread
        // cannot lock twice.
        std::lock_guard<std::mutex> g(mu_);
        if (queueingThread_ == std::this_thread::get_id()) return;
    }
    undelivered();
}

void ClusterMailOutboundTransaction::undelivered() {
    {
        // Both flags are tested and reported_ is set under one lock, so that cancel() and reInit()
        // on different threads give one report between them. The report itself is made after the
        // lock is released, so logging and mailing do not hold up do_command().
        std::lock_guard<std::mutex> g(mu_);
        if (reported_ || delivered_) return;
        reported_ = true;
    }
    nowhere(process_, item_, failureText());
}

RemoteMailOutboundTransaction::RemoteMailOutboundTransaction(BvNetProcess& process, const brev::wire::MailItem& item,
                                                             const std::vector<string>& destinations, int port)
    : ClusterMailOutboundTransaction(Trans::RemoteMailCmd, process, item, destinations), port_(port) {}

int RemoteMailOutboundTransaction::queueOn(size_t i) {
    return queueing([&] { return process_.queueToCluster(item_.cluster, dest_[i], port_, this); });
}

void RemoteMailOutboundTransaction::noDestinationAnswered() {
    // None of the other cluster's inbound scheduler daemons answered. The queues to them tell
    // the process of each attempt, and this give-up marks the cluster down when no other queue
    // to it was answered (BvNetProcess::clusterAnswered).
    dprintfx(D_MUSTER, "(MUSTER) %s: No inbound scheduler daemon of cluster %s answered.\n", me(), item_.cluster.c_str());
}

string RemoteMailOutboundTransaction::failureText() const {
    // None of the cluster's inbound scheduler daemons answered.
    return string::format("none of its inbound scheduler daemons (%s) took it", joined(dest_).c_str());
}

ForwardMailOutboundTransaction::ForwardMailOutboundTransaction(BvNetProcess& process, const brev::wire::MailItem& item,
                                                               const std::vector<string>& destinations)
    : ClusterMailOutboundTransaction(Trans::ForwardMailCmd, process, item, destinations) {}

int ForwardMailOutboundTransaction::queueOn(size_t i) {
    BvCluster* c = BvConfig::this_cluster;
    BvMachine* m = dynamic_cast<BvMachine*>(brev::machineByName(dest_[i]));
    int port = c ? c->streamPort(brev::DaemonKind::Schedd, c->machine(dest_[i])) : 0;
    // Returning 0 makes queueFrom() try the next daemon, so one missing record or port does not
    // end the mail. The cast passes a null record on as null, which this test catches too.
    if (!m || port <= 0) {
        dprintfx(D_ALWAYS, "(MUSTER) %s: No machine record or port for outbound scheduler daemon %s.\n", me(),
                 dest_[i].c_str());
        return 0;
    }
    return queueing([&] { return queueTransaction(m, "schedd", port, this, BV_SOCK_STREAM, 0); });
}

string ForwardMailOutboundTransaction::failureText() const {
    return string::format("none of this cluster's outbound scheduler daemons for it (%s) took it", joined(dest_).c_str());
}

// ---------------------------------------------------------------- the process's operations

void BvNetProcess::sendRemoteMail(const string& user, const string& submitHost, const string& subject,
                                  const string& message, const string* cluster) {
    BvCluster* c = BvConfig::this_cluster;
    // Without a cluster name, or with the name of this cluster, the mail is delivered locally. A
    // name given while no configuration is loaded counts as remote, and sendClusterMail() then
    // reports the mail instead of delivering it here.
    if (cluster && !(c && c->isThisMyLocalCluster(*cluster))) {
        RemoteMailer m(*this);
        m.initialize(user, submitHost, subject);
        m.setCluster(*cluster);
        m.append_line("%s", message.c_str());
        // The result is not passed on, as this method returns nothing; a mail that could not be
        // queued has been logged by nowhere() by then.
        m.send();
        return;
    }
    brev::deliverLocalMail(user, submitHost, subject, message);
}

// The body is empty: where it runs, a mail that could not be sent leaves only the log line that
// nowhere() wrote.
void BvNetProcess::sendLocalMailAdmin(const string&, const string&, const string&, const string&, const string&) {}
