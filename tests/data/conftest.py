"""The stores open entries of the sample bundle (tools/README.md lists its special cases), or
small entries written here with the independent writer of tools/."""
import os

import numpy as np
import pytest


@pytest.fixture(scope="session")
def entry(sample_bundle):
    """The full name of an entry of the sample bundle."""
    return lambda name: os.path.join(sample_bundle, name)


@pytest.fixture
def table(tmp_path, bcolz_writer):
    """Writes a ctable of the given columns (name -> values or (values, dtype)) with a line_map,
    in chunks of 4 rows; returns its path."""
    count = [0]

    def write(columns, line_map=None, attrs=None, chunklen=4):
        count[0] += 1
        cols = [(name, np.asarray(v[0], dtype=v[1]) if isinstance(v, tuple) else np.asarray(v))
                for name, v in columns.items()]
        attrs = dict(attrs or {})
        if line_map is not None:
            attrs["line_map"] = line_map
        path = str(tmp_path / "t{}.bcolz".format(count[0]))
        return bcolz_writer.write_ctable(path, cols, chunklen=chunklen, attrs=attrs or {"note": "no line_map"})

    return write


@pytest.fixture
def carray(tmp_path, bcolz_writer):
    """Writes a carray of the given values with a line_map (None for none); returns its path."""
    count = [0]

    def write(values, line_map=None, dtype=np.uint32, chunklen=4):
        count[0] += 1
        attrs = {"line_map": line_map} if line_map is not None else {"note": "no line_map"}
        path = str(tmp_path / "a{}.bcolz".format(count[0]))
        return bcolz_writer.write_carray(path, np.asarray(values, dtype=dtype), chunklen=chunklen, attrs=attrs)

    return write

