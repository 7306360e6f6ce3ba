#pragma once
// Bodies of the mail that travels between scheduler daemons: RemoteMail (139), mail of
// another cluster to be delivered here, and ForwardMail (149), mail that an outbound
// scheduler daemon of this cluster carries on to the cluster it names. Both requests are one
// mail item; both are answered with one MailAck.
#include "core/String.h"
#include "wire/BodyFields.h"
#include "wire/BvStream.h"

namespace brev {
namespace wire {

// One mail item: the destination cluster, the recipient (a user name, delivered at the
// submitting host), the submitting host, the subject and the text. The texts are carried as
// they are; the receiver keeps line breaks out of the mail's headers.
struct MailItem {
    string cluster;
    string user;
    string submitHost;
    string subject;
    string message;
    // The names of the fields in wire order, for the receivers' log lines.
    static constexpr const char* kFieldNames[] = {"cluster", "user", "submitHost", "subject", "message"};
    static constexpr int kFields = 5;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(cluster, user, submitHost, subject, message); }
    int encode(BvStream& s) const { return brev::wire::encodeFields(*this, s); }
    // How many fields were read whole, in order (kFields: all of them); a receiver names
    // the ones it could not read and goes on with what it has.
    int decode(BvStream& s) { return brev::wire::decodeFields(*this, s); }
};

// The receiver's acknowledgement: 1, the mail was taken.
struct MailAck {
    int value = 1;
    // The fields in wire order, for both directions.
    auto fields() { return std::tie(value); }
    int encode(BvStream& s) const { return brev::wire::encodeFields(*this, s); }
    int decode(BvStream& s) { return brev::wire::decodeAllFields(*this, s); }
};

}  // namespace wire
}  // namespace brev
