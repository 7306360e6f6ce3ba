// The flat image of a built configuration (BvCluster::encodeImage, BvCluster::fromImage). Native
// byte order, every number 32 bits:
//
//   "BVCIMG01"
//   names:    count, then per name its length and bytes (the file names of the lines)
//   files:    count, then per file read the index of its name
//   globals:  count, then the lines
//   stanzas:  count, then per stanza: type, name (length, bytes), line count, byte length of
//             its lines, the lines
//   a line:   keyword (length, bytes), value (length, bytes), name index of its file
//             (0xffffffff: none), line number
//
// fromImage walks the whole image once to check every count and length, makes the stanzas with
// their names, and leaves each stanza's lines to be decoded at its first lookup.
#include <cstring>

#include "config/BvCluster.h"

namespace {

constexpr char kImageMark[8] = {'B', 'V', 'C', 'I', 'M', 'G', '0', '1'};
constexpr uint32_t kNoFile = 0xffffffffu;

class Writer {
public:
    std::string out;
    std::map<std::string, uint32_t> names;

    void u32(uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }
    void str(const std::string& s) {
        u32((uint32_t)s.size());
        out.append(s);
    }
    uint32_t nameIndex(const std::string& file) {
        if (file.empty()) return kNoFile;
        auto it = names.find(file);
        return it == names.end() ? kNoFile : it->second;
    }
    void entries(const std::map<std::string, BvConfig::Entry>& v) {
        for (const auto& [k, e] : v) {
            str(k);
            str(e.value);
            u32(nameIndex(e.file));
            u32((uint32_t)e.line);
        }
    }
};

// Bounds-checked reads over the image.
class Reader {
public:
    Reader(const std::string& b, size_t at = 0) : b_(b), at_(at) {}
    bool u32(uint32_t& v) {
        if (b_.size() - at_ < sizeof v) return false;
        memcpy(&v, b_.data() + at_, sizeof v);
        at_ += sizeof v;
        return true;
    }
    bool skip(uint32_t n) {
        if (b_.size() - at_ < n) return false;
        at_ += n;
        return true;
    }
    bool str(const char*& p, uint32_t& n) {
        if (!u32(n)) return false;
        p = b_.data() + at_;
        return skip(n);
    }
    // Checks `count` lines against `names` names; the reader then stands after them.
    bool checkEntries(uint32_t count, size_t names) {
        for (uint32_t i = 0; i < count; ++i) {
            const char* p;
            uint32_t n, file, line;
            if (!str(p, n) || !str(p, n) || !u32(file) || !u32(line)) return false;
            if (file != kNoFile && file >= names) return false;
        }
        return true;
    }
    size_t at() const { return at_; }

private:
    const std::string& b_;
    size_t at_;
};

void decodeEntries(const ConfigImageData& image, size_t offset, uint32_t count,
                   std::map<std::string, BvConfig::Entry>& into) {
    Reader r(image.bytes, offset);
    for (uint32_t i = 0; i < count; ++i) {
        const char *k = nullptr, *v = nullptr;
        uint32_t kn = 0, vn = 0, file = kNoFile, line = 0;
        // Checked when the image was taken in.
        if (!r.str(k, kn) || !r.str(v, vn) || !r.u32(file) || !r.u32(line)) return;
        into.insert_or_assign(std::string(k, kn), BvConfig::Entry{std::string(v, vn),
                                                                  file == kNoFile ? std::string() : image.names[file],
                                                                  (int)line});
    }
}

}  // namespace

void BvConfig::decodePending() const {
    std::call_once(pendingOnce_, [this] { decodeEntries(*pending_->image, pending_->offset, pending_->count, values_); });
}

std::string BvCluster::encodeImage() const {
    Writer w;
    std::vector<std::string> order;
    auto note = [&](const std::string& f) {
        if (!f.empty() && w.names.emplace(f, (uint32_t)order.size()).second) order.push_back(f);
    };
    for (const string& f : files_) note(f.str());
    for (const auto& [k, e] : entries()) note(e.file);
    for (const BvConfig* s : all_)
        for (const auto& [k, e] : s->entries()) note(e.file);

    w.out.append(kImageMark, sizeof kImageMark);
    w.u32((uint32_t)order.size());
    for (const std::string& n : order) w.str(n);
    w.u32((uint32_t)files_.size());
    for (const string& f : files_) w.u32(w.nameIndex(f.str()));
    w.u32((uint32_t)entries().size());
    w.entries(entries());
    w.u32((uint32_t)all_.size());
    for (const BvConfig* s : all_) {
        w.u32((uint32_t)s->stanzaType());
        w.str(s->name().str());
        w.u32((uint32_t)s->entries().size());
        size_t lengthAt = w.out.size();
        w.u32(0);
        size_t start = w.out.size();
        w.entries(s->entries());
        uint32_t length = (uint32_t)(w.out.size() - start);
        memcpy(&w.out[lengthAt], &length, sizeof length);
    }
    return w.out;
}

BvCluster* BvCluster::fromImage(std::shared_ptr<ConfigImageData> image, string& error) {
    auto damaged = [&](const char* what) -> BvCluster* {
        error = string(std::string("The configuration image is damaged: ") + what + ".");
        return nullptr;
    };
    if (!image) return damaged("it is empty");
    const std::string& b = image->bytes;
    if (b.size() < sizeof kImageMark || memcmp(b.data(), kImageMark, sizeof kImageMark) != 0)
        return damaged("it has no mark");
    Reader r(b, sizeof kImageMark);
    uint32_t count;
    const char* p;
    uint32_t n;
    if (!r.u32(count)) return damaged("no name count");
    auto& names = image->names;
    names.clear();
    for (uint32_t i = 0; i < count; ++i) {
        if (!r.str(p, n)) return damaged("a file name");
        names.emplace_back(p, n);
    }
    std::unique_ptr<BvCluster> c(new BvCluster());
    if (!r.u32(count)) return damaged("no file count");
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t idx;
        if (!r.u32(idx) || idx >= names.size()) return damaged("a file");
        c->files_.emplace_back(names[idx]);
    }
    if (!r.u32(count)) return damaged("no line count");
    size_t globals = r.at();
    if (!r.checkEntries(count, names.size())) return damaged("a cluster-wide line");
    decodeEntries(*image, globals, count, c->values_);
    if (!r.u32(count)) return damaged("no stanza count");
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t type, lines, length;
        if (!r.u32(type) || !r.str(p, n) || !r.u32(lines) || !r.u32(length)) return damaged("a stanza");
        BvConfig* s = newStanza((int)type, string(std::string(p, n)));
        if (!s) return damaged("a stanza type");
        c->add(s);
        size_t start = r.at();
        if (!r.checkEntries(lines, names.size()) || r.at() - start != length) return damaged("a stanza's lines");
        if (lines) s->pending_.reset(new PendingEntries{image, start, lines});
    }
    if (r.at() != b.size()) return damaged("bytes after its end");
    c->linkFallbacks();
    return c.release();
}
