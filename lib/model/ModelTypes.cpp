#include <mutex>

#include "model/BvAdapter.h"
#include "model/BvResource.h"
#include "model/BvSwitchTable.h"
#include "model/BvClusterAttribute.h"
#include "model/ClusterInfo.h"
#include "model/Credential.h"
#include "model/DispatchUsage.h"
#include "model/HierarchicalData.h"
#include "model/Job.h"
#include "model/Machine.h"
#include "wire/FieldIds.h"

namespace {
struct IdName {
    int id;
    const char* name;
};
const IdName kSpecNames[] = {
    {BV_STEPVARS_TRACKER, "BV_STEPVARS_TRACKER"},
    {BV_STEPVARS_UMASK, "BV_STEPVARS_UMASK"},
    {BV_STEP_NUMBER_OF_NETWORKS, "BV_STEP_NUMBER_OF_NETWORKS"},
    {BV_STEP_COMMENT, "BV_STEP_COMMENT"},
    {BV_STEP_DEPENDENCY, "BV_STEP_DEPENDENCY"},
    {BV_STEP_TASK_GEOMETRY, "BV_STEP_TASK_GEOMETRY"},
    {BV_STEP_REJECT_REASON, "BV_STEP_REJECT_REASON"},
    {BV_JOB_EXECUTABLE_COUNT, "BV_JOB_EXECUTABLE_COUNT"},
    {BV_JOB_NUMBER, "BV_JOB_NUMBER"},
    {BV_JOB_SUBMIT_HOST, "BV_JOB_SUBMIT_HOST"},
    {BV_JOB_SCHEDD_HOST, "BV_JOB_SCHEDD_HOST"},
    {BV_JOB_OWNER, "BV_JOB_OWNER"},
    {BV_JOB_UID, "BV_JOB_UID"},
    {BV_JOB_GID, "BV_JOB_GID"},
    {BV_JOB_GROUP, "BV_JOB_GROUP"},
    {BV_JOB_KIND, "BV_JOB_KIND"},
    {BV_JOB_SUBMIT_TIME, "BV_JOB_SUBMIT_TIME"},
    {BV_JOB_API_PORT, "BV_JOB_API_PORT"},
    {BV_JOB_STEPS, "BV_JOB_STEPS"},
    {BV_JOB_NAME, "BV_JOB_NAME"},
    {BV_JOB_CLUSTER_FILE_FLAGS, "BV_JOB_CLUSTER_FILE_FLAGS"},
    {BV_JOB_QUEUE_KEY, "BV_JOB_QUEUE_KEY"},
    {BV_JOB_MOVESPOOL_STEP_COUNT, "BV_JOB_MOVESPOOL_STEP_COUNT"},
    {BV_JOB_CLUSTER_INFO, "BV_JOB_CLUSTER_INFO"},
    {BV_MACHINE_ADAPTERS, "BV_MACHINE_ADAPTERS"},
    {BV_MACHINE_ARCHITECTURE, "BV_MACHINE_ARCHITECTURE"},
    {BV_MACHINE_CPUS, "BV_MACHINE_CPUS"},
    {BV_MACHINE_CUSTOM_METRIC, "BV_MACHINE_CUSTOM_METRIC"},
    {BV_MACHINE_DISK, "BV_MACHINE_DISK"},
    {BV_MACHINE_FEATURES, "BV_MACHINE_FEATURES"},
    {BV_MACHINE_KEYBOARD_IDLE, "BV_MACHINE_KEYBOARD_IDLE"},
    {BV_MACHINE_LOAD_AVERAGE, "BV_MACHINE_LOAD_AVERAGE"},
    {BV_MACHINE_RUN_CLASSES, "BV_MACHINE_RUN_CLASSES"},
    {BV_MACHINE_SPEED, "BV_MACHINE_SPEED"},
    {BV_MACHINE_TMP, "BV_MACHINE_TMP"},
    {BV_MACHINE_MASTER_NODE_EXCLUSIVE, "BV_MACHINE_MASTER_NODE_EXCLUSIVE"},
    {BV_MACHINE_OPSYS, "BV_MACHINE_OPSYS"},
    {BV_MACHINE_REAL_MEMORY, "BV_MACHINE_REAL_MEMORY"},
    {BV_MACHINE_NAME, "BV_MACHINE_NAME"},
    {BV_MACHINE_MAX_STARTERS, "BV_MACHINE_MAX_STARTERS"},
    {BV_MACHINE_STARTD_CONFIGTIME, "BV_MACHINE_STARTD_CONFIGTIME"},
    {BV_MACHINE_STARTD_RUNNING, "BV_MACHINE_STARTD_RUNNING"},
    {BV_MACHINE_STARTD_ENTEREDSTATE, "BV_MACHINE_STARTD_ENTEREDSTATE"},
    {BV_MACHINE_STARTD_STATE, "BV_MACHINE_STARTD_STATE"},
    {BV_MACHINE_SUBNET, "BV_MACHINE_SUBNET"},
    {BV_MACHINE_SWAP_SPACE, "BV_MACHINE_SWAP_SPACE"},
    {BV_MACHINE_STEP_LIST, "BV_MACHINE_STEP_LIST"},
    {BV_MACHINE_POOL_LIST, "BV_MACHINE_POOL_LIST"},
    {BV_MACHINE_PAGES_PAGED_IN, "BV_MACHINE_PAGES_PAGED_IN"},
    {BV_MACHINE_PAGES_PAGED_OUT, "BV_MACHINE_PAGES_PAGED_OUT"},
    {BV_MACHINE_PAGES_FREED, "BV_MACHINE_PAGES_FREED"},
    {BV_MACHINE_PAGES_SCANNED, "BV_MACHINE_PAGES_SCANNED"},
    {BV_MACHINE_FREE_REAL_MEMORY, "BV_MACHINE_FREE_REAL_MEMORY"},
    {BV_MACHINE_HIERARCHICAL_LEVEL_DELAY, "BV_MACHINE_HIERARCHICAL_LEVEL_DELAY"},
    {BV_MACHINE_LARGE_PAGE_SIZE, "BV_MACHINE_LARGE_PAGE_SIZE"},
    {BV_MACHINE_LARGE_PAGE_COUNT, "BV_MACHINE_LARGE_PAGE_COUNT"},
    {BV_MACHINE_LARGE_PAGE_FREE, "BV_MACHINE_LARGE_PAGE_FREE"},
    {BV_MACHINE_LARGE_PAGE_REAL_MEMORY, "BV_MACHINE_LARGE_PAGE_REAL_MEMORY"},
    {BV_MACHINE_TOTAL_REAL_MEMORY, "BV_MACHINE_TOTAL_REAL_MEMORY"},
    {BV_MACHINE_STARTD_MICROSEC_TIME, "BV_MACHINE_STARTD_MICROSEC_TIME"},
    {BV_MACHINE_RDMA_COUNT, "BV_MACHINE_RDMA_COUNT"},
    {BV_MACHINE_AVAILABLE_CPUS, "BV_MACHINE_AVAILABLE_CPUS"},
    {BV_MACHINE_MCMS, "BV_MACHINE_MCMS"},
    {BV_MACHINE_VERSION, "BV_MACHINE_VERSION"},
    {BV_MACHINE_SMT_CAPABLE, "BV_MACHINE_SMT_CAPABLE"},
    {BV_MACHINE_SMT_STATE, "BV_MACHINE_SMT_STATE"},
    {BV_MACHINE_PHYSICAL_CORES, "BV_MACHINE_PHYSICAL_CORES"},
    {BV_MACHINE_RESOURCES, "BV_MACHINE_RESOURCES"},
    {BV_MACHINE_RSET_SUPPORT, "BV_MACHINE_RSET_SUPPORT"},
    {BV_MACHINE_REGION, "BV_MACHINE_REGION"},
    {BV_MACHINE_TIME_STAMP, "BV_MACHINE_TIME_STAMP"},
    {BV_MACHINE_HAS_STARTD, "BV_MACHINE_HAS_STARTD"},
    {BV_MACHINE_MAX_DSTG_STARTERS, "BV_MACHINE_MAX_DSTG_STARTERS"},
    {BV_MACHINE_PRESTARTED_STARTERS, "BV_MACHINE_PRESTARTED_STARTERS"},
    {BV_MACHINE_MODE, "BV_MACHINE_MODE"},
    {BV_MACHINE_CLASS_NAMES, "BV_MACHINE_CLASS_NAMES"},
    {BV_MACHINE_CLASS_COUNTS, "BV_MACHINE_CLASS_COUNTS"},
    {BV_RESOURCE_NAME, "BV_RESOURCE_NAME"},
    {BV_RESOURCE_INITIAL, "BV_RESOURCE_INITIAL"},
    {BV_RESOURCE_USED, "BV_RESOURCE_USED"},
    {BV_RESOURCE_FLAGS, "BV_RESOURCE_FLAGS"},
    {BV_ADAPTER_NETWORK_ID, "BV_ADAPTER_NETWORK_ID"},
    {BV_ADAPTER_CONNECTIVITY, "BV_ADAPTER_CONNECTIVITY"},
    {BV_STATUS_STATE, "BV_STATUS_STATE"},
    {BV_STATUS_PREV_STATE, "BV_STATUS_PREV_STATE"},
    {BV_STATUS_MESSAGES, "BV_STATUS_MESSAGES"},
    {BV_STATUS_MESSAGE_LEVELS, "BV_STATUS_MESSAGE_LEVELS"},
    {BV_STATUS_EXIT_STATUS, "BV_STATUS_EXIT_STATUS"},
    {BV_STATUS_START_TIME, "BV_STATUS_START_TIME"},
    {BV_STATUS_DISPATCH_USAGE, "BV_STATUS_DISPATCH_USAGE"},
    {BV_STATUS_JOB_USAGE, "BV_STATUS_JOB_USAGE"},
    {BV_STATUS_STARTER_USAGE, "BV_STATUS_STARTER_USAGE"},
    {BV_STATUS_SMT_STATE, "BV_STATUS_SMT_STATE"},
    {BV_STEP_ID, "BV_STEP_ID"},
    {BV_STEP_NUMBER, "BV_STEP_NUMBER"},
    {BV_STEP_NAME, "BV_STEP_NAME"},
    {BV_STEP_TYPE, "BV_STEP_TYPE"},
    {BV_STEP_FLAGS, "BV_STEP_FLAGS"},
    {BV_STEP_STATE, "BV_STEP_STATE"},
    {BV_STEP_DISPATCH_TIME, "BV_STEP_DISPATCH_TIME"},
    {BV_STEP_START_TIME, "BV_STEP_START_TIME"},
    {BV_STEP_COMPLETION_TIME, "BV_STEP_COMPLETION_TIME"},
    {BV_STEP_COMPLETION_CODE, "BV_STEP_COMPLETION_CODE"},
    {BV_STEP_JOB_KEY, "BV_STEP_JOB_KEY"},
    {BV_STEP_MACHINES, "BV_STEP_MACHINES"},
    {BV_STEP_NODES, "BV_STEP_NODES"},
    {BV_STEP_MACHINE_USAGES, "BV_STEP_MACHINE_USAGES"},
    {BV_STEP_VARS, "BV_STEP_VARS"},
    {BV_STEP_HIC_FANOUT, "BV_STEP_HIC_FANOUT"},
    {BV_STEP_ADAPTER_PREEMPTABLE, "BV_STEP_ADAPTER_PREEMPTABLE"},
    {BV_STEP_CKPT_FLAG, "BV_STEP_CKPT_FLAG"},
    {BV_STEP_CKPT_START_TIME, "BV_STEP_CKPT_START_TIME"},
    {BV_STEP_CKPT_PORT, "BV_STEP_CKPT_PORT"},
    {BV_STEP_SNAPWELL_ID, "BV_STEP_SNAPWELL_ID"},
    {BV_STEP_PEXA_HOST, "BV_STEP_PEXA_HOST"},
    {BV_STEP_MESSAGES, "BV_STEP_MESSAGES"},
    {BV_STEP_RESMGR_ID, "BV_STEP_RESMGR_ID"},
    {BV_STEP_STATUSES, "BV_STEP_STATUSES"},
    {BV_STEPLIST_STEPS, "BV_STEPLIST_STEPS"},
    {BV_STEPLIST_NAME, "BV_STEPLIST_NAME"},
    {BV_STEP_CLUSTERS_SELECTED, "BV_STEP_CLUSTERS_SELECTED"},
    {BV_STEP_CLUSTER_LIST, "BV_STEP_CLUSTER_LIST"},
    {BV_STEP_NODE_MACHINE_COUNT, "BV_STEP_NODE_MACHINE_COUNT"},
    {BV_STEP_TOTAL_INITIATORS, "BV_STEP_TOTAL_INITIATORS"},
    {BV_STEP_CLUSTER_ATTRIBUTES, "BV_STEP_CLUSTER_ATTRIBUTES"},
    {BV_CLUSTER_ATTR_STATE, "BV_CLUSTER_ATTR_STATE"},
    {BV_CLUSTER_ATTR_MACHINES, "BV_CLUSTER_ATTR_MACHINES"},
    {BV_CLUSTER_ATTR_JOB_MAP, "BV_CLUSTER_ATTR_JOB_MAP"},
    {BV_CLUSTER_ATTR_CRED_MAP, "BV_CLUSTER_ATTR_CRED_MAP"},
    {BV_CLUSTER_ATTR_DISPATCH_TIME, "BV_CLUSTER_ATTR_DISPATCH_TIME"},
    {BV_STEPVARS_CLASS, "BV_STEPVARS_CLASS"},
    {BV_STEPVARS_ACCOUNT, "BV_STEPVARS_ACCOUNT"},
    {BV_STEPVARS_INPUT, "BV_STEPVARS_INPUT"},
    {BV_STEPVARS_OUTPUT, "BV_STEPVARS_OUTPUT"},
    {BV_STEPVARS_ERROR, "BV_STEPVARS_ERROR"},
    {BV_STEPVARS_IWD, "BV_STEPVARS_IWD"},
    {BV_STEPVARS_SHELL, "BV_STEPVARS_SHELL"},
    {BV_STEPVARS_ENVIRONMENT, "BV_STEPVARS_ENVIRONMENT"},
    {BV_STEPVARS_NOTIFICATION, "BV_STEPVARS_NOTIFICATION"},
    {BV_STEPVARS_NOTIFY_USER, "BV_STEPVARS_NOTIFY_USER"},
    {BV_STEPVARS_FLAGS, "BV_STEPVARS_FLAGS"},
    {BV_STEPVARS_CHECKPOINT, "BV_STEPVARS_CHECKPOINT"},
    {BV_STEPVARS_CKPT_DIR, "BV_STEPVARS_CKPT_DIR"},
    {BV_STEPVARS_CKPT_FILE, "BV_STEPVARS_CKPT_FILE"},
    {BV_STEPVARS_CKPT_EXEC_DIR, "BV_STEPVARS_CKPT_EXEC_DIR"},
    {BV_STEPVARS_CKPT_EXEC_DIR_USED, "BV_STEPVARS_CKPT_EXEC_DIR_USED"},
    {BV_STEPVARS_SMT, "BV_STEPVARS_SMT"},
    {BV_STEPVARS_NODE_USAGE, "BV_STEPVARS_NODE_USAGE"},
    {BV_STEPVARS_EXEC_STAGING, "BV_STEPVARS_EXEC_STAGING"},
    {BV_STEPVARS_JOB_NAME, "BV_STEPVARS_JOB_NAME"},
    {BV_STEPVARS_LIMIT_FIRST, "BV_STEPVARS_LIMIT_FIRST"},
    {BV_STEPVARS_LIMIT_LAST, "BV_STEPVARS_LIMIT_LAST"},
    {BV_TASKVARS_EXECUTABLE, "BV_TASKVARS_EXECUTABLE"},
    {BV_TASKVARS_EXEC_ARGS, "BV_TASKVARS_EXEC_ARGS"},
    {BV_TASKVARS_TASK_EXECUTABLE, "BV_TASKVARS_TASK_EXECUTABLE"},
    {BV_TASKVARS_TASK_EXEC_ARGS, "BV_TASKVARS_TASK_EXEC_ARGS"},
    {BV_TASKVARS_EXEC_SIZE, "BV_TASKVARS_EXEC_SIZE"},
    {BV_TASKVARS_SPOOL_INDEX, "BV_TASKVARS_SPOOL_INDEX"},
    {BV_NODE_NAME, "BV_NODE_NAME"},
    {BV_NODE_MIN, "BV_NODE_MIN"},
    {BV_NODE_MAX, "BV_NODE_MAX"},
    {BV_NODE_REQUIREMENTS, "BV_NODE_REQUIREMENTS"},
    {BV_NODE_PREFERENCES, "BV_NODE_PREFERENCES"},
    {BV_NODE_TASKS, "BV_NODE_TASKS"},
    {BV_NODE_MACHINES, "BV_NODE_MACHINES"},
    {BV_NODE_INDEX, "BV_NODE_INDEX"},
    {BV_TASK_TYPE, "BV_TASK_TYPE"},
    {BV_TASK_INSTANCE_COUNT, "BV_TASK_INSTANCE_COUNT"},
    {BV_TASK_INSTANCES, "BV_TASK_INSTANCES"},
    {BV_TASK_VARS, "BV_TASK_VARS"},
    {BV_TASK_INDEX, "BV_TASK_INDEX"},
    {BV_TASKINST_TASK_ID, "BV_TASKINST_TASK_ID"},
    {BV_TASKINST_INDEX, "BV_TASKINST_INDEX"},
    {BV_TASKINST_STATE, "BV_TASKINST_STATE"},
    {BV_TASKINST_MACHINE, "BV_TASKINST_MACHINE"},
    {BV_TASKINST_CPUS, "BV_TASKINST_CPUS"},
    {BV_MACHUSAGE_MACHINE, "BV_MACHUSAGE_MACHINE"},
    {BV_MACHUSAGE_DISPATCHES, "BV_MACHUSAGE_DISPATCHES"},
    {BV_DISPUSAGE_STARTER, "BV_DISPUSAGE_STARTER"},
    {BV_DISPUSAGE_JOB, "BV_DISPUSAGE_JOB"},
    {BV_DISPUSAGE_EVENTS, "BV_DISPUSAGE_EVENTS"},
    {BV_EVENTUSAGE_CODE, "BV_EVENTUSAGE_CODE"},
    {BV_EVENTUSAGE_NAME, "BV_EVENTUSAGE_NAME"},
    {BV_EVENTUSAGE_TIME, "BV_EVENTUSAGE_TIME"},
    {BV_EVENTUSAGE_STARTER, "BV_EVENTUSAGE_STARTER"},
    {BV_EVENTUSAGE_JOB, "BV_EVENTUSAGE_JOB"},
    {BV_RUSAGE_BLOCK, "BV_RUSAGE_BLOCK"},
    {BV_RUSAGE_CKPT_TIME, "BV_RUSAGE_CKPT_TIME"},
    {BV_LIMIT_RESOURCE, "BV_LIMIT_RESOURCE"},
    {BV_LIMIT_HARD, "BV_LIMIT_HARD"},
    {BV_LIMIT_SOFT, "BV_LIMIT_SOFT"},
    {BV_HIC_ERROR_MACHINES, "BV_HIC_ERROR_MACHINES"},
    {BV_HIC_ERROR_CODES, "BV_HIC_ERROR_CODES"},
    {BV_HIC_NUMBER, "BV_HIC_NUMBER"},
    {BV_JSO_JOB, "BV_JSO_JOB"},
    {BV_JSO_STEP_ID, "BV_JSO_STEP_ID"},
    {BV_JSO_FLAG, "BV_JSO_FLAG"},
    {BV_JSO_SA_JOB_MAP, "BV_JSO_SA_JOB_MAP"},
    {BV_JSO_SA_CRED_MAP, "BV_JSO_SA_CRED_MAP"},
    {BV_HJC_STEP_ID, "BV_HJC_STEP_ID"},
    {BV_HJC_COMMAND, "BV_HJC_COMMAND"},
    {BV_HJC_DISPATCH_TIME, "BV_HJC_DISPATCH_TIME"},
    {BV_HJC_FAILED_HOSTS, "BV_HJC_FAILED_HOSTS"},
    {BV_HJC_ADAPTER_PREEMPTABLE, "BV_HJC_ADAPTER_PREEMPTABLE"},
    {BV_HJC_VALUE, "BV_HJC_VALUE"},
    {BV_HJC_VALUE_GIVEN, "BV_HJC_VALUE_GIVEN"},
    {BV_HMP_STEP_ID, "BV_HMP_STEP_ID"},
    {BV_HMP_PORT, "BV_HMP_PORT"},
    {BV_HMP_HOST, "BV_HMP_HOST"},
    {BV_CRED_USER, "BV_CRED_USER"},
    {BV_CRED_UID, "BV_CRED_UID"},
    {BV_CRED_GID, "BV_CRED_GID"},
};

Context* alloc_machine() { return Machine::createNew(); }
Context* alloc_adapter() { return new BvAdapter(); }
Context* alloc_credential() { return new Credential(); }
Context* alloc_job() { return Job::createNew(); }
Context* alloc_node() { return new Node(); }
Context* alloc_status() { return new Status(); }
Context* alloc_stepvars() { return new StepVars(); }
Context* alloc_taskvars() { return new TaskVars(); }
Context* alloc_task() { return new Task(); }
Context* alloc_taskinstance() { return new TaskInstance(); }
Context* alloc_machine_usage() { return new MachineUsage(); }
Context* alloc_dispatch_usage() { return new DispatchUsage(); }
Context* alloc_rusage() { return new Rusage(); }
Context* alloc_limit() { return new BvLimit(); }
Context* alloc_event_usage() { return new EventUsage(); }
Context* alloc_step() { return Step::createNew(); }
Context* alloc_steplist() { return new StepList(); }
Context* alloc_cluster_info() { return new ClusterInfo(); }
Context* alloc_cluster_attribute() { return new BvClusterAttribute(); }
Context* alloc_resource() { return new BvResource(); }
Context* alloc_switch_table() { return new BvSwitchTable(); }
Context* alloc_job_start_order() { return JobStartOrder::createNew(0); }
Context* alloc_hier_job_cmd() { return HierJobCmd::createNew(); }
Context* alloc_hier_master_port() { return HierMasterPort::createNew(); }

void registerAll() {
    for (const IdName& n : kSpecNames) register_specification_name(n.id, n.name);
    register_type_name(BV_TYPE_RESOURCE, "BvResource");
    ContextFactory::add_context_allocator(BV_TYPE_RESOURCE, &alloc_resource);
    register_type_name(BV_TYPE_SWITCH_TABLE, "BvSwitchTable");
    ContextFactory::add_context_allocator(BV_TYPE_SWITCH_TABLE, &alloc_switch_table);
    register_type_name(BV_TYPE_MACHINE, "BvMachine");
    ContextFactory::add_context_allocator(BV_TYPE_MACHINE, &alloc_machine);
    register_type_name(BV_TYPE_CREDENTIAL, "Credential");
    ContextFactory::add_context_allocator(BV_TYPE_CREDENTIAL, &alloc_credential);
    register_type_name(BV_TYPE_JOB, "Job");
    ContextFactory::add_context_allocator(BV_TYPE_JOB, &alloc_job);
    register_type_name(BV_TYPE_NODE, "Node");
    ContextFactory::add_context_allocator(BV_TYPE_NODE, &alloc_node);
    register_type_name(BV_TYPE_STATUS, "Status");
    ContextFactory::add_context_allocator(BV_TYPE_STATUS, &alloc_status);
    register_type_name(BV_TYPE_STEPVARS, "StepVars");
    ContextFactory::add_context_allocator(BV_TYPE_STEPVARS, &alloc_stepvars);
    register_type_name(BV_TYPE_TASKVARS, "TaskVars");
    ContextFactory::add_context_allocator(BV_TYPE_TASKVARS, &alloc_taskvars);
    register_type_name(BV_TYPE_TASK, "Task");
    ContextFactory::add_context_allocator(BV_TYPE_TASK, &alloc_task);
    register_type_name(BV_TYPE_TASKINSTANCE, "TaskInstance");
    ContextFactory::add_context_allocator(BV_TYPE_TASKINSTANCE, &alloc_taskinstance);
    register_type_name(BV_TYPE_MACHINE_USAGE, "MachineUsage");
    ContextFactory::add_context_allocator(BV_TYPE_MACHINE_USAGE, &alloc_machine_usage);
    register_type_name(BV_TYPE_DISPATCH_USAGE, "DispatchUsage");
    ContextFactory::add_context_allocator(BV_TYPE_DISPATCH_USAGE, &alloc_dispatch_usage);
    register_type_name(BV_TYPE_RUSAGE, "Rusage");
    ContextFactory::add_context_allocator(BV_TYPE_RUSAGE, &alloc_rusage);
    register_type_name(BV_TYPE_LIMIT, "BvLimit");
    ContextFactory::add_context_allocator(BV_TYPE_LIMIT, &alloc_limit);
    register_type_name(BV_TYPE_EVENT_USAGE, "EventUsage");
    ContextFactory::add_context_allocator(BV_TYPE_EVENT_USAGE, &alloc_event_usage);
    register_type_name(BV_TYPE_STEP, "Step");
    ContextFactory::add_context_allocator(BV_TYPE_STEP, &alloc_step);
    register_type_name(BV_TYPE_STEPLIST, "StepList");
    ContextFactory::add_context_allocator(BV_TYPE_STEPLIST, &alloc_steplist);
    register_type_name(BV_TYPE_JOB_START_ORDER, "JobStartOrder");
    ContextFactory::add_context_allocator(BV_TYPE_JOB_START_ORDER, &alloc_job_start_order);
    register_type_name(BV_TYPE_HIER_JOB_CMD, "HierJobCmd");
    ContextFactory::add_context_allocator(BV_TYPE_HIER_JOB_CMD, &alloc_hier_job_cmd);
    register_type_name(BV_TYPE_HIER_MASTER_PORT, "HierMasterPort");
    ContextFactory::add_context_allocator(BV_TYPE_HIER_MASTER_PORT, &alloc_hier_master_port);
    register_type_name(BV_TYPE_CLUSTER_INFO, "ClusterInfo");
    ContextFactory::add_context_allocator(BV_TYPE_CLUSTER_INFO, &alloc_cluster_info);
    register_type_name(BV_TYPE_CLUSTER_ATTRIBUTE, "BvClusterAttribute");
    ContextFactory::add_context_allocator(BV_TYPE_CLUSTER_ATTRIBUTE, &alloc_cluster_attribute);
    register_type_name(BV_TYPE_ADAPTER, "BvAdapter");
    ContextFactory::add_context_allocator(BV_TYPE_ADAPTER, &alloc_adapter);
}

// Registered at start-up, so that a program can decode model objects before it builds any.
[[maybe_unused]] const bool kRegistered = (brev::registerModelTypes(), true);
}  // namespace

namespace brev {
void registerModelTypes() {
    static std::once_flag once;
    std::call_once(once, registerAll);
}
}  // namespace brev
