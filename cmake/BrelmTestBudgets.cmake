# Time limits of the suites whose tests need more than their program's kind gives (brelm_tests):
# <Suite>=<seconds>. A test that runs real npm, Node.js or the program and waits without judging
# gets ten times what it takes alone on a quiet machine, so that a machine ten times busier makes
# it slower, not red.
set(BRELM_SUITE_BUDGETS
  PackageCommandsOnASmallDisk=600
)
