#pragma once
// The head of a checkpoint file as the checkpoint starter program writes it, and what a reader
// learns from it. The two checkpoint files of a checkpoint path take turns; which one is the
// newest is told by the generation the program writes into each (one more than the highest it
// found in the pair), never by the files' times: a clock stepped back, two checkpoints in one
// second, or a copy on another machine with other times would otherwise give the older one.
// A file whose body is shorter than its head says (cut short by a crash or an interrupted copy)
// is no checkpoint.
//
// Layout (machine byte order): "BVCKPT01", version (int32), restart id (int32), and from
// version 2 on the generation (uint64) and the length of the body that follows (uint64).
// Version 1 files carry neither: they are older than any file that does.
#include <time.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace brev {

constexpr char kCkptMagic[8] = {'B', 'V', 'C', 'K', 'P', 'T', '0', '1'};
constexpr size_t kCkptHeadV1 = 16;
constexpr size_t kCkptHead = 32;
constexpr int32_t kCkptVersion = 2;

struct CkptFileState {
    enum Kind {
        MISSING,  // no such file
        BROKEN,   // of this format, but cut short: no checkpoint
        PLAIN,    // a checkpoint that carries no generation (version 1, or another form)
        NUMBERED  // a checkpoint with its generation
    } kind = MISSING;
    uint64_t generation = 0;
    struct timespec modified {};  // what the times say, where nothing else does
    bool checkpoint() const { return kind == PLAIN || kind == NUMBERED; }
};

// The head of a version 2 file for a body of `bodyLength` bytes.
inline std::string ckptFileHead(int32_t restartId, uint64_t generation, uint64_t bodyLength) {
    char head[kCkptHead];
    int32_t version = kCkptVersion;
    std::memcpy(head, kCkptMagic, 8);
    std::memcpy(head + 8, &version, 4);
    std::memcpy(head + 12, &restartId, 4);
    std::memcpy(head + 16, &generation, 8);
    std::memcpy(head + 24, &bodyLength, 8);
    return std::string(head, sizeof head);
}

// What a regular file of `size` bytes starting with `head` (its first bytes, at most
// kCkptHead) is. A file that does not begin like this format is PLAIN: the times then decide.
inline CkptFileState ckptFileState(const char* head, size_t n, uint64_t size) {
    CkptFileState s;
    s.kind = CkptFileState::PLAIN;
    size_t cmp = n < 8 ? n : 8;
    if (std::memcmp(head, kCkptMagic, cmp) != 0) return s;
    if (n < kCkptHeadV1) {
        s.kind = CkptFileState::BROKEN;  // empty, or only part of the head
        return s;
    }
    int32_t version;
    std::memcpy(&version, head + 8, 4);
    if (version == 1) return s;
    if (version < 2 || n < kCkptHead) {
        s.kind = CkptFileState::BROKEN;
        return s;
    }
    uint64_t generation, length;
    std::memcpy(&generation, head + 16, 8);
    std::memcpy(&length, head + 24, 8);
    if (size < kCkptHead || size - kCkptHead < length) {
        s.kind = CkptFileState::BROKEN;
        return s;
    }
    s.kind = CkptFileState::NUMBERED;
    s.generation = generation;
    return s;
}

// Looks at the checkpoint at `path`. Only a regular file of that name is read (the daemons
// read it as root): a link, a device or a pipe in its place is not opened, and counts as a
// PLAIN checkpoint whose time decides, as it did before files carried a generation.
CkptFileState readCkptFileState(const std::string& path);

}  // namespace brev
