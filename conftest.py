"""Suite-wide fixtures. The repository root (the package tree with its built modules) is the
import path: pytest puts this file's folder on sys.path."""
import gc
import sys

import pytest


def _blocks():
    gc.collect()
    return sys.getallocatedblocks()


def assert_no_leak(fn, *args, warmup=200, repeat=2000, slack=20, **kwargs):
    """Calls fn(*args, **kwargs) many times after a warm-up and fails when the interpreter's
    count of allocated blocks grows with the number of calls. An exception raised by fn counts
    as a normal outcome, so error paths are checked the same way."""

    def run(n):
        for _ in range(n):
            try:
                fn(*args, **kwargs)
            except Exception:
                pass

    run(warmup)
    before = _blocks()
    run(repeat)
    after = _blocks()
    # Under PYTHONMALLOC=malloc the block count is always 0 and the check is void.
    assert after - before <= slack, f"{after - before} blocks left after {repeat} calls of {fn!r}"


@pytest.fixture
def leakcheck():
    return assert_no_leak


@pytest.fixture(autouse=True)
def _fresh_log_records():
    """Log records keep texts and tracebacks: start every test with none, so that records
    neither leak between tests nor look like leaks to the leak checks."""
    logger = sys.modules.get("voxtrel.utils.logger")
    if logger is not None:
        logger.clear_all_records()
    yield
    logger = sys.modules.get("voxtrel.utils.logger")
    if logger is not None:
        logger.clear_all_records()
