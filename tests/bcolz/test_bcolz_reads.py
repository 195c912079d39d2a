"""The reader gives back what the writer stored: every dtype, chunk length, compressor and
shuffle, any row range, ctables with their column order and attributes, and it decompresses only
the chunks a range covers."""
import json
import os

import numpy as np
import pytest

import bcolz_writer as writer

RNG = np.random.default_rng(7)


def sample(dtype, n):
    dtype = np.dtype(dtype)
    if dtype.kind == "b":
        return RNG.integers(0, 2, n).astype(bool)
    if dtype.kind in "iu":
        info = np.iinfo(dtype)
        return RNG.integers(info.min, info.max, n, dtype=dtype.newbyteorder("="), endpoint=True).astype(dtype)
    if dtype.kind == "f":
        return (RNG.normal(0, 1e3, n)).astype(dtype)
    if dtype.kind == "c":
        return (RNG.normal(0, 1, n) + 1j * RNG.normal(0, 1, n)).astype(dtype)
    if dtype.kind in "Mm":
        return RNG.integers(-2 ** 62, 2 ** 62, n).astype(dtype)
    if dtype.kind == "S":
        return np.array([("r%d" % i).encode()[: dtype.itemsize] for i in range(n)], dtype=dtype)
    if dtype.kind == "U":
        return np.array(["é%d😀" % i for i in range(n)], dtype=dtype)
    raise AssertionError(dtype)


def ranges(n, chunklen):
    """Row ranges on, inside and across chunk boundaries, empty ones and the whole."""
    out = {(0, n), (0, 0), (n, n)}
    for k in range(0, n + 1, chunklen):
        for a in (k - 1, k, k + 1):
            for b in (a, a + 1, a + chunklen, a + chunklen + 1, n):
                if 0 <= a <= b <= n:
                    out.add((a, b))
    out.update(tuple(sorted(RNG.integers(0, n + 1, 2))) for _ in range(10))
    return sorted(out)


DTYPES = ["bool", "int8", "int16", "int32", "int64", "uint8", "uint16", "uint32", "uint64", "float16",
          "float32", "float64", "complex64", "complex128", "datetime64[ns]", "timedelta64[s]", "datetime64[D]",
          ">i8", ">f8", "<u4", "S5", "U3"]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("chunklen,length", [(1, 0), (1, 5), (4, 4), (4, 5), (4, 14), (None, 3000)])
def test_carray_row_ranges(probe, tmp_path, dtype, chunklen, length):
    data = sample(dtype, length)
    path = writer.write_carray(str(tmp_path / "a"), data, chunklen)
    handle = probe.open_array(path)
    info = probe.array_info(handle)
    assert info["length"] == length and info["shape"] == (length,)
    assert info["dtype"] == data.dtype and info["attrs"] == {}
    whole = probe.read_array(handle)
    assert whole.dtype == data.dtype and whole.shape == data.shape and whole.flags.writeable
    assert whole.tobytes() == data.tobytes()
    for a, b in ranges(length, info["chunklen"]):
        assert probe.read_array(handle, a, b).tobytes() == data[a:b].tobytes(), (a, b)


@pytest.mark.parametrize("cname", writer.COMPRESSORS)
@pytest.mark.parametrize("shuffle", writer.SHUFFLES)
@pytest.mark.parametrize("clevel", [0, 5, 9])
def test_every_compressor_and_shuffle(probe, tmp_path, cname, shuffle, clevel):
    # Sizes that compress (a ramp) and ones that do not (noise), one full chunk and a leftover.
    ramp = np.arange(1500, dtype=np.int64) * 3
    noise = RNG.integers(0, 2 ** 63, 1500, dtype=np.int64)
    for name, data in (("ramp", ramp), ("noise", noise)):
        path = writer.write_carray(str(tmp_path / name), data, 1000, cname=cname, clevel=clevel, shuffle=shuffle)
        handle = probe.open_array(path)
        assert np.array_equal(probe.read_array(handle), data)
        assert np.array_equal(probe.read_array(handle, 990, 1010), data[990:1010])


@pytest.mark.parametrize("dtype", ["int32", "float64", "S3"])
def test_multidimensional_carray(probe, tmp_path, dtype):
    data = sample(dtype, 7 * 6).reshape(7, 2, 3)
    path = writer.write_carray(str(tmp_path / "a"), data, 3)
    handle = probe.open_array(path)
    assert probe.array_info(handle)["shape"] == (7, 2, 3)
    assert np.array_equal(probe.read_array(handle), data)
    assert np.array_equal(probe.read_array(handle, 2, 5), data[2:5])
    assert probe.read_array(handle, 4, 4).shape == (0, 2, 3)


