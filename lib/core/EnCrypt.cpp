#include "core/EnCrypt.h"

// The digest is composed here from the library's bare SHA-256 routines rather than taken from
// its HMAC and EVP interface: those bring the library's whole provider machinery (a few
// megabytes, and hundreds of kilobytes of data to relocate) into every program that links this,
// the starter started for each job among them. The bare routines are deprecated, not removed.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brev {

namespace {

// HMAC-SHA-256 (RFC 2104): H((K ^ opad) || H((K ^ ipad) || text)), a key longer than the block
// first replaced by its digest.
void hmacSha256(const std::string& key, const std::string& text, unsigned char out[SHA256_DIGEST_LENGTH]) {
    unsigned char block[SHA256_CBLOCK] = {};
    if (key.size() > sizeof block) {
        SHA256_CTX k;
        SHA256_Init(&k);
        SHA256_Update(&k, key.data(), key.size());
        SHA256_Final(block, &k);
        OPENSSL_cleanse(&k, sizeof k);
    } else {
        std::memcpy(block, key.data(), key.size());
    }
    unsigned char pad[SHA256_CBLOCK];
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x36;
    SHA256_CTX c;
    SHA256_Init(&c);
    SHA256_Update(&c, pad, sizeof pad);
    SHA256_Update(&c, text.data(), text.size());
    unsigned char inner[SHA256_DIGEST_LENGTH];
    SHA256_Final(inner, &c);
    for (size_t i = 0; i < sizeof pad; ++i) pad[i] = block[i] ^ 0x5c;
    SHA256_Init(&c);
    SHA256_Update(&c, pad, sizeof pad);
    SHA256_Update(&c, inner, sizeof inner);
    SHA256_Final(out, &c);
    OPENSSL_cleanse(&c, sizeof c);
    OPENSSL_cleanse(block, sizeof block);
    OPENSSL_cleanse(pad, sizeof pad);
    OPENSSL_cleanse(inner, sizeof inner);
}

}  // namespace

std::vector<unsigned> enCryptData(const std::string& text, const std::string& key) {
    std::vector<unsigned> words;
    if (key.empty()) return words;
    unsigned char md[SHA256_DIGEST_LENGTH];
    hmacSha256(key, text, md);
    for (unsigned i = 0; i + 4 <= sizeof md; i += 4)
        words.push_back((unsigned)md[i] << 24 | (unsigned)md[i + 1] << 16 | (unsigned)md[i + 2] << 8 | md[i + 3]);
    OPENSSL_cleanse(md, sizeof md);
    return words;
}

bool verifyData(const std::string& text, const std::string& key, const std::vector<unsigned>& words) {
    std::vector<unsigned> want = enCryptData(text, key);
    if (want.empty() || want.size() != words.size()) return false;
    return CRYPTO_memcmp(want.data(), words.data(), want.size() * sizeof(unsigned)) == 0;
}

bool readKeyFile(const std::string& path, std::string& key, std::string& error) {
    key.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = path + " is not a regular file";
        return false;
    }
    if (st.st_mode & 077) {
        ::close(fd);
        error = path + " may be read or written by its group or others";
        return false;
    }
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && key.size() < 65536) key.append(buf, (size_t)n);
    ::close(fd);
    OPENSSL_cleanse(buf, sizeof buf);
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    if (key.empty()) {
        error = path + " holds no key";
        return false;
    }
    return true;
}

}  // namespace brev
