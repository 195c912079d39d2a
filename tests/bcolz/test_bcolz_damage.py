"""Damaged, truncated and hand-made directories: each is refused with an error that names the
file at fault, OSError for what cannot be read and ValueError for what is malformed, at open
when the metadata shows it, else at the read that meets it."""
import json
import os
import shutil
import struct

import numpy as np
import pytest

import bcolz_writer as writer

N, CHUNKLEN = 10, 4  # chunks of 4, 4 and a leftover of 2 rows


@pytest.fixture
def table(tmp_path):
    cols = [("a", np.arange(N, dtype=np.int64)), ("b", np.arange(N, dtype=np.float32))]
    return writer.write_ctable(str(tmp_path / "t"), cols, chunklen=CHUNKLEN, attrs={"line_map": {"A": [0, N]}})


def put(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(content, bytes) else "w") as f:
        f.write(content)


def edit_json(path, change):
    with open(path) as f:
        doc = json.load(f)
    change(doc)
    put(path, json.dumps(doc) + "\n")


def chunk(table, k, column="a"):
    return os.path.join(table, column, "data", "__%d.blp" % k)


def patch_bytes(path, offset, data):
    b = bytearray(open(path, "rb").read())
    b[offset:offset + len(data)] = data
    put(path, bytes(b))


def refused(probe, path, error, match, culprit):
    """Opening (and, if that passes, reading) fails with `error` naming `culprit`."""
    with pytest.raises(error, match=match) as e:
        probe.read_table(probe.open_table(path))
    if issubclass(error, OSError):
        assert e.value.filename == culprit
    else:
        assert culprit + ":" in str(e.value)
    return e.value


# ---------------------------------------------------------------------------------------
# Chunk files

def shrink(path, n):
    put(path, open(path, "rb").read()[:n])


CHUNK_DAMAGE = [
    ("truncated-frame", lambda p: shrink(p, os.path.getsize(p) - 1), "truncated chunk file"),
    ("truncated-header", lambda p: shrink(p, 31), r"truncated chunk file \(31 bytes\)"),
    ("empty-file", lambda p: shrink(p, 0), r"truncated chunk file \(0 bytes\)"),
    ("bad-magic", lambda p: patch_bytes(p, 0, b"blpX"), "bad magic"),
    ("cbytes-past-the-file", lambda p: patch_bytes(p, 28, struct.pack("<I", 10 ** 6)), "truncated chunk file"),
    ("cbytes-below-header", lambda p: patch_bytes(p, 28, struct.pack("<I", 15)), "bad chunk header"),
    ("nbytes-disagrees", lambda p: patch_bytes(p, 20, struct.pack("<I", 24)), "chunk holds 24 bytes, the metadata needs"),
    ("blosc-version", lambda p: patch_bytes(p, 16, b"\x03"), "blosc refuses the frame"),
    ("damaged-payload", lambda p: patch_bytes(p, 32, b"\xff" * 40), "does not decompress"),
    ("trailing-cbytes-short", lambda p: patch_bytes(p, 28, struct.pack("<I", os.path.getsize(p) - 17)),
     "blosc refuses the frame|does not decompress"),
]


@pytest.mark.parametrize("damage,match", [(d, m) for _, d, m in CHUNK_DAMAGE], ids=[i for i, _, _ in CHUNK_DAMAGE])
@pytest.mark.parametrize("k", [0, 1, 2], ids=["first", "middle", "leftover"])
def test_damaged_chunk(probe, tmp_path, damage, match, k):
    # Compressible rows, so that the frame is not stored raw and its payload can be damaged.
    data = np.repeat(np.arange(3, dtype=np.int64), 200)
    path = writer.write_ctable(str(tmp_path / "t"), [("a", data)], chunklen=256)
    damage(chunk(path, k))
    refused(probe, path, ValueError, match, chunk(path, k))


