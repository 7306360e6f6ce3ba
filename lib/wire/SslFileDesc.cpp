#include "wire/SslFileDesc.h"

#include <dirent.h>
#include <errno.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {
// Sessions the server keeps (one per client queue; older ones give way).
constexpr long kServerSessions = 4096;
// How long a session may be resumed (the ticket's lifetime too).
constexpr long kSessionSeconds = 2 * 60 * 60;

// The SslSecurity of a context, and the destination key of a client connection.
int ctxIndex() {
    static int i = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return i;
}
int keyIndex() {
    static int i = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return i;
}

std::string digestOf(X509* cert) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (!cert || X509_digest(cert, EVP_sha256(), md, &len) != 1) return std::string();
    return std::string((const char*)md, len);
}

void setTimeouts(int fd, int seconds) {
    if (seconds <= 0) return;
    timeval tv{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

X509* readCertificate(const std::string& path) {
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return nullptr;
    X509* c = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    return c;
}
}  // namespace

std::string sslCertificateCluster(X509* cert) {
    if (!cert) return std::string();
    X509_NAME* n = X509_get_subject_name(cert);
    char buf[256] = "";
    if (!n || X509_NAME_get_text_by_NID(n, NID_commonName, buf, sizeof buf) <= 0) return std::string();
    return buf;
}

// ---- SslFileDesc ----------------------------------------------------------------------

SslFileDesc::SslFileDesc(int fd) : FileDesc(fd) {}

SslFileDesc::~SslFileDesc() {
    // A connection freed without our close_notify would take its session out of the server's
    // cache, and the peer's next batch would need a full handshake.
    sslShutdown();
    if (ssl_) SSL_free(ssl_);
    ssl_ = nullptr;
}

int SslFileDesc::waitFor(short events, int timeoutMs) {
    pollfd p{fd_, events, 0};
    int r;
    do {
        r = poll(&p, 1, timeoutMs);
    } while (r < 0 && errno == EINTR);
    return r;
}

template <class F> int SslFileDesc::drive(F call) {
    for (;;) {
        ERR_clear_error();
        int r = call();
        if (r > 0) return r;
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            // A socket time-out (SO_RCVTIMEO) ends a blocking call this way.
            if (errno == EAGAIN) {
                errno = ETIMEDOUT;
                return -1;
            }
            int w = waitFor(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, timeout_ > 0 ? timeout_ * 1000 : -1);
            if (w <= 0) {
                errno = w == 0 ? ETIMEDOUT : errno;
                return -1;
            }
            continue;
        }
        if (e == SSL_ERROR_ZERO_RETURN) return 0;
        failed_ = true;  // no close_notify after a fatal error
        if (e != SSL_ERROR_SYSCALL || errno == 0) errno = EPROTO;
        return -1;
    }
}

