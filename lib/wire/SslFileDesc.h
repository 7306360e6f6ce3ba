#pragma once
// TLS between machines of different clusters. SslSecurity holds a cluster's private key,
// its certificate and the certificates of the clusters it accepts (the authorized-keys
// directory: every file there is a PEM certificate whose subject's common name is the name
// of the cluster it stands for). SslFileDesc is a connected socket with a TLS layer over
// it; the streams read and write it like any descriptor.
//
// Both ends are verified: TLS 1.3 only, each side presents its cluster's certificate and
// accepts the other's only when that certificate is one of its authorized-keys directory
// (compared whole, by its SHA-256 digest). The client keeps one session per destination
// and resumes it on the next connection (the queues connect once per batch); the server
// keeps its sessions in memory and sends a ticket only after a full handshake.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "wire/FileDesc.h"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;
typedef struct x509_st X509;

class SslSecurity;

class SslFileDesc : public FileDesc {
public:
    explicit SslFileDesc(int fd);
    ~SslFileDesc() override;  // frees the TLS layer and closes the descriptor

    ssize_t read(void* buf, size_t n) override;
    ssize_t write(const void* buf, size_t n) override;
    ssize_t send(const void* buf, size_t n, int flags) override;
    int close() override;

    // Ends the TLS layer in order (close_notify sent), so that the session stays
    // resumable and the peer sees the end of the batch. Safe to call twice.
    void sslShutdown();
    // The cluster the peer's certificate names (set by the handshake).
    const std::string& peerCluster() const { return peerCluster_; }
    // Whether the handshake resumed an earlier session.
    bool resumed() const { return resumed_; }
    SSL* ssl() const { return ssl_; }

protected:
    // Waits until the descriptor is readable (POLLIN) or writable (POLLOUT); 1 ready,
    // 0 timed out, -1 error. The queues' descriptors give up the thread control meanwhile.
    virtual int waitFor(short events, int timeoutMs);

private:
    friend class SslSecurity;
    // Runs one TLS call until it completes, waiting on the descriptor as it asks; its
    // result, or -1 with errno set.
    template <class F> int drive(F call);
    SSL* ssl_ = nullptr;
    std::string peerCluster_;
    bool resumed_ = false;
    bool shutDown_ = false;
    bool failed_ = false;  // a fatal TLS error: no close_notify
    std::unique_ptr<std::string> ownedKey_;  // the session key the TLS layer refers to
};

class SslSecurity {
public:
    SslSecurity();
    ~SslSecurity();
    SslSecurity(const SslSecurity&) = delete;
    SslSecurity& operator=(const SslSecurity&) = delete;

    // Loads the key, the certificate and the authorized-keys directory. 0, or -1 with the
    // reason in `error` (a file missing or unreadable, a key that does not match the
    // certificate, a certificate without a cluster name). The key's contents never reach
    // `error` or a log.
    int initializeSsl(const std::string& keyFile, const std::string& certFile, const std::string& authorizedDir,
                      std::string& error);
    // Reads the authorized-keys directory again; the number of certificates, or -1 when
    // the directory cannot be read (the previous set is kept then).
    int readKeys(std::string& error);
    // The name of this cluster, from its own certificate.
    const std::string& clusterName() const { return myCluster_; }
    // The cluster an authorized certificate names; "" when the certificate is not one of
    // the authorized-keys directory.
    std::string authorizedCluster(X509* cert);
    int authorizedCount();

    // The client's handshake on a connected descriptor: the session kept under
    // `sessionKey` is offered; the server's certificate must be authorized and, when
    // `expectCluster` is not empty, name that cluster. 0, or -1 with the reason.
    int startClient(SslFileDesc& fd, const std::string& sessionKey, const std::string& expectCluster,
                    int timeoutSec, std::string& error);
    // The server's handshake on an accepted descriptor; the client's certificate must be
    // authorized. 0 with fd.peerCluster() set, or -1 with the reason.
    int startServer(SslFileDesc& fd, int timeoutSec, std::string& error);
    // Forgets the session kept for a destination (a failed connection).
    void forgetSession(const std::string& sessionKey);

    // The last OpenSSL errors of this thread as text (emptied).
    static std::string lastErrors();

private:
    static int verifyCallback(int ok, struct x509_store_ctx_st* store);
    static int newSessionCallback(SSL* ssl, SSL_SESSION* session);
    static void serverInfoCallback(const SSL* ssl, int where, int ret);
    SSL_CTX* makeContext(bool server, std::string& error);
    void clear();

    SSL_CTX* client_ = nullptr;
    SSL_CTX* server_ = nullptr;
    std::string keyFile_, certFile_, authorizedDir_, myCluster_;
    std::mutex mu_;
    std::map<std::string, std::string> authorized_;  // SHA-256 of the DER form -> cluster
    std::map<std::string, SSL_SESSION*> sessions_;
};

// The cluster name a certificate's subject gives (its common name), "" when none.
std::string sslCertificateCluster(X509* cert);
