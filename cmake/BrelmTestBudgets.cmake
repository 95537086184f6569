# Time limits of the suites whose tests need more than their program's kind gives (brelm_tests):
# <Suite>=<seconds>. A test that runs real npm, Node.js or the program and waits without judging
# gets at least ten times what it took on two otherwise idle processors (where it shared them with
# three other tests, so more than it takes alone), so that a machine ten times busier makes it
# slower, not red.
set(BRELM_SUITE_BUDGETS
  # real npm into a prefix on a small tmpfs, a killed update among the cases (66 s)
  PackageCommandsOnASmallDisk=720
  # real npm against a registry that never answers, bounded by its own 90 s limit (62 s)
  NpmRun=660
  # restarts and stops of the four services' stand-ins sent back to back (56 s)
  ServiceCommands=600
  # the headless program with agents whose downloads trickle (41 s)
  RunnerProcess=420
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
