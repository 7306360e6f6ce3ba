#include "core/EnCrypt.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brev {

std::vector<unsigned> enCryptData(const std::string& text, const std::string& key) {
    std::vector<unsigned> words;
    if (key.empty()) return words;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key.data(), (int)key.size(), reinterpret_cast<const unsigned char*>(text.data()),
              text.size(), md, &len))
        return words;
    for (unsigned i = 0; i + 4 <= len; i += 4)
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
