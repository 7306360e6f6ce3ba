// Specification identifiers (BV_Specification) and element sub-types of the job and machine
// model. Every routed field of a job, step, machine or hierarchical message travels under one of
// these numbers; programs that add fields of their own (the scheduler daemon's jobs and steps,
// the cluster attribute records) use the numbers listed at the end.
#pragma once
#include "wire/BvType.h"

// Values of BV_Specification (wire/BvType.h).
enum : int {

    // Job (first id of the range: 22000)
    BV_JOB_NUMBER = 22001,          // int: the job number
    BV_JOB_SUBMIT_HOST = 22002,     // string: the submitting host
    BV_JOB_SCHEDD_HOST = 22003,     // string: the scheduler daemon's host that owns the job
    BV_JOB_OWNER = 22004,           // string: the owner's user name
    BV_JOB_UID = 22005,             // int
    BV_JOB_GID = 22006,             // int
    BV_JOB_GROUP = 22007,           // string: the owner's group name
    BV_JOB_KIND = 22008,            // int: 0 batch, 1 driven by an API process
    BV_JOB_SUBMIT_TIME = 22009,     // int: seconds since the epoch
    BV_JOB_API_PORT = 22010,        // int: port of the job's API process
    BV_JOB_STEPS = 22011,           // StepList element
    BV_JOB_NAME = 22013,            // string: the name the user gave the job
    BV_JOB_EXECUTABLE_COUNT = 22014,   // int: executable files the submitter sends with the job
    BV_JOB_CLUSTER_FILE_FLAGS = 22022,     // scheduler daemon: 64-bit int
    BV_JOB_QUEUE_KEY = 22023,              // scheduler daemon: int, the job-queue key of a job
                                           // that keeps another cluster's number (job queue only)
    BV_JOB_MOVESPOOL_STEP_COUNT = 22024,   // scheduler daemon: int
    BV_JOB_CLUSTER_INFO = 22025,    // ClusterInfo element: the cluster record, absent when none
    BV_JOB_CLUSTER_INPUT_FILES = 22026,   // array of strings: local and remote path of each cluster
    BV_JOB_CLUSTER_OUTPUT_FILES = 22027,  // input (output) file in turn; absent when there is none

