/*
 * Implements the labelled reference count, the snapshot taken when a configuration is read, and
 * the message that carries that snapshot over a stream. The constructor marks the master file
 * once, and later checks mark it afresh and compare the two. A message is filled from the
 * statistics, then encoded and decoded field by field in one fixed order that both directions must
 * share.
 */
#include "config/BvConfigStats.h"

#include <sys/stat.h>

#include <ctime>

#include "core/Log.h"
#include "wire/BvStream.h"

int BvConfigCounted::get_ref(const char* label) {
    int n = ++refs_;
    dprintfx(D_REFCOUNT, "%s %p: reference %d taken by %s\n", kind_, (void*)this, n, label ? label : "");
    return n;
}

int BvConfigCounted::rel_ref(const char* label) {
    // The new count is kept in a local because the object may be gone by the return. An object
    // released without ever being referenced goes from 0 to -1 and is deleted too.
    int n = --refs_;
    dprintfx(D_REFCOUNT, "%s %p: reference released by %s, %d left\n", kind_, (void*)this, label ? label : "", n);
    if (n <= 0) delete this;
    return n;
}

BvConfigStats::BvConfigStats(const std::string& masterFile, const BvConfigDBTimes& times, int stanzas,
                             int keywords)
    : BvConfigCounted("BvConfigStats"),
      masterFile_(masterFile),
      master_(mark(masterFile)),
      times_(times),
      stanzas_(stanzas),
      keywords_(keywords),
      readAt_(static_cast<long long>(std::time(nullptr))) {}

BvConfigStats::FileMark BvConfigStats::mark(const std::string& path) {
    FileMark m;
    struct stat st {};
    // An empty path or any stat failure gives the default mark, so a file missing both then and
    // now counts as unchanged.
    if (path.empty() || stat(path.c_str(), &st) != 0) return m;
    m.exists = true;
    // Seconds and nanoseconds become one number: 5 s and 20 ns give 5000000020.
    m.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    m.size = static_cast<long long>(st.st_size);
    m.ino = st.st_ino;
    return m;
}

bool BvConfigStats::isMasterFileChanged() const { return !(mark(masterFile_) == master_); }

ConfigStatsMessage ConfigStatsMessage::of(const BvConfigStats& s) {
    ConfigStatsMessage m;
    m.masterFile = s.masterFile();
    m.readAt = s.readAt();
    m.stanzas = s.stanzaCount();
    m.keywords = s.keywordCount();
    m.created = s.dbTimes().created();
    m.changed = s.dbTimes().changed();
    m.generation = s.dbTimes().generation();
    m.masterFileChanged = s.isMasterFileChanged() ? 1 : 0;
    return m;
}

int ConfigStatsMessage::encode(BvStream& s) const {
    // route works in both directions and needs modifiable fields, so this const method routes a
    // copy.
    ConfigStatsMessage m = *this;
    string file(m.masterFile);
    return s.route(file) && s.route(m.readAt) && s.route(m.stanzas) && s.route(m.keywords) && s.route(m.created) &&
           s.route(m.changed) && s.route(m.generation) && s.route(m.masterFileChanged);
}

int ConfigStatsMessage::decode(BvStream& s) {
    string file;
    if (!(s.route(file) && s.route(readAt) && s.route(stanzas) && s.route(keywords) && s.route(created) &&
          s.route(changed) && s.route(generation) && s.route(masterFileChanged)))
        return 0;
    masterFile = file.str();
    // The range check runs after the fields are stored, so a 0 result can leave this message
    // filled and it must not be used.
    return stanzas >= 0 && keywords >= 0 && (masterFileChanged == 0 || masterFileChanged == 1);
}
