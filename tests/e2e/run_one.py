"""Runs one end-to-end test; exits 77 (ctest's skip code here) when the test
was skipped, so a skip never reads as a pass."""

import sys
import unittest

suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[1])
result = unittest.TextTestRunner(verbosity=2).run(suite)
if not result.wasSuccessful():
    sys.exit(1)
sys.exit(77 if result.skipped and result.testsRun == len(result.skipped) else 0)