ssize_t SslFileDesc::read(void* buf, size_t n) {
    if (!ssl_ || fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    if (n == 0) return 0;
    if (SSL_pending(ssl_) == 0 && timeout_ > 0) {
        int w = waitFor(POLLIN, timeout_ * 1000);
        if (w <= 0) {
            if (w == 0) errno = ETIMEDOUT;
            return -1;
        }
    }
    int chunk = n > (1u << 30) ? (1 << 30) : (int)n;
    int r = drive([&] { return SSL_read(ssl_, buf, chunk); });
    return r;
}

ssize_t SslFileDesc::write(const void* buf, size_t n) {
    if (!ssl_ || fd_ < 0) {
        errno = EBADF;
        return -1;
    }
    size_t done = 0;
    while (done < n) {
        size_t left = n - done;
        int chunk = left > (1u << 30) ? (1 << 30) : (int)left;
        int r = drive([&] { return SSL_write(ssl_, (const char*)buf + done, chunk); });
        if (r <= 0) return -1;
        done += (size_t)r;
    }
    return (ssize_t)n;
}

ssize_t SslFileDesc::send(const void* buf, size_t n, int) { return write(buf, n); }

void SslFileDesc::sslShutdown() {
    if (!ssl_ || shutDown_ || failed_ || fd_ < 0 || !SSL_is_init_finished(ssl_)) return;
    shutDown_ = true;
    // Our close_notify; the peer's is not waited for (the connection closes next). A peer that
    // has gone already must not end this process with SIGPIPE.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    ERR_clear_error();
    if (SSL_shutdown(ssl_) < 0) {
        timespec zero{0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);  // a SIGPIPE of this write, if any
    }
    ERR_clear_error();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

int SslFileDesc::close() {
    sslShutdown();
    return FileDesc::close();
}

// ---- SslSecurity ----------------------------------------------------------------------

SslSecurity::SslSecurity() = default;

SslSecurity::~SslSecurity() { clear(); }

void SslSecurity::clear() {
    for (auto& [k, s] : sessions_) SSL_SESSION_free(s);
    sessions_.clear();
    if (client_) SSL_CTX_free(client_);
    if (server_) SSL_CTX_free(server_);
    client_ = server_ = nullptr;
}

std::string SslSecurity::lastErrors() {
    std::string out;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

int SslSecurity::verifyCallback(int ok, X509_STORE_CTX* store) {
    int depth = X509_STORE_CTX_get_error_depth(store);
    int err = X509_STORE_CTX_get_error(store);
    // Expired or not yet valid certificates are refused whoever signed them.
    if (err == X509_V_ERR_CERT_HAS_EXPIRED || err == X509_V_ERR_CERT_NOT_YET_VALID) return 0;
    if (depth > 0) return 1;  // the leaf decides
    (void)ok;
    SSL* ssl = (SSL*)X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx());
    if (!ssl) return 0;
    SslSecurity* self = (SslSecurity*)SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctxIndex());
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (!self || self->authorizedCluster(cert).empty()) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
}

void SslSecurity::serverInfoCallback(const SSL* ssl, int where, int) {
    // Called at each step of the handshake; once the client's session is accepted the tickets
    // (sent after the client's Finished) are called off.
    if ((where & SSL_CB_ACCEPT_LOOP) && SSL_session_reused(const_cast<SSL*>(ssl)) == 1)
        SSL_set_num_tickets(const_cast<SSL*>(ssl), 0);
}

int SslSecurity::newSessionCallback(SSL* ssl, SSL_SESSION* session) {
    SslSecurity* self = (SslSecurity*)SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ctxIndex());
    const std::string* key = (const std::string*)SSL_get_ex_data(ssl, keyIndex());
    if (!self || !key) return 0;
    std::lock_guard<std::mutex> g(self->mu_);
    SSL_SESSION*& slot = self->sessions_[*key];
    if (slot) SSL_SESSION_free(slot);
    slot = session;
    return 1;  // the reference is ours
}