def test_ctable_columns_in_stored_order_with_own_chunk_lengths(probe, tmp_path):
    n = 70000  # default chunk lengths: 65536 rows of uint32, 32768 of int64 (as bcolz picks them)
    cols = [("zeta", np.arange(n, dtype=np.uint32)), ("alpha", -np.arange(n, dtype=np.int64)),
            ("mid", np.linspace(0, 1, n)), ("flag", np.arange(n) % 3 == 0)]
    path = writer.write_ctable(str(tmp_path / "t"), cols, attrs={"line_map": {"A": [0, 3], "B": [3, 3]}})
    handle = probe.open_table(path)
    info = probe.table_info(handle)
    assert info["names"] == ["zeta", "alpha", "mid", "flag"]
    assert info["length"] == n
    assert [c["chunklen"] for c in info["columns"]] == [65536, 32768, 32768, 131072]
    assert info["attrs"] == {"line_map": {"A": [0, 3], "B": [3, 3]}}
    table = probe.read_table(handle)
    assert table.dtype.names == ("zeta", "alpha", "mid", "flag")
    for name, data in cols:
        assert np.array_equal(table[name], data)
    part = probe.read_table(handle, 32760, 65540, ["flag", "zeta"])
    assert part.dtype.names == ("flag", "zeta")
    assert np.array_equal(part["flag"], cols[3][1][32760:65540])
    assert np.array_equal(part["zeta"], cols[0][1][32760:65540])
    assert np.array_equal(probe.read_column(handle, "mid", 10, 20), cols[2][1][10:20])
    assert probe.read_table(handle, 5, 5, []).shape == (0,)
    assert probe.read_table(handle, 0, 3, []).dtype.names == ()


def test_zero_row_table(probe, tmp_path):
    path = writer.write_ctable(str(tmp_path / "t"), [("date", np.zeros(0, np.uint32)), ("v", np.zeros(0))],
                               attrs={"line_map": {}})
    assert os.listdir(os.path.join(path, "date", "data")) == []
    handle = probe.open_table(path)
    assert probe.table_info(handle)["length"] == 0
    table = probe.read_table(handle)
    assert table.shape == (0,) and table.dtype.names == ("date", "v")


def test_unknown_column_is_a_key_error(probe, tmp_path):
    path = writer.write_ctable(str(tmp_path / "t"), [("a", np.arange(3))])
    handle = probe.open_table(path)
    with pytest.raises(KeyError, match="'b'"):
        probe.read_column(handle, "b")
    with pytest.raises(KeyError):
        probe.read_table(handle, columns=[1])
    with pytest.raises(ValueError, match="twice"):
        probe.read_table(handle, columns=["a", "a"])


@pytest.mark.parametrize("a,b", [(-1, 2), (2, 1), (0, 4), (4, 4)])
def test_rows_outside_the_length_are_refused(probe, tmp_path, a, b):
    path = writer.write_ctable(str(tmp_path / "t"), [("a", np.arange(3))])
    handle = probe.open_table(path)
    with pytest.raises(ValueError, match="not within its 3 rows") as e:
        probe.read_table(handle, a, b)
    assert path in str(e.value)
    with pytest.raises(ValueError):
        probe.read_column(handle, "a", a, b)


def set_length(path, length):
    """What a writer that appended without flushing leaves: meta/sizes behind the last chunk."""
    sizes_path = os.path.join(path, "meta", "sizes")
    with open(sizes_path) as f:
        sizes = json.load(f)
    atom = sizes["nbytes"] // sizes["shape"][0]
    sizes["shape"][0] = length
    sizes["nbytes"] = length * atom
    with open(sizes_path, "w") as f:
        f.write(json.dumps(sizes) + "\n")


@pytest.mark.parametrize("stored,length", [(8, 5), (8, 7), (7, 5), (6, 5), (3, 1)])
def test_last_chunk_may_hold_more_rows_than_needed(probe, tmp_path, stored, length):
    data = np.arange(stored, dtype=np.int64) * 10
    path = writer.write_carray(str(tmp_path / "a"), data, 4)
    set_length(path, length)
    handle = probe.open_array(path)
    assert np.array_equal(probe.read_array(handle), data[:length])
    for a, b in ranges(length, 4):
        assert np.array_equal(probe.read_array(handle, a, b), data[a:b])


