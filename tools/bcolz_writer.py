"""Writes carray and ctable directories in the bcolz 1.x on-disk format, with python3-blosc.

The bundle reader of the engine is never imported here: this writer is the independent second
implementation that the reader's tests compare against. Output matches what bcolz itself writes
for the same data and parameters: one "blpk" chunk file per chunklen rows (the leftover rows in a
last, shorter chunk), meta/sizes and meta/storage as bcolz spells them, __attrs__ at the root,
__rootdirs__ naming a table's columns.

    write_carray(path, array, chunklen=None, cname="lz4", clevel=5, shuffle=1, attrs=None)
    write_ctable(path, columns, chunklen=None, cname="lz4", clevel=5, shuffle=1, attrs=None)

`columns` is a mapping (or a list of pairs) of column name to 1-D array; `chunklen` is one
number for every column, a mapping of column name to number, or None for bcolz's default, which
depends on the row size (so the columns of one table may differ). `shuffle` is 0 (none), 1
(byte) or 2 (bit); `cname` one of blosc.compressor_list().
"""
import json
import math
import os
import struct

import blosc
import numpy as np

CHUNK_FILE_HEADER = b"blpk" + b"\x01" + b"\x00" * 3 + struct.pack("<q", 1)
COMPRESSORS = tuple(blosc.compressor_list())
SHUFFLES = (blosc.NOSHUFFLE, blosc.SHUFFLE, blosc.BITSHUFFLE)


def _dumps(obj):
    return json.dumps(obj, ensure_ascii=True) + "\n"


def _write_text(path, text):
    with open(path, "w", encoding="ascii") as f:
        f.write(text)


def default_chunklen(expectedlen, atomsize):
    """The rows per chunk that bcolz picks for an array of `expectedlen` rows."""
    mb = min(max(expectedlen * atomsize / 2 ** 20, 1e-4), 1e4)
    mb = 10 ** int(math.log10(mb))
    chunksize = 4096 * int(2 ** (math.log10(mb) + 6))
    chunksize = max(atomsize, (chunksize // atomsize) * atomsize)
    return chunksize // atomsize


def blosc_typesize(dtype):
    """The typesize blosc is told for the elements of `dtype`, as bcolz tells it."""
    if dtype.kind == "S":
        return 1
    if dtype.kind == "U":
        return 4
    return dtype.itemsize if dtype.itemsize <= 255 else 1


def _dflt(dtype):
    value = np.zeros((), dtype).tolist()
    if isinstance(value, bytes):
        value = value.decode("ascii")
    try:
        json.dumps(value)
    except (TypeError, ValueError):
        value = 0
    return value


def compress_chunk(rows, cname="lz4", clevel=5, shuffle=1):
    """One chunk file's bytes for the rows of a contiguous array."""
    data = np.ascontiguousarray(rows)
    frame = blosc.compress(data.tobytes(), typesize=blosc_typesize(data.dtype), clevel=clevel,
                           shuffle=shuffle, cname=cname)
    return CHUNK_FILE_HEADER + frame


def write_carray(path, array, chunklen=None, cname="lz4", clevel=5, shuffle=1, attrs=None,
                 expectedlen=None):
    """Writes `array` (rows along its first axis) as a carray directory at `path`."""
    array = np.asarray(array)
    if array.ndim == 0:
        raise ValueError("a carray needs at least one dimension")
    if cname not in COMPRESSORS:
        raise ValueError("unknown compressor {!r}".format(cname))
    if shuffle not in SHUFFLES:
        raise ValueError("unknown shuffle {!r}".format(shuffle))
    length = len(array)
    atomsize = array.dtype.itemsize * int(np.prod(array.shape[1:], dtype=np.int64))
    if expectedlen is None:
        expectedlen = length
    if chunklen is None:
        chunklen = default_chunklen(expectedlen, atomsize)
    os.makedirs(os.path.join(path, "meta"))
    os.makedirs(os.path.join(path, "data"))
    cbytes = chunklen * atomsize  # bcolz counts the leftover buffer as uncompressed
    for k, first in enumerate(range(0, length, chunklen)):
        chunk = compress_chunk(array[first:first + chunklen], cname, clevel, shuffle)
        if first + chunklen <= length:
            cbytes += len(chunk) - len(CHUNK_FILE_HEADER)
        with open(os.path.join(path, "data", "__{}.blp".format(k)), "wb") as f:
            f.write(chunk)
    _write_text(os.path.join(path, "meta", "sizes"),
                _dumps({"shape": list(array.shape), "nbytes": length * atomsize, "cbytes": cbytes}))
    storage = {
        "dtype": str(array.dtype),
        "cparams": {"clevel": clevel, "shuffle": shuffle, "cname": cname, "quantize": 0},
        "chunklen": chunklen,
        "expectedlen": expectedlen,
        "dflt": _dflt(array.dtype),
    }
    _write_text(os.path.join(path, "meta", "storage"), _dumps(storage))
    _write_text(os.path.join(path, "__attrs__"), _dumps(attrs or {}))
    return path


def write_ctable(path, columns, chunklen=None, cname="lz4", clevel=5, shuffle=1, attrs=None):
    """Writes a ctable directory at `path` with one carray per column, in the order given."""
    items = list(columns.items()) if hasattr(columns, "items") else list(columns)
    if not items:
        raise ValueError("a ctable needs at least one column")
    lengths = {len(a) for _, a in items}
    if len(lengths) != 1:
        raise ValueError("columns of different lengths")
    os.makedirs(path)
    for name, array in items:
        cl = chunklen.get(name) if isinstance(chunklen, dict) else chunklen
        write_carray(os.path.join(path, name), array, cl, cname, clevel, shuffle)
    _write_text(os.path.join(path, "__rootdirs__"), _dumps({"names": [name for name, _ in items]}))
    _write_text(os.path.join(path, "__attrs__"), _dumps(attrs or {}))
    return path
