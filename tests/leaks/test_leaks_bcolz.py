"""No reference or memory is left behind by the bundle reader, reached through its test module:
opening tables and arrays (and every kind of refusal), their descriptions, every read, and the
errors of reads. Each case first checks that it ends the way it is meant to, so that an error
case really runs its error path."""
import os
import sys

import numpy as np
import pytest

from leak_cases import check

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "bcolz"))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools"))

import _bcolz_probe as probe  # noqa: E402
import bcolz_writer as writer  # noqa: E402


def put(path, text):
    with open(path, "w") as f:
        f.write(text)


@pytest.fixture(scope="module")
def dirs(tmp_path_factory):
    root = tmp_path_factory.mktemp("leaks")
    d = {}
    cols = [("date", np.arange(100, dtype=np.uint32)), ("close", np.arange(100, dtype=np.float64)),
            ("name", np.array([b"r%d" % i for i in range(100)]))]
    d["table"] = writer.write_ctable(str(root / "table"), cols, chunklen=16, attrs={"line_map": {"A": [0, 50]}})
    d["array"] = writer.write_carray(str(root / "array"), np.arange(60, dtype=np.int64).reshape(20, 3), 8,
                                     attrs={"line_map": {"A": [0, 5]}})
    d["bad_chunk"] = writer.write_ctable(str(root / "bad_chunk"), cols, chunklen=16)
    with open(os.path.join(d["bad_chunk"], "close", "data", "__2.blp"), "r+b") as f:
        f.write(b"XXXX")
    d["bad_json"] = writer.write_ctable(str(root / "bad_json"), cols)
    put(os.path.join(d["bad_json"], "__attrs__"), "{")
    d["no_attrs"] = writer.write_ctable(str(root / "no_attrs"), cols)
    os.remove(os.path.join(d["no_attrs"], "__attrs__"))
    d["bad_name"] = writer.write_ctable(str(root / "bad_name"), cols)
    put(os.path.join(d["bad_name"], "__rootdirs__"), '{"names": ["../date"]}')
    d["lengths"] = writer.write_ctable(str(root / "lengths"), cols)
    put(os.path.join(d["lengths"], "__rootdirs__"), '{"names": ["date", "close", "other"]}')
    writer.write_carray(os.path.join(d["lengths"], "other"), np.arange(3))
    d["bad_dtype"] = writer.write_carray(str(root / "bad_dtype"), np.arange(3))
    put(os.path.join(d["bad_dtype"], "meta", "storage"), '{"dtype": "object", "chunklen": 4}')
    d["missing"] = str(root / "missing")
    d["table_handle"] = probe.open_table(d["table"])
    d["array_handle"] = probe.open_array(d["array"])
    # Damaged after it was opened: the read meets it.
    d["damaged_later"] = probe.open_table(writer.write_ctable(str(root / "later"), cols, chunklen=16))
    os.remove(os.path.join(str(root / "later"), "date", "data", "__3.blp"))
    return d


def row(id, build, raises=None):
    return pytest.param(build, raises, id=id)


CASES = [
    row("open_table", lambda d: (probe.open_table, d["table"])),
    row("open_table-bytes", lambda d: (probe.open_table, os.fsencode(d["table"]))),
    row("open_table-missing", lambda d: (probe.open_table, d["missing"]), FileNotFoundError),
    row("open_table-not-a-path", lambda d: (probe.open_table, 3), TypeError),
    row("open_table-bad-chunk", lambda d: (probe.open_table, d["bad_chunk"]), ValueError),
    row("open_table-bad-attributes", lambda d: (probe.open_table, d["bad_json"]), ValueError),
    row("open_table-no-attributes", lambda d: (probe.open_table, d["no_attrs"]), ValueError),
    row("open_table-bad-name", lambda d: (probe.open_table, d["bad_name"]), ValueError),
    row("open_table-lengths-differ", lambda d: (probe.open_table, d["lengths"]), ValueError),
    row("open_table-of-an-array", lambda d: (probe.open_table, d["array"]), ValueError),
    row("open_array", lambda d: (probe.open_array, d["array"])),
    row("open_array-bad-dtype", lambda d: (probe.open_array, d["bad_dtype"]), ValueError),
    row("open_array-missing", lambda d: (probe.open_array, d["missing"]), FileNotFoundError),
    row("table_info", lambda d: (probe.table_info, d["table_handle"])),
    row("table_info-wrong-handle", lambda d: (probe.table_info, d["array_handle"]), TypeError),
    row("array_info", lambda d: (probe.array_info, d["array_handle"])),
    row("read_table", lambda d: (probe.read_table, d["table_handle"])),
    row("read_table-range", lambda d: (probe.read_table, d["table_handle"], 10, 40)),
    row("read_table-columns", lambda d: (probe.read_table, d["table_handle"], 5, 70, ["name", "date"])),
    row("read_table-no-columns", lambda d: (probe.read_table, d["table_handle"], 5, 70, [])),
    row("read_table-outside", lambda d: (probe.read_table, d["table_handle"], 90, 101), ValueError),
    row("read_table-unknown-column", lambda d: (probe.read_table, d["table_handle"], 0, 1, ["x"]), KeyError),
    row("read_table-column-twice", lambda d: (probe.read_table, d["table_handle"], 0, 1, ["date", "date"]),
        ValueError),
    row("read_table-damaged", lambda d: (probe.read_table, d["damaged_later"], 40, 60), ValueError),
    row("read_column", lambda d: (probe.read_column, d["table_handle"], "close", 3, 33)),
    row("read_column-unknown", lambda d: (probe.read_column, d["table_handle"], "open"), KeyError),
    row("read_array", lambda d: (probe.read_array, d["array_handle"], 2, 17)),
    row("read_array-wrong-handle", lambda d: (probe.read_array, d["table_handle"]), TypeError),
    row("decompressions", lambda d: (probe.decompressions,)),
    row("floor_read", lambda d: (probe.floor_read, os.path.join(d["table"], "close"), 7, 800)),
]


@pytest.mark.parametrize("build, raises", CASES)
def test_bcolz_reader(leakcheck, dirs, build, raises):
    fn, *args = build(dirs)
    check(leakcheck, fn, tuple(args), {}, raises, {"repeat": 1000})
