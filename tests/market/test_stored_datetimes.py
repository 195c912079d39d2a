"""Datetime integers as the bar and snapshot records store them (np.uint64): 17-digit values
keep their milliseconds, since they become exact Python ints before any arithmetic."""
import datetime

import numpy as np
import pytest

from voxtrel.utils import time_codec

D = datetime.datetime


# Above 2**53: most of these have no float64 of their own, so a float step would move them.
@pytest.mark.parametrize("value, expected", [
    (20160104093300001, D(2016, 1, 4, 9, 33, 0, 1000)),
    (20160104093300003, D(2016, 1, 4, 9, 33, 0, 3000)),
    (20160104093300500, D(2016, 1, 4, 9, 33, 0, 500000)),
    (20991231235959999, D(2099, 12, 31, 23, 59, 59, 999000)),
])
@pytest.mark.parametrize("integer", [int, np.uint64, np.int64])
def test_time_codec_keeps_the_milliseconds(value, expected, integer):
    assert time_codec.convert_ms_int_to_datetime(integer(value)) == expected
