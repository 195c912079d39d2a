"""The writer's output is bcolz's own, byte for byte, for a table whose bytes bcolz wrote."""
import os

import numpy as np

import bcolz_writer as writer


def read(path):
    with open(path, "rb") as f:
        return f.read()


def test_bytes_of_a_small_table(tmp_path):
    path = writer.write_ctable(str(tmp_path / "table1"), [("a", np.arange(10, dtype=np.int64) * 1000)],
                               chunklen=4, attrs={"line_map": {"A": [0, 3]}})
    column = os.path.join(path, "a")
    assert read(os.path.join(column, "meta", "sizes")) == b'{"shape": [10], "nbytes": 80, "cbytes": 128}\n'
    assert read(os.path.join(column, "meta", "storage")) == (
        b'{"dtype": "int64", "cparams": {"clevel": 5, "shuffle": 1, "cname": "lz4", "quantize": 0}, '
        b'"chunklen": 4, "expectedlen": 10, "dflt": 0}\n')
    assert read(os.path.join(column, "data", "__2.blp")) == bytes.fromhex(
        "626c706b010000000100000000000000" "02013308100000001000000020000000" "401f000000000000" "2823000000000000")
    assert sorted(os.listdir(os.path.join(column, "data"))) == ["__0.blp", "__1.blp", "__2.blp"]
    assert read(os.path.join(path, "__rootdirs__")) == b'{"names": ["a"]}\n'
    assert read(os.path.join(path, "__attrs__")) == b'{"line_map": {"A": [0, 3]}}\n'
    assert read(os.path.join(column, "__attrs__")) == b"{}\n"


def test_default_chunk_lengths():
    assert writer.default_chunklen(0, 8) == 2048
    assert writer.default_chunklen(0, 4) == 4096
    assert writer.default_chunklen(1000, 8) == 8192
    assert writer.default_chunklen(100000, 8) == 32768
    assert writer.default_chunklen(100000, 4) == 65536
