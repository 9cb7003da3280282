"""Runs one end-to-end test module against one build of the daemon.

usage: run.py MODULE DAEMON [WINE-LAUNCHER]
"""

import os
import sys
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, here)
module, daemon = sys.argv[1], sys.argv[2]
os.environ["ORBILET_BIN"] = os.path.abspath(daemon)
if len(sys.argv) > 3:
    os.environ["ORBILET_WINE"] = os.path.abspath(sys.argv[3])
else:
    os.environ.pop("ORBILET_WINE", None)
suite = unittest.defaultTestLoader.loadTestsFromName(module)
result = unittest.TextTestRunner(verbosity=2).run(suite)
sys.exit(0 if result.wasSuccessful() else 1)