    // Machine (first id of the range: 25000; the changed-attribute set covers 25001-25199)
    BV_MACHINE_ADAPTERS = 25003,    // array of BvAdapter elements, absent when the list is empty
    BV_MACHINE_ARCHITECTURE = 25006,
    BV_MACHINE_CPUS = 25010,
    BV_MACHINE_CUSTOM_METRIC = 25012,
    BV_MACHINE_DISK = 25014,
    BV_MACHINE_FEATURES = 25016,
    BV_MACHINE_KEYBOARD_IDLE = 25029,
    BV_MACHINE_LOAD_AVERAGE = 25031,
    BV_MACHINE_RUN_CLASSES = 25034,
    BV_MACHINE_SPEED = 25035,
    BV_MACHINE_TMP = 25037,
    BV_MACHINE_MASTER_NODE_EXCLUSIVE = 25041,
    BV_MACHINE_OPSYS = 25054,
    BV_MACHINE_REAL_MEMORY = 25059,
    BV_MACHINE_NAME = 25074,        // string: always sent, so that a partial report names its machine
    BV_MACHINE_MAX_STARTERS = 25087,
    BV_MACHINE_STARTD_CONFIGTIME = 25083,
    BV_MACHINE_STARTD_RUNNING = 25086,
    BV_MACHINE_STARTD_ENTEREDSTATE = 25090,
    BV_MACHINE_STARTD_STATE = 25091,
    BV_MACHINE_SUBNET = 25098,
    BV_MACHINE_SWAP_SPACE = 25099,
    BV_MACHINE_STEP_LIST = 25100,   // Vector<string>: the steps on the machine
    BV_MACHINE_POOL_LIST = 25101,   // Vector<int>
    BV_MACHINE_PAGES_PAGED_IN = 25116,
    BV_MACHINE_PAGES_PAGED_OUT = 25117,
    BV_MACHINE_PAGES_FREED = 25118,
    BV_MACHINE_PAGES_SCANNED = 25119,
    BV_MACHINE_FREE_REAL_MEMORY = 25120,
    BV_MACHINE_HIERARCHICAL_LEVEL_DELAY = 25132,
    BV_MACHINE_LARGE_PAGE_SIZE = 25134,
    BV_MACHINE_LARGE_PAGE_COUNT = 25135,
    BV_MACHINE_LARGE_PAGE_FREE = 25136,
    BV_MACHINE_LARGE_PAGE_REAL_MEMORY = 25137,
    BV_MACHINE_TOTAL_REAL_MEMORY = 25138,
    BV_MACHINE_STARTD_MICROSEC_TIME = 25149,
    BV_MACHINE_RDMA_COUNT = 25150,
    BV_MACHINE_AVAILABLE_CPUS = 25155,
    BV_MACHINE_MCMS = 25156,
    BV_MACHINE_VERSION = 25157,     // int: protocol version of the machine's daemons
    BV_MACHINE_SMT_CAPABLE = 25162,
    BV_MACHINE_SMT_STATE = 25163,
    BV_MACHINE_PHYSICAL_CORES = 25164,
    // What the resource manager's machine answer (32) adds for the long listings.
    BV_MACHINE_RESOURCES = 25182,       // array of BvResource elements
    BV_MACHINE_RSET_SUPPORT = 25183,    // int: resource-set support type (RSetSupportType)
    BV_MACHINE_REGION = 25184,          // string: the machine's region
    BV_MACHINE_TIME_STAMP = 25185,      // int: when the resource manager last heard from it
    BV_MACHINE_HAS_STARTD = 25186,      // int: 1 when the machine has execution daemon settings
    BV_MACHINE_MAX_DSTG_STARTERS = 25188,   // int
    BV_MACHINE_PRESTARTED_STARTERS = 25189, // int
    BV_MACHINE_MODE = 25190,            // string: machine mode of the execution daemon settings
    BV_MACHINE_CLASS_NAMES = 25191,     // Vector<string>: run classes, in order
    BV_MACHINE_CLASS_COUNTS = 25192,    // Vector<int>: configured starters of each run class

    // A consumable resource of a machine (BV_TYPE_RESOURCE)
    BV_RESOURCE_NAME = 150001,          // string
    BV_RESOURCE_INITIAL = 150002,       // 64-bit int: the total (megabytes for memories)
    BV_RESOURCE_USED = 150003,          // 64-bit int
    BV_RESOURCE_FLAGS = 150004,         // int: BvResource flag bits
    BV_ADAPTER_NETWORK_ID = 150005,     // 64-bit int: a switch adapter's network, absent when 0
    BV_ADAPTER_CONNECTIVITY = 150006,   // Vector<int>: its ports' connectivity states, absent when empty

    // Credential (the owner's identity handed to a helper that acts as the owner)
    BV_CRED_USER = 18001,           // string: the user's name
    BV_CRED_UID = 18002,            // int: the user's id where the credential was made
    BV_CRED_GID = 18003,            // int: the user's group id there

    // Per-machine status of a step
    BV_STATUS_STATE = 38001,        // int: Status::state_code
    BV_STATUS_PREV_STATE = 38002,   // int
    BV_STATUS_MESSAGES = 38003,     // Vector<string>: message texts
    BV_STATUS_MESSAGE_LEVELS = 38004,  // Vector<int>: level of each message (1 information, 2 error)
    BV_STATUS_EXIT_STATUS = 38005,  // int: wait status
    BV_STATUS_START_TIME = 38006,   // int
    BV_STATUS_DISPATCH_USAGE = 38007,  // DispatchUsage element
    BV_STATUS_JOB_USAGE = 38008,    // Rusage element
    BV_STATUS_STARTER_USAGE = 38009,   // Rusage element
    BV_STATUS_SMT_STATE = 38010,    // int

