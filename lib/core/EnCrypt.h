#pragma once
// Verification data of command parameters: a keyed digest (HMAC-SHA-256) of the parameters'
// text, as eight 32-bit words, so that a daemon that shares the key can tell parameters it was
// sent from forged or altered ones. The key comes from the configuration; it is never logged.
#include <string>
#include <vector>

namespace brev {

// The eight words of the digest of `text` under `key`; none when the key is empty.
std::vector<unsigned> enCryptData(const std::string& text, const std::string& key);
// Whether `words` are the verification data of `text` under `key` (compared in constant time).
bool verifyData(const std::string& text, const std::string& key, const std::vector<unsigned>& words);

// Reads a key file: its content without the trailing line end. The file must be a regular
// file that neither its group nor others may read or write. False with the reason in `error`
// (which never holds the key).
bool readKeyFile(const std::string& path, std::string& key, std::string& error);

}  // namespace brev