def test_damage_after_open_is_found_by_the_read(probe, table):
    handle = probe.open_table(table)
    patch_bytes(chunk(table, 1), 0, b"XXXX")
    assert list(probe.read_column(handle, "a", 0, 4)) == [0, 1, 2, 3]
    with pytest.raises(ValueError, match="bad magic") as e:
        probe.read_column(handle, "a", 3, 5)
    assert chunk(table, 1) in str(e.value)
    os.remove(chunk(table, 2))
    with pytest.raises(ValueError, match="chunk file missing"):
        probe.read_column(handle, "a", 8, 10)


def test_middle_chunk_of_other_rows(probe, table):
    put(chunk(table, 1), writer.compress_chunk(np.arange(3, dtype=np.int64)))
    refused(probe, table, ValueError, "chunk holds 24 bytes, the metadata needs 32", chunk(table, 1))


def test_last_chunk_with_fewer_rows_than_the_length(probe, table):
    put(chunk(table, 2), writer.compress_chunk(np.arange(1, dtype=np.int64)))
    refused(probe, table, ValueError, "needs a multiple of 8 from 16 to 32", chunk(table, 2))


def test_last_chunk_of_a_part_row(probe, tmp_path):
    path = writer.write_carray(str(tmp_path / "a"), np.arange(6, dtype=np.int64), 4)
    put(chunk(path, 1, column="."), writer.compress_chunk(np.arange(20, dtype=np.uint8)))
    with pytest.raises(ValueError, match="holds 20 bytes, the metadata needs a multiple of 8"):
        probe.open_array(path)


@pytest.mark.parametrize("k", [0, 1, 2])
def test_missing_chunk(probe, table, k):
    os.remove(chunk(table, k))
    refused(probe, table, ValueError, "chunk file missing", chunk(table, k))


def test_chunk_that_is_a_directory(probe, table):
    os.remove(chunk(table, 1))
    os.mkdir(chunk(table, 1))
    refused(probe, table, IsADirectoryError, "Is a directory", chunk(table, 1))


# ---------------------------------------------------------------------------------------
# Metadata

def sizes(table, column="a"):
    return os.path.join(table, column, "meta", "sizes")


def storage(table, column="a"):
    return os.path.join(table, column, "meta", "storage")


def setter(key, value):
    def change(doc):
        doc[key] = value
    return change


def dropper(key):
    return lambda doc: doc.pop(key)


META_DAMAGE = [
    ("nbytes-wrong", sizes, setter("nbytes", 81), "nbytes 81 disagrees with the shape"),
    ("nbytes-missing", sizes, dropper("nbytes"), "no 'nbytes'"),
    ("shape-missing", sizes, dropper("shape"), "no shape list"),
    ("shape-empty", sizes, setter("shape", []), "no shape list"),
    ("shape-negative", sizes, setter("shape", [-1]), "non-negative integer"),
    ("shape-text", sizes, setter("shape", ["10"]), "non-negative integer"),
    ("shape-float", sizes, setter("shape", [10.0]), "non-negative integer"),
    ("shape-huge", sizes, setter("shape", [2 ** 70]), "non-negative integer"),
    ("zero-sized-rows", sizes, setter("shape", [10, 0]), "rows of zero bytes"),
    ("longer-than-the-chunks", sizes, lambda d: d.update(shape=[13], nbytes=104), "chunk holds 16 bytes, the metadata needs 32"),
    ("length-overflows", sizes, lambda d: d.update(shape=[2 ** 62], nbytes=0), "length is too large"),
    ("chunklen-zero", storage, setter("chunklen", 0), "chunklen 0 is below 1"),
    ("chunklen-negative", storage, setter("chunklen", -4), "chunklen -4 is below 1"),
    ("chunklen-missing", storage, dropper("chunklen"), "no 'chunklen'"),
    ("chunklen-float", storage, setter("chunklen", 4.0), "'chunklen' is not an integer"),
    ("chunklen-bool", storage, setter("chunklen", True), "'chunklen' is not an integer"),
    ("chunklen-huge", storage, setter("chunklen", 2 ** 63), "'chunklen' is out of range"),
    ("chunks-too-large", storage, setter("chunklen", 2 ** 40), "makes chunks too large"),
    ("dtype-object", storage, setter("dtype", "object"), "unsupported dtype 'object'"),
    ("dtype-structured", storage, setter("dtype", "[('a', '<i8'), ('b', '<f4')]"), "unsupported dtype"),
    ("dtype-unknown", storage, setter("dtype", "int128"), "unsupported dtype 'int128'"),
    ("dtype-long-double", storage, setter("dtype", "float128"), "unsupported dtype"),
    ("dtype-generic-datetime", storage, setter("dtype", "datetime64"), "unsupported dtype"),
    ("dtype-bad-unit", storage, setter("dtype", "datetime64[xs]"), "unsupported dtype"),
    ("dtype-void", storage, setter("dtype", "|V8"), "unsupported dtype"),
    ("dtype-missing", storage, dropper("dtype"), "no dtype text"),
    ("dtype-not-text", storage, setter("dtype", 8), "no dtype text"),
    ("dtype-of-other-size", storage, setter("dtype", "int32"), r"nbytes 80 disagrees with the shape \(40 bytes\)"),
]


