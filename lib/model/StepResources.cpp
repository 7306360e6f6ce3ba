#include "model/StepResources.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

void ResourceReqList::add(const string& name, unsigned long long amount) {
    if (BvResourceReq* r = find(name)) {
        r->amount = amount;
        return;
    }
    _reqs.emplace_back(name, amount, 1);
}

BvResourceReq* ResourceReqList::find(const string& name) {
    for (BvResourceReq& r : _reqs)
        if (strcasecmp(r.name.c_str(), name.c_str()) == 0) return &r;
    return nullptr;
}

std::vector<string> ResourceReqList::texts() const {
    std::vector<string> v;
    for (const BvResourceReq& r : _reqs) {
        v.push_back(r.name);
        v.push_back(string::format("%llu", r.amount));
    }
    return v;
}

void ResourceReqList::fromTexts(const std::vector<string>& v) {
    _reqs.clear();
    for (size_t i = 0; i + 1 < v.size(); i += 2) _reqs.emplace_back(v[i], strtoull(v[i + 1].c_str(), nullptr, 10), 1);
}

int ParseConsumableResourceNameCount(const string& text, int kind, std::vector<ParsedResource>& out, int& error) {
    (void)kind;
    out.clear();
    error = 0;
    const char* p = text.c_str();
    auto skip = [&] {
        while (*p == ' ' || *p == '\t' || *p == ',') p++;
    };
    for (skip(); *p; skip()) {
        const char* start = p;
        while (*p && *p != '(' && *p != ' ' && *p != '\t' && *p != ',') p++;
        ParsedResource r;
        r.name = string(start, (int)(p - start));
        if (r.name.empty() || *p != '(') {
            error = 1;
            break;
        }
        const char* num = ++p;
        while (isdigit((unsigned char)*p)) p++;
        if (p == num || *p != ')') {
            error = 1;
            break;
        }
        errno = 0;
        r.amount = strtoull(num, nullptr, 10);
        if (errno == ERANGE) {
            error = 1;
            break;
        }
        p++;
        for (const ParsedResource& o : out)
            if (strcasecmp(o.name.c_str(), r.name.c_str()) == 0) r.duplicate = 1;
        r.zero = r.amount == 0;
        out.push_back(r);
    }
    if (error) out.clear();
    return (int)out.size();
}

bool parseDimension(const string& text, Size3D& shape) {
    int v[3];
    const char* p = text.c_str();
    for (int i = 0; i < 3; i++) {
        while (*p == ' ') p++;
        if (!isdigit((unsigned char)*p)) return false;
        errno = 0;
        char* end = nullptr;
        long n = strtol(p, &end, 10);
        if (errno == ERANGE || n > INT_MAX) return false;
        v[i] = (int)n;
        p = end;
        while (*p == ' ') p++;
        if (i < 2) {
            if (*p != 'x' && *p != 'X') return false;
            p++;
        }
    }
    if (*p) return false;
    shape = Size3D{v[0], v[1], v[2]};
    return true;
}

std::vector<string> BvNetworkUsage::texts(const std::vector<BvNetworkUsage>& v) {
    std::vector<string> out;
    for (const BvNetworkUsage& u : v) {
        out.push_back(string::format("%lld", u.networkId));
        for (int x : {u.count, u.userSpace, u.reserved}) out.push_back(string::format("%d", x));
        out.push_back(u.name);
        for (int x : {u.position, u.commMode, u.adapterCode}) out.push_back(string::format("%d", x));
    }
    return out;
}

std::vector<BvNetworkUsage> BvNetworkUsage::fromTexts(const std::vector<string>& v) {
    std::vector<BvNetworkUsage> out;
    for (size_t i = 0; i + 8 <= v.size(); i += 8) {
        BvNetworkUsage u;
        u.networkId = strtoll(v[i].c_str(), nullptr, 10);
        u.count = atoi(v[i + 1].c_str());
        u.userSpace = atoi(v[i + 2].c_str());
        u.reserved = atoi(v[i + 3].c_str());
        u.name = v[i + 4];
        u.position = atoi(v[i + 5].c_str());
        u.commMode = atoi(v[i + 6].c_str());
        u.adapterCode = atoi(v[i + 7].c_str());
        out.push_back(u);
    }
    return out;
}