    // Step (first id of the range: 40000)
    BV_STEP_ID = 40001,             // string: submitting host, job number, step number joined by dots
    BV_STEP_NUMBER = 40002,         // int
    BV_STEP_NAME = 40003,           // string
    BV_STEP_TYPE = 40004,           // int: 0 serial, 1 parallel, 2 PVM, 3 NQS
    BV_STEP_FLAGS = 40005,          // int
    BV_STEP_STATE = 40006,          // int: Step::state_code
    BV_STEP_DISPATCH_TIME = 40007,  // int
    BV_STEP_START_TIME = 40008,     // int
    BV_STEP_COMPLETION_TIME = 40009,   // int
    BV_STEP_COMPLETION_CODE = 40010,   // int: wait status
    BV_STEP_JOB_KEY = 40011,        // int, -1 = none
    BV_STEP_MACHINES = 40012,       // array of the step's machines (BvMachine elements)
    BV_STEP_NODES = 40013,          // array of Node elements
    BV_STEP_MACHINE_USAGES = 40014, // array of MachineUsage elements
    BV_STEP_VARS = 40015,           // StepVars element
    BV_STEP_HIC_FANOUT = 40016,     // int
    BV_STEP_ADAPTER_PREEMPTABLE = 40017,
    BV_STEP_CKPT_FLAG = 40018,
    BV_STEP_CKPT_START_TIME = 40019,
    BV_STEP_CKPT_PORT = 40020,
    BV_STEP_SNAPWELL_ID = 40021,
    BV_STEP_PEXA_HOST = 40022,
    BV_STEP_MESSAGES = 40023,       // string
    BV_STEP_RESMGR_ID = 40024,      // string
    BV_STEP_STATUSES = 40025,       // array of Status elements, one per machine of 40012, same order
    BV_STEP_NUMBER_OF_NETWORKS = 40026,   // int: networks of the parallel environment
    BV_STEP_RESERVATION_ID = 40060,       // string, absent when empty
    BV_STEP_COMMENT = 40095,              // string, absent when empty
    BV_STEP_DEPENDENCY = 40096,           // string, absent when empty
    BV_STEP_TASK_GEOMETRY = 40097,        // string, absent when empty
    BV_STEP_REJECT_REASON = 40098,        // string: why and how often the step was rejected, absent when empty
    BV_STEP_RESERVATION_MARKER = 40061,   // string, absent when empty
    BV_STEP_BINDING_METHOD = 40062,       // int, absent when 0
    BV_STEP_RECURRING = 40063,            // int, absent when 0
    // The central manager's job control: priority, preemption and holds.
    BV_STEP_PRIORITY = 40064,              // int
    BV_STEP_PREEMPTING_STEP = 40065,       // string: the step this one is preempted for
    BV_STEP_PREEMPT_TIME = 40066,          // int: when it was last preempted
    BV_STEP_USER_HOLD_TIME = 40067,        // int
    BV_STEP_LAST_HOLD_TIME = 40068,        // int
    BV_STEP_LAST_SYSTEM_HOLD_TIME = 40069, // int
    BV_STEP_PREEMPTABLE = 40070,           // int, absent when 1 (preemptable)
    // Set by the central manager's modify requests and by external schedulers' starts; each
    // absent while 0 or empty.
    BV_STEP_MODIFY_INT = 40081,            // int: the integer setting of modify kind 7
    BV_STEP_MODIFY_INT_PREV = 40082,       // int: its previous value
    BV_STEP_CLASS_NICE = 40083,            // int: NICE of the step's class stanza
    BV_STEP_DATA_STAGING = 40084,          // int: 1 a data-staging step
    BV_STEP_PARTITION_ID = 40085,          // string: the Deepgrid partition given
    BV_STEP_NETWORK_USAGES = 40086,        // strings: eight per network usage, absent when none
    BV_STEP_PREEMPTED_STEPS = 40087,       // strings: the steps this one preempts, absent when none
    BV_STEPLIST_STEPS = 40030,      // array of the job steps of a StepList
    BV_STEPLIST_NAME = 40031,
    BV_STEP_CLUSTERS_SELECTED = 40120,     // scheduler daemon
    BV_STEP_CLUSTER_LIST = 40121,          // scheduler daemon
    BV_STEP_NODE_MACHINE_COUNT = 40123,    // scheduler daemon
    BV_STEP_TOTAL_INITIATORS = 40124,      // scheduler daemon
    BV_STEP_CLUSTER_ATTRIBUTES = 40126,    // scheduler daemon

