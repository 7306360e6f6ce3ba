// The commands' readers: the job command file a user gives the submit command, with the job
// the submit command builds from it, and the limit values of that file.
#include "daemon/fuzz/FuzzHarness.h"
#include "model/JobCommandFile.h"
#include "model/Job.h"

namespace brev::fuzz {
namespace {

void jobCommandFile(const Input& in) {
    JobDescription d;
    std::string error;
    if (!parseJobCommandFile(in.text(), "fuzz input", d, error)) return;
    std::vector<std::string> executables;
    Job* job = buildJob(d, executables, {{"HOME", "/home/u"}, {"PATH", "/bin"}});
    job->get_ref("fuzz");
    job->rel_ref("fuzz");
}

// Mode bit 0: a time limit ([[hh:]mm:]ss allowed) or a size.
void limitValue(const Input& in) {
    JcfLimit l;
    (void)parseJcfLimit(in.text(), (in.mode & 1) != 0, l);
}

const Entry kEntries[] = {
    {"job_command_file", &jobCommandFile},
    {"limit", &limitValue},
};

}  // namespace

Table commandEntries() { return Table(kEntries); }

}  // namespace brev::fuzz
