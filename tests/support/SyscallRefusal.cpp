/*
 * Builds a seccomp filter in the constructor and keeps it as BPF instructions, which apply() hands
 * to the kernel. A failure on the way leaves program_ empty; ready() then returns false and
 * apply() fails with EINVAL.
 */
#include "SyscallRefusal.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace brevtest {

SyscallRefusal::SyscallRefusal(const std::vector<Rule>& rules) {
    scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
    if (!ctx) return;
    // Root loads it without no-new-privileges: the programs under test start as they would.
    bool ok = seccomp_attr_set(ctx, SCMP_FLTATR_CTL_NNP, 0) == 0;
    for (const Rule& r : rules) {
        int nr = seccomp_syscall_resolve_name(r.call.c_str());
        if (nr == __NR_SCMP_ERROR) {
            ok = false;
            break;
        }
        std::vector<scmp_arg_cmp> args;
        // The mask ignores the upper half of the 64-bit argument. A rule with a0 = 4294967295
        // therefore matches the id (uid_t)-1, which -1 cannot ask for because it means any value.
        if (r.a0 >= 0) args.push_back(SCMP_A0(SCMP_CMP_MASKED_EQ, 0xffffffffu, (scmp_datum_t)r.a0));
        if (r.a1 >= 0) args.push_back(SCMP_A1(SCMP_CMP_MASKED_EQ, 0xffffffffu, (scmp_datum_t)r.a1));
        if (seccomp_rule_add_array(ctx, SCMP_ACT_ERRNO(r.err), nr, (unsigned)args.size(), args.data()) != 0) {
            ok = false;
            break;
        }
    }
    // The program is exported through a pipe: the child loads the bytes with prctl alone.
    int p[2];
    if (ok && pipe(p) == 0) {
        ok = seccomp_export_bpf(ctx, p[1]) == 0;
        // The write end has to be closed before the loop, or read() would wait forever instead of
        // reporting the end.
        close(p[1]);
        std::string bytes;
        char buf[4096];
        ssize_t n;
        while (ok && (n = read(p[0], buf, sizeof buf)) > 0) bytes.append(buf, (size_t)n);
        close(p[0]);
        if (ok && !bytes.empty() && bytes.size() % sizeof(uint64_t) == 0) {
            program_.resize(bytes.size() / sizeof(uint64_t));
            std::memcpy(program_.data(), bytes.data(), bytes.size());
        }
    }
    seccomp_release(ctx);
}

int SyscallRefusal::apply() const {
    if (program_.empty()) {
        errno = EINVAL;
        return -1;
    }
    sock_fprog prog;
    prog.len = (unsigned short)program_.size();
    prog.filter = reinterpret_cast<sock_filter*>(const_cast<uint64_t*>(program_.data()));
    // This does not set no-new-privileges, so unless the process already has it, the kernel
    // demands CAP_SYS_ADMIN and otherwise refuses with EACCES.
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog, 0, 0);
}

}  // namespace brevtest
