"""The bundle reader is reached through the test module built beside these tests; tables are
written by the independent writer in tools/."""
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))


@pytest.fixture(scope="session")
def probe():
    import _bcolz_probe
    return _bcolz_probe
