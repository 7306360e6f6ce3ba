/*
 * Makes and checks munge credentials that tie a request to its sender's user, its route word and
 * the machine that receives it. The sender takes the receiver's address from its connected socket,
 * the receiver takes its own from the accepted one, and both go through receiverBinding so that
 * the two ends get the same bytes. makeCredential packs the word and the address as the payload;
 * checkCredential decodes it, compares both parts and only then fills in the identity. The socket
 * path and its fallback are shared by the process under one lock, while the request identity is
 * kept per thread.
 */
#include "wire/RequestCredential.h"

#include <munge.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>

#include "core/UserCache.h"

namespace brev {

namespace {
std::mutex g_lock;
std::string g_socket;
std::string (*g_socketFallback)() = nullptr;
thread_local PeerIdentity t_identity;

// A munge context on this process's socket; null when none can be made.
munge_ctx_t context() {
    munge_ctx_t ctx = munge_ctx_create();
    if (!ctx) return nullptr;
    // credentialSocket takes g_lock, which is not recursive, so a context must not be made while
    // that lock is held.
    std::string path = credentialSocket();
    if (!path.empty() && munge_ctx_set(ctx, MUNGE_OPT_SOCKET, path.c_str()) != EMUNGE_SUCCESS) {
        munge_ctx_destroy(ctx);
        return nullptr;
    }
    return ctx;
}

// Shifts put the most significant byte first whatever the host's byte order, so both machines
// compare the same bytes: 207 becomes 00 00 00 cf.
void wordBytes(unsigned w, unsigned char out[4]) {
    out[0] = (unsigned char)(w >> 24);
    out[1] = (unsigned char)(w >> 16);
    out[2] = (unsigned char)(w >> 8);
    out[3] = (unsigned char)w;
}
}  // namespace

void setCredentialSocket(const std::string& path) {
    std::lock_guard<std::mutex> g(g_lock);
    g_socket = path;
}

std::string credentialSocket() {
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (!g_socket.empty()) return g_socket;
    }
    std::string (*fallback)() = nullptr;
    {
        std::lock_guard<std::mutex> g(g_lock);
        fallback = g_socketFallback;
    }
    // Called after the lock is released: a fallback that itself sets or asks for the socket would
    // otherwise block on g_lock.
    return fallback ? fallback() : std::string();
}

void setCredentialSocketFallback(std::string (*fallback)()) {
    std::lock_guard<std::mutex> g(g_lock);
    g_socketFallback = fallback;
}

std::string receiverBinding(const struct sockaddr* addr, socklen_t len) {
    if (!addr) return std::string();
    if (addr->sa_family == AF_INET && len >= (socklen_t)sizeof(sockaddr_in)) {
        const sockaddr_in* a = (const sockaddr_in*)addr;
        return std::string((const char*)&a->sin_addr, 4);
    }
    if (addr->sa_family == AF_INET6 && len >= (socklen_t)sizeof(sockaddr_in6)) {
        const sockaddr_in6* a = (const sockaddr_in6*)addr;
        // An IPv4 peer on an IPv6 socket is the IPv4 address it is elsewhere.
        if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) return std::string((const char*)&a->sin6_addr + 12, 4);
        return std::string((const char*)&a->sin6_addr, 16);
    }
    return std::string();
}

std::string receiverOfConnection(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (fd < 0 || getpeername(fd, (sockaddr*)&a, &len) != 0) return std::string();
    return receiverBinding((const sockaddr*)&a, len);
}

std::string receiverOfAcceptedConnection(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    // This needs the accepted socket: a listening socket bound to the wildcard address would
    // report that address and not the one the sender reached.
    if (fd < 0 || getsockname(fd, (sockaddr*)&a, &len) != 0) return std::string();
    return receiverBinding((const sockaddr*)&a, len);
}

int makeCredential(unsigned routeWord, const std::string& receiver, std::string& cred, std::string& error) {
    munge_ctx_t ctx = context();
    if (!ctx) {
        error = "cannot set up the credential service's socket";
        return 0;
    }
    // The payload: the route word, then the receiving machine's address.
    unsigned char word[4];
    wordBytes(routeWord, word);
    // The length is given because the word may hold zero bytes; 207 starts with three, which would
    // end a C string at once.
    std::string payload((const char*)word, 4);
    payload += receiver;
    char* out = nullptr;
    munge_err_t e = munge_encode(&out, ctx, payload.data(), (int)payload.size());
    if (e != EMUNGE_SUCCESS) {
        // The context's text is more precise than the code's, and it must be copied before the
        // context is destroyed.
        error = munge_ctx_strerror(ctx) ? munge_ctx_strerror(ctx) : munge_strerror(e);
        munge_ctx_destroy(ctx);
        if (out) free(out);
        return 0;
    }
    cred = out;
    free(out);
    munge_ctx_destroy(ctx);
    return 1;
}

PeerIdentity identityOfUid(uid_t uid, gid_t gid) {
    PeerIdentity who;
    who.known = true;
    who.uid = uid;
    who.gid = gid;
    // The name alone: a peer's groups are nobody's business here, and a group list costs
    // every group module a search.
    UserEntry e;
    // A uid without an account still gives a known identity, with the number set and the name
    // empty.
    if (accountByUid(uid, e)) who.user = e.name;
    return who;
}

int checkCredential(const std::string& cred, unsigned routeWord, const std::string& receiver, PeerIdentity& who,
                    std::string& reason) {
    // Reset first, so that each refusal below leaves the caller with an unknown identity, even if
    // `who` held one before.
    who = PeerIdentity();
    if (cred.empty()) {
        reason = "the request carries no credential";
        return 0;
    }
    munge_ctx_t ctx = context();
    if (!ctx) {
        reason = "cannot set up the credential service's socket";
        return 0;
    }
    void* payload = nullptr;
    int len = 0;
    uid_t uid = (uid_t)-1;
    gid_t gid = (gid_t)-1;
    munge_err_t e = munge_decode(cred.c_str(), ctx, &payload, &len, &uid, &gid);
    int ok = 0;
    if (e != EMUNGE_SUCCESS) {
        const char* text = munge_ctx_strerror(ctx);
        reason = std::string("credential refused: ") + (text ? text : munge_strerror(e));
    } else {
        unsigned char want[4];
        wordBytes(routeWord, want);
        // The length is tested before the bytes are compared, so a short payload is never read
        // past its end. The total must then match exactly: 8 bytes for an IPv4 receiver, 20 for
        // IPv6, 4 when the receiver is empty.
        if (len < 4 || memcmp(payload, want, 4) != 0) {
            reason = "the credential was made for another request";
        } else if ((size_t)len != 4 + receiver.size() ||
                   (!receiver.empty() && memcmp((const char*)payload + 4, receiver.data(), receiver.size()) != 0)) {
            reason = "the credential was made for another machine";
        } else {
            who = identityOfUid(uid, gid);
            ok = 1;
        }
    }
    // Freed on both paths, since munge can hand back a payload along with an error, as it does for
    // an expired or replayed credential.
    if (payload) free(payload);
    munge_ctx_destroy(ctx);
    return ok;
}

int credentialServiceReady(std::string& error) {
    std::string cred;
    // Both calls use route word 0 and an empty receiver; they must agree, or the check would
    // refuse its own credential.
    if (!makeCredential(0, std::string(), cred, error)) return 0;
    PeerIdentity who;
    if (!checkCredential(cred, 0, std::string(), who, error)) return 0;
    return 1;
}

const PeerIdentity& requestIdentity() { return t_identity; }
void setRequestIdentity(const PeerIdentity& who) { t_identity = who; }

}  // namespace brev
