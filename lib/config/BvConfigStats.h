#pragma once
// What the master's configuration service compares to decide whether the configuration it
// holds is still the one in the database: the database's change times, and the statistics
// of the configuration read (the master configuration file as it was, the database's times
// then, and what was read). Both are reference-counted; get_ref/rel_ref take a label that
// names the holder, and the last rel_ref frees the object.
#include <sys/types.h>

#include <atomic>
#include <string>

class BvStream;

// The labelled reference count of both.
class BvConfigCounted {
public:
    int get_ref(const char* label);
    int rel_ref(const char* label);

protected:
    explicit BvConfigCounted(const char* kind) : kind_(kind) {}
    BvConfigCounted(const BvConfigCounted&) = delete;
    virtual ~BvConfigCounted() = default;

private:
    const char* kind_;
    std::atomic<int> refs_{0};
};

class BvConfigDBTimes : public BvConfigCounted {
public:
    BvConfigDBTimes() : BvConfigCounted("BvConfigDBTimes") {}
    BvConfigDBTimes(long long created, long long changed, long long generation)
        : BvConfigCounted("BvConfigDBTimes"), created_(created), changed_(changed), generation_(generation) {}
    BvConfigDBTimes(const BvConfigDBTimes& o) : BvConfigDBTimes(o.created_, o.changed_, o.generation_) {}

    long long created() const { return created_; }        // last load (bvrconfig -i)
    long long changed() const { return changed_; }        // last change (-i or -c)
    long long generation() const { return generation_; }  // raised by every load and change
    bool operator==(const BvConfigDBTimes& o) const {
        return created_ == o.created_ && changed_ == o.changed_ && generation_ == o.generation_;
    }

private:
    long long created_ = 0, changed_ = 0, generation_ = 0;
};

class BvConfigStats : public BvConfigCounted {
public:
    // Records the master configuration file as it is now and the database's times.
    BvConfigStats(const std::string& masterFile, const BvConfigDBTimes& times, int stanzas, int keywords);

    // True when the master configuration file is not the one the configuration was read
    // with: its modification time, size or inode changed, or it appeared or went away.
    bool isMasterFileChanged() const;
    // True when the database's change times are not the ones of this configuration.
    bool differsFrom(const BvConfigDBTimes& now) const { return !(times_ == now); }

    const std::string& masterFile() const { return masterFile_; }
    const BvConfigDBTimes& dbTimes() const { return times_; }
    long long readAt() const { return readAt_; }
    int stanzaCount() const { return stanzas_; }
    int keywordCount() const { return keywords_; }

private:
    struct FileMark {
        bool exists = false;
        long long mtimeNs = 0;
        long long size = 0;
        ino_t ino = 0;
        bool operator==(const FileMark& o) const {
            return exists == o.exists && mtimeNs == o.mtimeNs && size == o.size && ino == o.ino;
        }
    };
    static FileMark mark(const std::string& path);
    std::string masterFile_;
    FileMark master_;
    BvConfigDBTimes times_;
    int stanzas_, keywords_;
    long long readAt_;
};

// The statistics as the reply to ConfigStats (13) carries them, after the ack 0, on a
// stream whose route word is 0xD900000D: master configuration file (XDR string), read time
// (hyper, seconds), stanza count (int), line count (int), the database's created, changed
// and generation values then (three hypers), and whether the master configuration file has
// changed since (int 0 or 1).
struct ConfigStatsMessage {
    std::string masterFile;
    long long readAt = 0;
    int stanzas = 0, keywords = 0;
    long long created = 0, changed = 0, generation = 0;
    int masterFileChanged = 0;

    static ConfigStatsMessage of(const BvConfigStats& s);
    int encode(BvStream& s) const;
    int decode(BvStream& s);
    bool operator==(const ConfigStatsMessage&) const = default;
};
