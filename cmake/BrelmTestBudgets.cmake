# Time limits of the suites whose tests need more than their program's kind gives (brelm_tests):
# <Suite>=<seconds>. A suite whose slowest test took more than a tenth of its program's limit on
# two otherwise idle processors (where it shared them with three other tests, so more than it takes
# alone; the figures in brackets, the sanitizer build's for the unit tests) gets at least ten times
# that, so that a machine ten times busier makes it slower, not red.
set(BRELM_SUITE_BUDGETS
  # real npm into a prefix on a small tmpfs, a killed update among the cases (93 s)
  PackageCommandsOnASmallDisk=960
  # real npm against a registry that never answers, bounded by its own 90 s limit (68 s)
  NpmRun=720
  # restarts and stops of the four services' stand-ins sent back to back (56 s)
  ServiceCommands=600
  # the headless program with agents whose downloads trickle (55 s)
  RunnerProcess=600
  # the program's instances, signals and lost X server, both programs' options (103 s)
  DesktopWindowTest=1080
  # 64 MiB lines each way through pipes, parsed whole (84 s)
  JsonRpcConnection=840
  # installs into the private prefix killed and resumed, through helper processes (55 s)
  PrivatePrefixKept=600
  # hundreds of megabytes through the session buffers (52 s)
  SessionCacheTest=540
  # prompts built up to the 64 MiB line (30 s); a Node.js install's merge killed (29 s)
  AgentWorkerPlan=300
  NodeInstall=300
  # fake npm and package commands with their stages (25 s, 19 s, 19 s)
  PackageCommands=300
  DependencyCommands=240
  Commands=240
  # agents started through the process guard; the runner's connections and bounds; runtimes'
  # probes; MCP configurations; the update's fetch and apply; detections; the instance socket;
  # the settings store (13-17 s)
  AgentStart=180
  ServerFixture=180
  RuntimeCommands=180
  McpConfig=180
  UpdateFetch=180
  UpdaterTest=180
  Detection=180
  SingleInstance=180
  Store=180
  # the supervisor's starts that hand over to a daemon or never listen (19 s)
  ServicesFixture=240
  # a restart's preparation stopped by each kind of stop (20 s)
  StopDuringPreparation=240
  # the program under a 60 MB store write and read, hostile page calls (118 s)
  Robustness=1200
  # the wizard through the real program, from a fresh store to the main window (64 s, 78 s)
  WizardTest=660
  RegistryWizardTest=840
)