SSL_CTX* SslSecurity::makeContext(bool server, std::string& error) {
    SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) {
        error = "cannot make a TLS context: " + lastErrors();
        return nullptr;
    }
    SSL_CTX_set_ex_data(ctx, ctxIndex(), this);
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, &SslSecurity::verifyCallback);
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    // The key exchange on X25519, P-256 the second choice (the library's own first choice costs
    // several times as much per connection).
    SSL_CTX_set1_groups_list(ctx, "X25519:P-256");
    if (SSL_CTX_use_certificate_file(ctx, certFile_.c_str(), SSL_FILETYPE_PEM) != 1) {
        ERR_clear_error();
        error = "cannot read the certificate " + certFile_;
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // The library's texts may quote what it read: only the file is named.
    EVP_PKEY* key = nullptr;
    if (FILE* f = fopen(keyFile_.c_str(), "r")) {
        key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
        fclose(f);
    }
    if (!key) {
        ERR_clear_error();
        error = "cannot read the private key " + keyFile_;
        SSL_CTX_free(ctx);
        return nullptr;
    }
    int used = SSL_CTX_use_PrivateKey(ctx, key);
    EVP_PKEY_free(key);
    if (used != 1 || SSL_CTX_check_private_key(ctx) != 1) {
        ERR_clear_error();
        error = "the private key " + keyFile_ + " does not match the certificate " + certFile_;
        SSL_CTX_free(ctx);
        return nullptr;
    }
    if (server) {
        static const unsigned char sid[] = "brev-cluster";
        SSL_CTX_set_session_id_context(ctx, sid, sizeof sid - 1);
        // Sessions are kept here and the ticket is only their id: a resumption finds the session
        // in memory, where a self-contained ticket would be decrypted and its peer certificate
        // decoded again (the largest part of a resumed handshake's cost).
        SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
        SSL_CTX_sess_set_cache_size(ctx, kServerSessions);
        SSL_CTX_set_timeout(ctx, kSessionSeconds);
        // One ticket after a full handshake; a resumed one sends none (the client offers the same
        // ticket again), so resuming adds nothing to the cache.
        SSL_CTX_set_num_tickets(ctx, 1);
        SSL_CTX_set_info_callback(ctx, &SslSecurity::serverInfoCallback);
    } else {
        SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
        SSL_CTX_sess_set_new_cb(ctx, &SslSecurity::newSessionCallback);
    }
    return ctx;
}

int SslSecurity::initializeSsl(const std::string& keyFile, const std::string& certFile,
                               const std::string& authorizedDir, std::string& error) {
    clear();
    keyFile_ = keyFile;
    certFile_ = certFile;
    authorizedDir_ = authorizedDir;
    if (keyFile.empty() || certFile.empty() || authorizedDir.empty()) {
        error = "the cluster's key, certificate and authorized-keys directory are not all configured "
                "(CLUSTER_KEY_FILE, CLUSTER_CERT_FILE, CLUSTER_AUTHORIZED_KEYS)";
        return -1;
    }
    for (const std::string* f : {&keyFile_, &certFile_}) {
        if (access(f->c_str(), R_OK) != 0) {
            error = "cannot read " + *f + ": " + strerror(errno);
            return -1;
        }
    }
    X509* own = readCertificate(certFile_);
    myCluster_ = sslCertificateCluster(own);
    X509_free(own);
    ERR_clear_error();
    if (myCluster_.empty()) {
        error = "the certificate " + certFile_ + " names no cluster";
        return -1;
    }
    server_ = makeContext(true, error);
    if (server_) client_ = makeContext(false, error);
    if (!server_ || !client_) {
        clear();
        return -1;
    }
    if (readKeys(error) < 0) {
        clear();
        return -1;
    }
    return 0;
}

int SslSecurity::readKeys(std::string& error) {
    DIR* d = opendir(authorizedDir_.c_str());
    if (!d) {
        error = "cannot read the authorized-keys directory " + authorizedDir_ + ": " + strerror(errno);
        return -1;
    }
    std::map<std::string, std::string> found;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = authorizedDir_ + "/" + e->d_name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        X509* c = readCertificate(path);
        ERR_clear_error();
        if (!c) continue;
        std::string cluster = sslCertificateCluster(c);
        if (!cluster.empty()) found[digestOf(c)] = cluster;
        X509_free(c);
    }
    closedir(d);
    std::lock_guard<std::mutex> g(mu_);
    authorized_.swap(found);
    return (int)authorized_.size();
}

std::string SslSecurity::authorizedCluster(X509* cert) {
    std::string dg = digestOf(cert);
    if (dg.empty()) return std::string();
    std::lock_guard<std::mutex> g(mu_);
    auto it = authorized_.find(dg);
    return it == authorized_.end() ? std::string() : it->second;
}

int SslSecurity::authorizedCount() {
    std::lock_guard<std::mutex> g(mu_);
    return (int)authorized_.size();
}

void SslSecurity::forgetSession(const std::string& sessionKey) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = sessions_.find(sessionKey);
    if (it == sessions_.end()) return;
    SSL_SESSION_free(it->second);
    sessions_.erase(it);
}