    // Cluster attribute records of scale-across steps
    BV_CLUSTER_ATTR_STATE = 41501,
    BV_CLUSTER_ATTR_MACHINES = 41502,
    BV_CLUSTER_ATTR_JOB_MAP = 41503,
    BV_CLUSTER_ATTR_CRED_MAP = 41504,
    BV_CLUSTER_ATTR_DISPATCH_TIME = 41505,

    // Step variables
    BV_STEPVARS_CLASS = 45001,
    BV_STEPVARS_ACCOUNT = 45002,
    BV_STEPVARS_INPUT = 45003,
    BV_STEPVARS_OUTPUT = 45004,
    BV_STEPVARS_ERROR = 45005,
    BV_STEPVARS_IWD = 45006,        // the initial working directory
    BV_STEPVARS_SHELL = 45007,
    BV_STEPVARS_ENVIRONMENT = 45008,   // Vector<string> of NAME=value texts
    BV_STEPVARS_NOTIFICATION = 45009,  // int: 0 Always, 1 Error, 2 Start, 3 Never, 4 Complete
    BV_STEPVARS_NOTIFY_USER = 45010,
    BV_STEPVARS_FLAGS = 45011,
    BV_STEPVARS_CHECKPOINT = 45012,    // int: 2 not checkpointable, 5 at intervals
    BV_STEPVARS_CKPT_DIR = 45013,
    BV_STEPVARS_CKPT_FILE = 45014,
    BV_STEPVARS_CKPT_EXEC_DIR = 45015,
    BV_STEPVARS_CKPT_EXEC_DIR_USED = 45016,
    BV_STEPVARS_SMT = 45017,
    BV_STEPVARS_EXEC_STAGING = 45018,
    BV_STEPVARS_JOB_NAME = 45019,
    BV_STEPVARS_UMASK = 45020,      // string: the umask as nine letters, "RWXRWXRWX" style
    BV_STEPVARS_TRACKER = 45021,    // string: the tracker program and its arguments
    BV_STEPVARS_NODE_USAGE = 45022, // int: how the step shares its machines (2, 3: not shared); sent when not 0
    BV_STEPVARS_SAVED_FLAGS = 45023, // int: the step's flag word before a move marked it; sent when not 0
    // Deepgrid requests and the cluster option; each sent when not 0 or empty.
    BV_STEPVARS_DG_SIZE = 162020,        // int
    BV_STEPVARS_DG_SHAPE = 162021,       // 162021-162023: the three extents (int)
    BV_STEPVARS_DG_CONNECTION = 162024,  // int
    BV_STEPVARS_DG_PARTITION = 162025,   // string: the partition name asked for
    BV_STEPVARS_CLUSTER_OPTION = 162026, // string
    BV_STEPVARS_BLOCKING = 178001,       // int: 1 unlimited, else the blocking factor; sent when not 0
    BV_STEPVARS_LIMIT_FIRST = 45030,   // 45030-45044: the limits (BvLimit elements), in member order
    BV_STEPVARS_LIMIT_LAST = 45044,

