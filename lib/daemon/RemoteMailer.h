#pragma once
// Mail between clusters. A mail for a user of another cluster travels as one mail item
// (wire/ClusterMailMessages.h) between scheduler daemons:
//  - from a gateway machine (one whose TLS between clusters is set up) as RemoteMail (139)
//    over TLS to the inbound scheduler daemons of the destination cluster, in turn;
//  - from any other machine as ForwardMail (149) to this cluster's outbound scheduler
//    daemons, in turn, which send it on as RemoteMail.
// Each destination is tried up to kRetryLimit + 1 times before the next one. When no
// destination takes the mail, the process's sendLocalMailAdmin tells this cluster's
// administrators, with the undelivered text.
#include <mutex>
#include <thread>
#include <vector>

#include "daemon/LocalMailer.h"
#include "daemon/TransAction.h"
#include "wire/ClusterMailMessages.h"

class BvNetProcess;

// A mail composed as a local one is (recipient, host, subject, then lines of text) and
// carried somewhere else by a subclass's send.
class ClusterMailer : public Mailer {
public:
    void initialize(const string& to, const string& host, const string& subject) override;
    void append_line(const char* format, ...) override __attribute__((format(printf, 2, 3)));

    const string& recipient() const { return to_; }
    const string& host() const { return host_; }
    const string& subject() const { return subject_; }
    const string& text() const { return body_; }

protected:
    string to_, host_, subject_, body_;
};

// Mail for a user of another cluster (setCluster). send() hands it to the process's queues
// (0), or, when it cannot go anywhere, has the administrators told and answers -1.
class RemoteMailer : public ClusterMailer {
public:
    explicit RemoteMailer(BvNetProcess& process) : process_(process) {}
    void setCluster(const string& cluster) { cluster_ = cluster; }
    const string& cluster() const { return cluster_; }
    int send() override;

private:
    BvNetProcess& process_;
    string cluster_;
};

namespace brev {
// Sends a mail item on its way to item.cluster as RemoteMailer::send does: 0 queued, -1
// when there was nowhere to send it (the administrators were told).
int sendClusterMail(BvNetProcess& process, const wire::MailItem& item);
// RemoteMail to the inbound scheduler daemons of item.cluster over TLS (the outbound
// scheduler daemon's part of ForwardMail): 0 queued, -1 when not (the administrators were
// told).
int sendRemoteMailItem(BvNetProcess& process, const wire::MailItem& item);
// Local delivery of a mail item's user, host, subject and text: line breaks of the user
// and the host are dropped, and the user must then be one recipient as LocalMailer takes
// them (a user name or address); the subject's line breaks never reach the header
// (LocalMailer); the text is added as it is. The mail goes out on the mail thread
// (MailQueue). 0 when it was handed over, -1 when the recipient is not acceptable.
int deliverLocalMail(const string& user, const string& host, const string& subject, const string& text);
// The text of a header field from elsewhere: CR and LF removed.
string withoutLineBreaks(const string& s);
}  // namespace brev

// One mail item to a list of destinations tried in turn (the two kinds below). It is
// queued with launch(); after each failed attempt the queue's reInit sends it again, then to
// the next destination, then reports the mail undelivered.
class ClusterMailOutboundTransaction : public OutboundTransAction {
public:
    static constexpr int kRetryLimit = 3;
    // Queues the transaction on its first destination (it then belongs to the queues): 0
    // when queued, -1 when no destination took it (reported).
    static int launch(ClusterMailOutboundTransaction* tx);

    void do_command() override;
    _reinit_rc reInit(int attempt) override;
    void cancel() override;
    const brev::wire::MailItem& item() const { return item_; }
    const std::vector<string>& destinations() const { return dest_; }

protected:
    ClusterMailOutboundTransaction(Trans t, BvNetProcess& process, const brev::wire::MailItem& item,
                                   const std::vector<string>& destinations);
    // Queues this transaction towards destination i: 1 when a queue took it.
    virtual int queueOn(size_t i) = 0;
    // Why no destination took the mail, for the administrators.
    virtual string failureText() const = 0;
    // Every destination had its attempts and none answered.
    virtual void noDestinationAnswered() {}
    // Tries destinations from i on; true when one queue took it.
    bool queueFrom(size_t i);
    // Tells the administrators once.
    void undelivered();

    // Runs queue (a queueing call) on this thread; a cancel it makes on this thread (the
    // queue refused the transaction) is no failure of the whole mail yet.
    template <class Queue>
    int queueing(Queue queue) {
        {
            std::lock_guard<std::mutex> g(mu_);
            queueingThread_ = std::this_thread::get_id();
        }
        int rc = queue();
        std::lock_guard<std::mutex> g(mu_);
        if (queueingThread_ == std::this_thread::get_id()) queueingThread_ = std::thread::id();
        return rc;
    }

    BvNetProcess& process_;
    brev::wire::MailItem item_;
    std::vector<string> dest_;
    size_t at_ = 0;

private:
    std::mutex mu_;
    std::thread::id queueingThread_;
    bool reported_ = false;   // under mu_
    bool delivered_ = false;  // under mu_
};

// RemoteMail (139): to the inbound scheduler daemons of the item's cluster, over TLS.
class RemoteMailOutboundTransaction : public ClusterMailOutboundTransaction {
public:
    RemoteMailOutboundTransaction(BvNetProcess& process, const brev::wire::MailItem& item,
                                  const std::vector<string>& destinations, int port);

protected:
    int queueOn(size_t i) override;
    string failureText() const override;
    void noDestinationAnswered() override;

private:
    int port_;
};

// ForwardMail (149): to this cluster's outbound scheduler daemons for the item's cluster.
class ForwardMailOutboundTransaction : public ClusterMailOutboundTransaction {
public:
    ForwardMailOutboundTransaction(BvNetProcess& process, const brev::wire::MailItem& item,
                                   const std::vector<string>& destinations);

protected:
    int queueOn(size_t i) override;
    string failureText() const override;
};