@pytest.mark.parametrize("where,change,match", [m[1:] for m in META_DAMAGE], ids=[m[0] for m in META_DAMAGE])
def test_bad_metadata(probe, table, where, change, match):
    edit_json(where(table), change)
    # A length that the chunks do not hold shows at the first chunk that disagrees; a dtype of
    # another size, in the sizes that the shape and the dtype no longer give.
    culprit = chunk(table, 2) if "chunk holds" in match else sizes(table) if "disagrees" in match else where(table)
    refused(probe, table, ValueError, match, culprit)


@pytest.mark.parametrize("text,match", [
    ("", "unexpected end"), ("{", "expected a key"), ('{"shape": [10], "nbytes": 80,}', "expected a key"),
    ("[10]", "not a JSON object"), ('{"shape": [10]} x', "extra data"), ('{"shape": [01]}', "leading zero"),
    ('{"shape": [10], "nbytes": 80, "s": "\x01"}', "control character"), ("[" * 100000, "nesting too deep"),
    ('{"shape": [10], "nbytes": 80, "s": "\\q"}', "bad escape"), ('{"shape": [1e1]}', "non-negative integer"),
], ids=["empty", "open-brace", "trailing-comma", "list", "extra-data", "leading-zero", "control-character",
        "deep-nesting", "bad-escape", "exponent"])
def test_metadata_that_is_no_json(probe, table, text, match):
    put(sizes(table), text)
    refused(probe, table, ValueError, match, sizes(table))


@pytest.mark.parametrize("name", ["sizes", "storage"])
def test_missing_metadata_file(probe, table, name):
    os.remove(os.path.join(table, "b", "meta", name))
    refused(probe, table, ValueError, "not a carray directory", os.path.join(table, "b", "meta", name))


def test_metadata_that_is_a_fifo_does_not_block(probe, table):
    os.remove(sizes(table))
    os.mkfifo(sizes(table))
    refused(probe, table, ValueError, "not a regular file", sizes(table))


# ---------------------------------------------------------------------------------------
# Tables

def rootdirs(table):
    return os.path.join(table, "__rootdirs__")


@pytest.mark.parametrize("names,match", [
    ([], "no columns"),
    (["../x"], "'../x' is not a plain name"),
    (["a/b"], "is not a plain name"),
    (["/etc"], "is not a plain name"),
    ([".."], "is not a plain name"),
    (["."], "is not a plain name"),
    ([""], "is not a plain name"),
    (["1a"], "is not a plain name"),
    (["class"], "'class' is not a plain name"),
    (["a b"], "is not a plain name"),
    (["é"], "is not a plain name"),
    (["a\x00"], r"'a\\x00' is not a plain name"),
    ([3], "not a text"),
    (["a", "a"], "'a' appears twice"),
], ids=lambda v: repr(v))
def test_bad_column_names(probe, table, names, match):
    put(rootdirs(table), json.dumps({"names": names}))
    refused(probe, table, ValueError, match, rootdirs(table))