    // Task variables
    BV_TASKVARS_EXECUTABLE = 46001,
    BV_TASKVARS_EXEC_ARGS = 46002,
    BV_TASKVARS_TASK_EXECUTABLE = 46003,
    BV_TASKVARS_TASK_EXEC_ARGS = 46004,
    BV_TASKVARS_EXEC_SIZE = 46005,     // 64-bit
    BV_TASKVARS_SPOOL_INDEX = 46006,

    // Node
    BV_NODE_NAME = 47001,
    BV_NODE_MIN = 47002,
    BV_NODE_MAX = 47003,
    BV_NODE_REQUIREMENTS = 47004,
    BV_NODE_PREFERENCES = 47005,
    BV_NODE_TASKS = 47006,          // the tasks, each a Task element
    BV_NODE_MACHINES = 47007,       // the node's machines, each followed by its usage count
    BV_NODE_INDEX = 47008,
    BV_NODE_RESOURCES = 162032,     // strings: name, amount, ... of its resource requirements

    // Task
    BV_TASK_TYPE = 48001,           // int: 1 the master task
    BV_TASK_INSTANCE_COUNT = 48002,
    BV_TASK_INSTANCES = 48003,      // the task instances, each a TaskInstance element
    BV_TASK_VARS = 48004,           // TaskVars element
    BV_TASK_INDEX = 48005,
    BV_TASK_RESOURCES = 162030,     // strings: name, amount, ... of its resource requirements
    BV_TASK_IDS = 162031,           // Vector<int>: the task identifiers an outside placement gave

    // Task instance
    BV_TASKINST_TASK_ID = 49001,
    BV_TASKINST_INDEX = 49002,
    BV_TASKINST_STATE = 49003,
    BV_TASKINST_MACHINE = 49004,    // string: the machine's name
    BV_TASKINST_CPUS = 49005,       // Vector<int>

    // Usage records
    BV_MACHUSAGE_MACHINE = 51001,   // string: the machine's name
    BV_MACHUSAGE_DISPATCHES = 51002,   // the DispatchUsage elements
    BV_DISPUSAGE_STARTER = 52001,   // Rusage element
    BV_DISPUSAGE_JOB = 52002,       // Rusage element
    BV_DISPUSAGE_EVENTS = 52003,    // the EventUsage elements
    BV_EVENTUSAGE_CODE = 52101,
    BV_EVENTUSAGE_NAME = 52102,
    BV_EVENTUSAGE_TIME = 52103,
    BV_EVENTUSAGE_STARTER = 52104,
    BV_EVENTUSAGE_JOB = 52105,
    BV_RUSAGE_BLOCK = 53001,        // the 18 64-bit members of one rusage record
    BV_RUSAGE_CKPT_TIME = 53002,    // int

    // Limits
    BV_LIMIT_RESOURCE = 54001,
    BV_LIMIT_HARD = 54002,
    BV_LIMIT_SOFT = 54003,

    // Hierarchical messages
    BV_HIC_ERROR_MACHINES = 110001, // Vector<string>: machines where delivery failed
    BV_HIC_ERROR_CODES = 110002,    // Vector<int>: their error codes
    BV_HIC_NUMBER = 110003,         // int: the number of the message
    BV_JSO_JOB = 111001,            // Job element
    BV_JSO_STEP_ID = 111002,
    BV_JSO_FLAG = 111003,
    BV_JSO_SA_JOB_MAP = 111004,     // scale-across job map buffer (a datum)
    BV_JSO_SA_CRED_MAP = 111005,    // scale-across credential map buffer (a datum)
    BV_HJC_STEP_ID = 112001,
    BV_HJC_COMMAND = 112002,
    BV_HJC_DISPATCH_TIME = 112003,
    BV_HJC_FAILED_HOSTS = 112004,   // Vector<string>, absent when empty
    BV_HJC_ADAPTER_PREEMPTABLE = 112005,
    BV_HJC_VALUE = 112006,          // the signal value (kill, vacate, signal)
    BV_HJC_VALUE_GIVEN = 112007,
    BV_HMP_STEP_ID = 113001,
    BV_HMP_PORT = 113002,
    BV_HMP_HOST = 113003,