namespace {
// The peer's certificate after a handshake (a resumed session keeps it): authorized now,
// and naming the expected cluster.
int checkPeer(SslSecurity& sec, SslFileDesc& fd, const std::string& expect, std::string& error) {
    X509* peer = SSL_get1_peer_certificate(fd.ssl());
    std::string cluster = sec.authorizedCluster(peer);
    X509_free(peer);
    if (cluster.empty()) {
        error = "the peer's certificate is not one of the authorized keys";
        return -1;
    }
    if (!expect.empty() && cluster != expect) {
        error = "the peer's certificate is that of cluster " + cluster + ", not of " + expect;
        return -1;
    }
    return 0;
}
}  // namespace

int SslSecurity::startClient(SslFileDesc& fd, const std::string& sessionKey, const std::string& expectCluster,
                             int timeoutSec, std::string& error) {
    if (!client_) {
        error = "the TLS environment is not set up";
        return -1;
    }
    setTimeouts(fd.fd(), timeoutSec);
    fd.setReadTimeout(timeoutSec);
    fd.ssl_ = SSL_new(client_);
    if (!fd.ssl_ || SSL_set_fd(fd.ssl_, fd.fd()) != 1) {
        error = "cannot start TLS: " + lastErrors();
        return -1;
    }
    // The key lives as long as the connection (it is read when the server sends tickets).
    auto* key = new std::string(sessionKey);
    SSL_set_ex_data(fd.ssl_, keyIndex(), key);
    {
        std::lock_guard<std::mutex> g(mu_);
        auto it = sessions_.find(sessionKey);
        if (it != sessions_.end()) {
            // The library offers a session once; a copy keeps the kept one resumable for the next
            // batch (the server sends no new ticket on a resumption). The key exchange still
            // runs on every connection, so each batch has keys of its own.
            SSL_SESSION* copy = SSL_SESSION_dup(it->second);
            if (copy) {
                SSL_set_session(fd.ssl_, copy);
                SSL_SESSION_free(copy);
            }
        }
    }
    int r = fd.drive([&] { return SSL_connect(fd.ssl_); });
    if (r != 1) {
        std::string why = lastErrors();
        error = "TLS handshake failed" + (why.empty() ? std::string(": ") + strerror(errno) : ": " + why);
        forgetSession(sessionKey);
        SSL_set_ex_data(fd.ssl_, keyIndex(), nullptr);
        delete key;
        return -1;
    }
    fd.resumed_ = SSL_session_reused(fd.ssl_) == 1;
    int ok = checkPeer(*this, fd, expectCluster, error);
    if (ok == 0) {
        X509* peer = SSL_get1_peer_certificate(fd.ssl_);
        fd.peerCluster_ = sslCertificateCluster(peer);
        X509_free(peer);
    }
    fd.ownedKey_.reset(key);
    return ok;
}

int SslSecurity::startServer(SslFileDesc& fd, int timeoutSec, std::string& error) {
    if (!server_) {
        error = "the TLS environment is not set up";
        return -1;
    }
    setTimeouts(fd.fd(), timeoutSec);
    fd.setReadTimeout(timeoutSec);
    fd.ssl_ = SSL_new(server_);
    if (!fd.ssl_ || SSL_set_fd(fd.ssl_, fd.fd()) != 1) {
        error = "cannot start TLS: " + lastErrors();
        return -1;
    }
    int r = fd.drive([&] { return SSL_accept(fd.ssl_); });
    if (r != 1) {
        std::string why = lastErrors();
        error = "TLS handshake failed" + (why.empty() ? std::string(": ") + strerror(errno) : ": " + why);
        return -1;
    }
    fd.resumed_ = SSL_session_reused(fd.ssl_) == 1;
    if (checkPeer(*this, fd, std::string(), error) != 0) return -1;
    X509* peer = SSL_get1_peer_certificate(fd.ssl_);
    fd.peerCluster_ = sslCertificateCluster(peer);
    X509_free(peer);
    return 0;
}
