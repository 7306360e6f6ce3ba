#pragma once
// Processor affinity of a restarted product step. The product recorded, with the checkpoint,
// the processor masks of the processes it saved; before a restarted task runs, its task child
// extracts them into a CPU data file with the product's extractcpu tool, gives each process of
// a task instance of this machine the processors that instance has now, and writes the file
// back for the product's restart.
//
// Files:
//   task map file   <ckpt>/.task_map.<lowest task id of this machine>: three lines, the
//                   checkpoint data number, the task ids, the record keys (key i belongs to
//                   task id i);
//   CPU data file   <ckpt>/.<number>/cpu_data: one record a line, "<key> <words> <mask>",
//                   the mask one blank and 16 lowercase hex digits per 64-processor word;
//   checkpoint data <ckpt>/ckpt_current/<number>, extractcpu's input.
// All of it runs as the step's owner: no shell, links not followed.
#include <string>
#include <vector>

#include "model/BitArray.h"

namespace affinity {

struct TaskMap {
    int dataNumber = 0;
    std::vector<int> taskIds;
    std::vector<int> keys;
};

struct CpuFile {
    std::vector<int> keys;
    std::vector<int> words;
    std::vector<std::string> masks;  // each begins with its blank
};

// One task instance as far as the rewrite needs it.
struct Instance {
    int taskId;
    std::string machine;
    BitArray cpus;
};

// The same machine: the same name, or the same name up to the domain (case aside).
bool sameMachine(const std::string& a, const std::string& b);

// The mask text of a processor set for a record of `words` 64-processor words: four
// processors a hex digit (the lowest the weight 8), a blank before every 64th; padded with
// "0" to whole groups, then with zero groups up to `words`; a longer mask keeps its groups.
std::string cpuMaskText(const BitArray& cpus, int words);

// 0 read; 1 the file cannot be opened; -1 line 1 or 2 is not ended by a newline.
int readTaskMapFile(const std::string& path, TaskMap& out);
// 0 read; -1 the file cannot be opened. A last line without a newline counts only when it is
// longer than 19 characters after stripping.
int readCpuFile(const std::string& path, CpuFile& out);
// Writes the records (the file is cut to the new text); 0, or 1 when it cannot be opened.
int writeCpuFile(const std::string& path, const CpuFile& f);
// Gives the record of the instance's task its processors; false (nothing changed) when the
// task id is not in the task map or its key not in the CPU file.
bool twistCpuForSingleTask(const Instance& ti, const TaskMap& map, CpuFile& f);

// The whole rewrite for the instances of `machine`; 0 when the CPU data file was rewritten,
// 1 on any failure (logged; the file stays as it is then). `extractcpu` is the tool's path.
int adjustAffinity(const std::string& ckptPath, const std::string& machine, const std::vector<Instance>& instances,
                   const std::string& extractcpu, const char* program);

}  // namespace affinity
