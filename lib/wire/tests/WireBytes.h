#pragma once
// Helpers for byte-exact wire tests: the payload of record-marked bytes and a small
// builder of expected XDR.
#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

namespace wire {

// The data of every record fragment, record marks removed.
inline std::vector<unsigned char> payload(const std::vector<char>& raw) {
    std::vector<unsigned char> out;
    size_t i = 0;
    while (i + 4 <= raw.size()) {
        uint32_t mark;
        memcpy(&mark, raw.data() + i, 4);
        mark = ntohl(mark);
        uint32_t n = mark & 0x7fffffffu;
        i += 4;
        for (uint32_t k = 0; k < n && i < raw.size(); k++) out.push_back((unsigned char)raw[i++]);
    }
    return out;
}

struct Xdr {
    std::vector<unsigned char> b;
    Xdr& i32(int32_t v) {
        uint32_t n = htonl((uint32_t)v);
        unsigned char* p = (unsigned char*)&n;
        b.insert(b.end(), p, p + 4);
        return *this;
    }
    Xdr& str(const std::string& s) {
        i32((int32_t)s.size());
        b.insert(b.end(), s.begin(), s.end());
        while (b.size() % 4) b.push_back(0);
        return *this;
    }
    // A string element: tag 55 and the text.
    Xdr& strElem(const std::string& s) { return i32(55).str(s); }
    Xdr& intElem(int v) { return i32(29).i32(v); }
};

// Lower-case hex of bytes, two digits each.
inline std::string hex(const std::vector<char>& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (char c : bytes) {
        unsigned char u = (unsigned char)c;
        out += digits[u >> 4];
        out += digits[u & 15];
    }
    return out;
}

// The recorded form of a case in a fixture of lines "<name> <hex>"; empty when the file
// has no such line.
inline std::string recordedHex(const std::string& path, const std::string& name) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 && line[name.size()] == ' ')
            return line.substr(name.size() + 1);
    return std::string();
}

}  // namespace wire
