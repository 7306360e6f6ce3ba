/*
 * Creates a cluster's P-256 key and a self-signed certificate for it, and makes sure that the
 * authorized-keys directory exists. bvr_cluster_auth takes the paths from the configuration and
 * hands them to makeClusterKeys, which builds everything in memory before it touches the disk.
 * Both files go through writeNew, which gives them their final name only once they are complete.
 * Failures travel up as text and become a BvError at the outer call.
 */
#include "daemon/ClusterAuth.h"

#include <errno.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "config/BvCluster.h"
#include "config/BvConfig.h"
#include "core/BvError.h"

namespace brev {
namespace {
// Reads errno, so it must be called before anything else can change it.
std::string sysError(const std::string& what, const std::string& path) {
    return what + " " + path + ": " + strerror(errno);
}

// Writes a file under a temporary name beside it and links it into place, so that a
// file of that name is never replaced and never followed.
int writeNew(const std::string& path, int mode, const std::function<bool(FILE*)>& body, std::string& error) {
    std::string tmp = path + ".new." + std::to_string(getpid());
    // Clears what an earlier process with the same pid may have left; O_EXCL would otherwise fail
    // on it.
    unlink(tmp.c_str());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        error = sysError("cannot create", tmp);
        return -1;
    }
    fchmod(fd, mode);  // whatever the umask
    FILE* f = fdopen(fd, "w");
    bool ok = f && body(f);
    // Flush and sync come before the link below, so the final name never appears on a file whose
    // data failed to reach the disk. They stand ahead of ok in the chain, and fclose runs whatever
    // the result; it also closes fd, which needs its own close only when fdopen failed.
    if (f) ok = (fflush(f) == 0) && (fsync(fileno(f)) == 0) && ok, fclose(f);
    else ::close(fd);
    if (!ok) {
        // A failed PEM write leaves entries in OpenSSL's error queue, where a later, unrelated
        // call could take them for its own.
        ERR_clear_error();
        error = "cannot write " + tmp;
        unlink(tmp.c_str());
        return -1;
    }
    // link fails with EEXIST where rename would overwrite, so this also catches a file that
    // appeared after the checks in makeClusterKeys.
    if (link(tmp.c_str(), path.c_str()) != 0) {
        error = errno == EEXIST ? path + " exists already; remove it first to make new keys"
                                : sysError("cannot create", path);
        unlink(tmp.c_str());
        return -1;
    }
    unlink(tmp.c_str());
    return 0;
}
}  // namespace

int makeClusterKeys(const std::string& cluster, const std::string& keyFile, const std::string& certFile,
                    const std::string& authorizedDir, std::string& error) {
    if (cluster.empty()) {
        error = "CLUSTER_NAME is not set: the certificate names the cluster";
        return -1;
    }
    if (keyFile.empty() || certFile.empty() || authorizedDir.empty()) {
        error = "CLUSTER_KEY_FILE, CLUSTER_CERT_FILE and CLUSTER_AUTHORIZED_KEYS must all be set";
        return -1;
    }
    // An early answer, before a key is generated; the link in writeNew has the final say.
    for (const std::string* f : {&keyFile, &certFile})
        if (access(f->c_str(), F_OK) == 0) {
            error = *f + " exists already; remove it first to make new keys";
            return -1;
        }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) {
        ERR_clear_error();
        error = "cannot make a key";
        return -1;
    }
    unsigned char serial[16];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the encoded serial number within 16 bytes, as no leading zero
    // byte is needed to mark it positive: a first byte of 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    // The version field counts from zero, so 2 means X.509 version 3.
    X509_set_version(cert.get(), 2);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starting an hour in the past lets machines whose clocks run somewhat behind accept the
    // certificate at once. It ends after 20 times 365 days, which is 7300 days.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 20L * 365 * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, (const unsigned char*)cluster.c_str(), -1, -1, 0);
    // Issuer and subject are the same because the certificate signs itself. The signature covers
    // these fields, so they must all be set before X509_sign.
    X509_set_issuer_name(cert.get(), name);
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
        ERR_clear_error();
        error = "cannot sign the certificate";
        return -1;
    }
    if (mkdir(authorizedDir.c_str(), 0755) != 0 && errno != EEXIST) {
        error = sysError("cannot make the directory", authorizedDir);
        return -1;
    }
    struct stat st;
    // mkdir also reports EEXIST for a plain file or a symbolic link. lstat does not follow a link,
    // so only a real directory passes.
    if (lstat(authorizedDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = authorizedDir + " is not a directory";
        return -1;
    }
    if (writeNew(keyFile, 0600,
                 [&](FILE* f) { return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1; },
                 error) != 0)
        return -1;
    if (writeNew(certFile, 0644, [&](FILE* f) { return PEM_write_X509(f, cert.get()) == 1; }, error) != 0) {
        // Without its certificate the key is of no use, and leaving it would make the next run
        // stop at the existence check.
        unlink(keyFile.c_str());
        return -1;
    }
    return 0;
}
}  // namespace brev

int bvr_cluster_auth(int version, void* request[2], BvError** error) {
    (void)version;
    // Returns -1 so that callers can return its result directly; a null error pointer just drops
    // the text.
    auto fail = [&](const std::string& text) {
        if (error) *error = new BvError(1, "%s", text.c_str());
        return -1;
    };
    if (!request || !request[0] || *(int*)request[0] != BVR_CLUSTER_AUTH_CREATE) return fail("bvr_cluster_auth: unknown operation");
    BvCluster* cfg = BvConfig::this_cluster;
    // The configuration is read only when none is in force yet.
    if (!cfg) {
        string why;
        if (BvConfig::readConfiguration(why) != 0) return fail(std::string("Cannot read the configuration: ") + why.c_str());
        cfg = BvConfig::this_cluster;
    }
    std::string reason;
    if (brev::makeClusterKeys(cfg->clusterName().str(), cfg->clusterKeyFile().str(), cfg->clusterCertFile().str(),
                              cfg->clusterAuthorizedKeys().str(), reason) != 0)
        return fail("Cannot create the cluster's keys: " + reason + ".");
    return 0;
}