    // Network adapter (first id of the range: 26000)
    BV_ADAPTER_NAME = 26001,             // string: the adapter's name
    BV_ADAPTER_INTERFACE_NAME = 26002,   // string: the interface it stands on ("eth0")
    BV_ADAPTER_INTERFACE_ADDRESS = 26003,    // string: IPv4 address, dotted
    BV_ADAPTER_INTERFACE_NETMASK = 26004,    // string: IPv4 netmask, dotted
    BV_ADAPTER_INTERFACE_ADDRESS_V6 = 26005,
    BV_ADAPTER_INTERFACE_NETMASK_V6 = 26006,
    BV_ADAPTER_NETWORK_TYPE = 26007,     // string
    BV_ADAPTER_KIND = 26008,             // int: the adapter's type tag (66, 67 switch, 95 aggregate)
    BV_ADAPTER_CONFIG_STATE = 26009,     // int: AdapterStatus_t
    BV_ADAPTER_CONNECTION_STATE = 26010, // int: AdapterStatus_t
    BV_ADAPTER_HEARTBEAT_STATUS = 26011, // int: HeartbeatStatus_t
    BV_ADAPTER_MEMBERS = 26012,          // array of BvAdapter: an aggregate's members, absent when none
    BV_ADAPTER_HB_INTERVAL = 26101,      // heartbeat map: int, seconds
    BV_ADAPTER_HB_PORT = 26102,          // heartbeat map: int, UDP port
};

// Element sub-types (type tags) of the model's classes (Element::sub_type()).
enum : int {
    BV_TYPE_MACHINE = 6,
    BV_TYPE_CREDENTIAL = 18,
    BV_TYPE_JOB = 30,
    BV_TYPE_NODE = 36,
    BV_TYPE_STATUS = 37,
    BV_TYPE_STEPVARS = 41,
    BV_TYPE_TASKVARS = 42,
    BV_TYPE_TASK = 43,
    BV_TYPE_TASKINSTANCE = 44,
    BV_TYPE_MACHINE_USAGE = 45,
    BV_TYPE_DISPATCH_USAGE = 46,
    BV_TYPE_RUSAGE = 47,
    BV_TYPE_LIMIT = 48,
    BV_TYPE_EVENT_USAGE = 49,
    BV_TYPE_STEP = 50,
    BV_TYPE_STEPLIST = 51,
    BV_TYPE_JOB_START_ORDER = 149,
    BV_TYPE_HIER_JOB_CMD = 150,
    BV_TYPE_HIER_MASTER_PORT = 151,
    BV_TYPE_ADAPTER = 66,            // BvAdapter (every kind travels under this tag)
    BV_TYPE_SWITCH_ADAPTER = 67,     // BvAdapter kinds (BV_ADAPTER_KIND)
    BV_TYPE_ADAPTER_MANAGER = 93,
    BV_TYPE_AGGREGATE_ADAPTER = 95,
    BV_TYPE_ADAPTER_HEARTBEAT = 96,  // BvAdapterHeartbeat
    BV_TYPE_RESOURCE = 225,          // BvResource
    BV_TYPE_SWITCH_TABLE = 251,      // BvSwitchTable
    BV_TYPE_CLUSTER_INFO = 103,      // ClusterInfo: a job's record of the clusters it travels between
    BV_TYPE_CLUSTER_ATTRIBUTE = 76,  // BvClusterAttribute: what one cluster gave a scale-across step
};

namespace brev {
// Registers the names of the ids and type tags above (specification_name, type_to_string)
// and the allocators of the model's classes with ContextFactory. Runs once; the model's
// classes call it themselves when first constructed, programs need not.
void registerModelTypes();
}
