#pragma once
// Who sent a request: a credential of the machine's credential service (munged) that the
// sender makes for its own user and the receiver checks once per connection, so that the
// sender's user is known from the credential and never from a name in a message. The
// sender's machine still comes from the connection's address (PeerCheck).
#include <sys/socket.h>
#include <sys/types.h>

#include <string>

namespace brev {

// The munged socket of this process: the one set here, else what the fallback answers (the
// configuration's MUNGE_SOCKET keyword, set by lib/config when a configuration is
// installed); empty = the service's default socket.
void setCredentialSocket(const std::string& path);
void setCredentialSocketFallback(std::string (*fallback)());
std::string credentialSocket();

// The receiving machine a credential is bound to: the address of the receiver's end of the
// connection, as the sender reached it and the receiver accepted it (4 bytes for IPv4, 16 for
// IPv6, most significant first). Empty for an address of no internet family.
std::string receiverBinding(const struct sockaddr* addr, socklen_t len);
// The same for a connected socket: its peer's address (the sender's side), or its own
// (the receiver's side).
std::string receiverOfConnection(int fd);
std::string receiverOfAcceptedConnection(int fd);

// A credential for this process's user that binds the route word of the request it
// travels with and the machine that receives it (receiverBinding). 1, or 0 with the reason
// in `error`.
int makeCredential(unsigned routeWord, const std::string& receiver, std::string& cred, std::string& error);

struct PeerIdentity {
    bool known = false;  // a checked credential or the peer credentials of a Unix socket
    uid_t uid = (uid_t)-1;
    gid_t gid = (gid_t)-1;
    std::string user;  // the user name of uid on this machine ("" when it has none)
};

// Checks a credential of a request with this route word, received at `receiver`
// (receiverBinding of this end): 1 with the sender's identity, or 0 with the reason (no
// credential, malformed, expired, replayed, made under another key, bound to another request
// or to another machine). Each machine's credential service keeps its own record of the
// credentials it has seen: the binding to the receiver keeps a credential seen on its way
// to one machine from being used once more at another.
int checkCredential(const std::string& cred, unsigned routeWord, const std::string& receiver, PeerIdentity& who,
                    std::string& reason);

// The identity of a local process by its uid (a Unix-socket peer).
PeerIdentity identityOfUid(uid_t uid, gid_t gid);

// Whether the credential service answers: a credential is made and checked. 1, or 0 with
// the reason.
int credentialServiceReady(std::string& error);

// The identity of the request the calling thread serves (set by the listener; unknown on
// other threads).
const PeerIdentity& requestIdentity();
void setRequestIdentity(const PeerIdentity& who);

}  // namespace brev