@pytest.mark.parametrize("text,match", [
    ('{"dirs": {}}', "no list of column names"), ('{"names": "a"}', "no list of column names"),
    ("[]", "not a JSON object"), ("", "not valid JSON"),
])
def test_bad_rootdirs(probe, table, text, match):
    put(rootdirs(table), text)
    refused(probe, table, ValueError, match, rootdirs(table))


def test_missing_rootdirs(probe, table):
    os.remove(rootdirs(table))
    refused(probe, table, ValueError, "not a table directory", rootdirs(table))


def test_columns_of_different_lengths(probe, table):
    shutil.rmtree(os.path.join(table, "b"))
    writer.write_carray(os.path.join(table, "b"), np.arange(N - 1, dtype=np.float32), CHUNKLEN)
    refused(probe, table, ValueError, "column 'b' holds 9 rows, column 'a' 10", table)


def test_missing_column_directory(probe, table):
    shutil.rmtree(os.path.join(table, "b"))
    refused(probe, table, ValueError, "column directory missing", os.path.join(table, "b"))


def test_missing_table(probe, tmp_path):
    path = str(tmp_path / "nothing")
    refused(probe, path, FileNotFoundError, "No such file", path)
    with pytest.raises(FileNotFoundError):
        probe.open_array(path)


def test_table_that_is_a_file(probe, tmp_path):
    path = str(tmp_path / "file")
    put(path, "x")
    refused(probe, path, NotADirectoryError, "Not a directory", path)


def test_carray_opened_as_a_table_and_back(probe, tmp_path, table):
    array = writer.write_carray(str(tmp_path / "arr"), np.arange(3))
    refused(probe, array, ValueError, "not a table directory", os.path.join(array, "__rootdirs__"))
    with pytest.raises(ValueError, match="not a carray directory"):
        probe.open_array(table)


# ---------------------------------------------------------------------------------------
# Attributes

def attrs(table):
    return os.path.join(table, "__attrs__")


@pytest.mark.parametrize("content,match", [
    ("", "empty attribute file"), (" \n", "empty attribute file"), ("{", "attributes are not valid JSON"),
    ("[1, 2]", "attributes are not a JSON object"), ('"x"', "attributes are not a JSON object"),
    ("null", "attributes are not a JSON object"), ('{"a": "\xe9"}'.encode("latin-1"), "not ASCII"),
    ("[" * 100000 + "]" * 100000, "attributes are not valid JSON"),
], ids=["empty", "blank", "unterminated", "list", "text", "null", "not-ascii", "deep-nesting"])
def test_bad_attributes(probe, table, content, match):
    put(attrs(table), content)
    refused(probe, table, ValueError, match, attrs(table))


def test_bad_attributes_keep_the_json_error_as_cause(probe, table):
    put(attrs(table), "{")
    error = refused(probe, table, ValueError, "not valid JSON", attrs(table))
    assert isinstance(error.__cause__, json.JSONDecodeError)


def test_missing_attributes(probe, table, tmp_path):
    os.remove(attrs(table))
    refused(probe, table, ValueError, "missing attribute file", attrs(table))
    array = writer.write_carray(str(tmp_path / "arr"), np.arange(3))
    os.remove(attrs(array))
    with pytest.raises(ValueError, match="missing attribute file"):
        probe.open_array(array)


def test_column_attributes_are_not_needed(probe, table):
    os.remove(os.path.join(table, "a", "__attrs__"))
    put(os.path.join(table, "b", "__attrs__"), "")
    assert probe.table_info(probe.open_table(table))["length"] == N


def test_handles_of_the_wrong_kind(probe, table, tmp_path):
    array = probe.open_array(writer.write_carray(str(tmp_path / "arr"), np.arange(3)))
    with pytest.raises(TypeError, match="expected an opened bcolz table"):
        probe.table_info(array)
    with pytest.raises(TypeError, match="expected an opened bcolz array"):
        probe.read_array(probe.open_table(table))
    with pytest.raises(TypeError):
        probe.read_array(object())
