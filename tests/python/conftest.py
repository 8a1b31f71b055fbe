import os
import sys

# The test-only extension module is built beside the package, not installed.
_ext_dir = os.environ.get("TVKO_TEST_EXT_DIR")
if _ext_dir and _ext_dir not in sys.path:
    sys.path.insert(0, _ext_dir)