ATTRIBUTES = [
    ("nan-and-infinities", '{"a": NaN, "b": Infinity, "c": -Infinity}'),
    ("big-integer", '{"n": 1180591620717411303424}'),
    ("exact-int64", '{"t": 1104710400000000000, "m": -9223372036854775808}'),
    ("floats", '{"f": [1e+20, 0.1, 2.5, -0.0]}'),
    ("escapes", '{"s": "\\u00e9\\ud83d\\ude00\\n\\"", "\\u4e2d": 1}'),
    ("nested", '{"line_map": {"A": [0, 3], "B": [3, 9]}, "x": [{"y": [null, true, false]}]}'),
    ("key-order", '{"z": 1, "a": 2, "m": 3}'),
    ("repeated-key", '{"a": 1, "a": 2}'),
    ("empty", '{}'),
]


@pytest.mark.parametrize("text", [t for _, t in ATTRIBUTES], ids=[i for i, _ in ATTRIBUTES])
def test_attributes_parse_as_python_json_does(probe, tmp_path, text):
    path = writer.write_ctable(str(tmp_path / "t"), [("a", np.arange(3))])
    with open(os.path.join(path, "__attrs__"), "w") as f:
        f.write(text + "\n")
    attrs = probe.table_info(probe.open_table(path))["attrs"]
    expected = json.loads(text)
    assert json.dumps(attrs) == json.dumps(expected)  # NaN-safe, order-sensitive
    assert list(attrs) == list(expected)


def test_attributes_of_a_carray(probe, tmp_path):
    attrs = {"line_map": {"000001.XSHE": [0, 2]}, "note": "ü"}
    path = writer.write_carray(str(tmp_path / "a"), np.arange(4, dtype=np.uint32), attrs=attrs)
    assert probe.array_info(probe.open_array(path))["attrs"] == attrs


def test_paths_may_be_bytes_or_path_like(probe, tmp_path):
    target = tmp_path / "t"
    writer.write_ctable(str(target), [("a", np.arange(3))])
    for p in (target, os.fsencode(str(target)), str(target)):
        assert probe.table_info(probe.open_table(p))["length"] == 3


def test_higher_numbered_chunk_files_are_ignored(probe, tmp_path):
    data = np.arange(10, dtype=np.int64)
    path = writer.write_carray(str(tmp_path / "a"), data, 4)
    with open(os.path.join(path, "data", "__7.blp"), "wb") as f:
        f.write(b"junk")
    assert np.array_equal(probe.read_array(probe.open_array(path)), data)


def test_old_storage_form_is_read(probe, tmp_path):
    # Early writers stored cparams as {"clevel": 5, "shuffle": true} and kept the table's
    # column directories under "dirs".
    path = writer.write_ctable(str(tmp_path / "t"), [("a", np.arange(6, dtype=np.int32))], chunklen=4)
    storage_path = os.path.join(path, "a", "meta", "storage")
    storage = json.load(open(storage_path))
    storage["cparams"] = {"clevel": 5, "shuffle": True}
    open(storage_path, "w").write(json.dumps(storage))
    open(os.path.join(path, "__rootdirs__"), "w").write('{"names": ["a"], "dirs": {"a": "/elsewhere/a"}}')
    assert np.array_equal(probe.read_column(probe.open_table(path), "a"), np.arange(6))


class TestChunksDecompressed:
    """A range costs the chunks it covers; the last partly read chunk of a column is kept."""

    @pytest.fixture
    def table(self, probe, tmp_path):
        n = 10000
        path = writer.write_ctable(str(tmp_path / "t"), [("a", np.arange(n, dtype=np.int64)),
                                                         ("b", np.arange(n, dtype=np.float64))], chunklen=1000)
        return probe.open_table(path)

    def count(self, probe, fn, *args):
        before = probe.decompressions()
        fn(*args)
        return probe.decompressions() - before

    @pytest.mark.parametrize("start", [0, 500, 990, 4321, 9980])
    def test_twenty_rows(self, probe, table, start):
        chunks = len({start // 1000, (start + 19) // 1000})
        assert self.count(probe, probe.read_column, table, "a", start, start + 20) == chunks
        # Again, or the neighbouring rows of the same chunk: from the kept chunk.
        assert self.count(probe, probe.read_column, table, "a", start + 19, start + 20) == 0

    def test_whole_column_once_per_chunk(self, probe, table):
        assert self.count(probe, probe.read_column, table, "a") == 10
        assert self.count(probe, probe.read_table, table) == 20
        assert self.count(probe, probe.read_table, table, 1500, 1520) == 2
        assert self.count(probe, probe.read_table, table, 1520, 1540) == 0
