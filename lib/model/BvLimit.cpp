#include "model/BvLimit.h"

#include <sys/resource.h>

#include "wire/ModelWire.h"

using namespace brev::wire;

void BvLimit::setLabels() {
    struct L {
        int r;
        const char* label;
        const char* unit;
    };
    static const L table[] = {
        {BV_LIMIT_CPU, "CPU", "seconds"},
        {BV_LIMIT_FILE, "file size", "bytes"},
        {BV_LIMIT_DATA, "data", "bytes"},
        {BV_LIMIT_STACK, "stack", "bytes"},
        {BV_LIMIT_CORE, "core file size", "bytes"},
        {BV_LIMIT_RSS, "resident set size", "bytes"},
        {BV_LIMIT_NPROC, "number of processes", "processes"},
        {BV_LIMIT_AS, "address space", "bytes"},
        {BV_LIMIT_NOFILE, "open files", "files"},
        {BV_LIMIT_MEMLOCK, "locked memory", "bytes"},
        {BV_LIMIT_LOCKS, "file locks", "locks"},
        {BV_LIMIT_JOB_CPU, "job CPU", "seconds"},
        {BV_LIMIT_WALL_CLOCK, "wall clock", "seconds"},
        {BV_LIMIT_CKPT_TIME, "checkpoint time", "seconds"},
    };
    for (const L& l : table) {
        if (l.r == resource) {
            label = l.label;
            unitLabel = l.unit;
            return;
        }
    }
    label = "unknown";
    unitLabel = "";
}

int BvLimit::rlimitResource() const {
    switch (resource) {
    case BV_LIMIT_CPU: return RLIMIT_CPU;
    case BV_LIMIT_FILE: return RLIMIT_FSIZE;
    case BV_LIMIT_DATA: return RLIMIT_DATA;
    case BV_LIMIT_STACK: return RLIMIT_STACK;
    case BV_LIMIT_CORE: return RLIMIT_CORE;
    case BV_LIMIT_RSS: return RLIMIT_RSS;
    case BV_LIMIT_NPROC: return RLIMIT_NPROC;
    case BV_LIMIT_AS: return RLIMIT_AS;
    case BV_LIMIT_NOFILE: return RLIMIT_NOFILE;
    case BV_LIMIT_MEMLOCK: return RLIMIT_MEMLOCK;
    case BV_LIMIT_LOCKS: return RLIMIT_LOCKS;
    default: return -1;
    }
}

int BvLimit::encode(BvStream& s) {
    static const BV_Specification ids[] = {BV_LIMIT_RESOURCE, BV_LIMIT_HARD, BV_LIMIT_SOFT};
    return encodeSpecifications(s, ids);
}
int BvLimit::decode(BV_Specification id, BvStream& s) { return Context::decode(id, s); }
Element* BvLimit::fetch(BV_Specification id) {
    switch (id) {
    case BV_LIMIT_RESOURCE: return Element::allocate_int(resource);
    case BV_LIMIT_HARD: return Element::allocate_int64(hard);
    case BV_LIMIT_SOFT: return Element::allocate_int64(soft);
    default: return nullptr;
    }
}
int BvLimit::insert(BV_Specification id, Element* e) {
    switch (id) {
    case BV_LIMIT_RESOURCE: takeInt(e, resource); break;
    case BV_LIMIT_HARD: takeInt64(e, hard); break;
    case BV_LIMIT_SOFT: takeInt64(e, soft); break;
    default: disposeElement(e); break;
    }
    return 1;
}
