"""Seed inputs for tools/fuzz/bcolz_fuzz.cpp, written by the independent writer: the files of
small carrays (every compressor and shuffle, several dtypes and chunk layouts) joined by the
marker the target splits on."""
import os
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import bcolz_writer as writer  # noqa: E402

MARKER = b"@@@@"


def carray_input(array, chunklen, rootdirs, **options):
    with tempfile.TemporaryDirectory() as tmp:
        path = writer.write_carray(os.path.join(tmp, "a"), array, chunklen, attrs={"line_map": {"A": [0, 2]}},
                                   **options)
        parts = [open(os.path.join(path, "meta", name), "rb").read() for name in ("sizes", "storage")]
        parts += [rootdirs, open(os.path.join(path, "__attrs__"), "rb").read()]
        k = 0
        while os.path.exists(os.path.join(path, "data", "__%d.blp" % k)):
            parts.append(open(os.path.join(path, "data", "__%d.blp" % k), "rb").read())
            k += 1
    return MARKER.join(parts)


def main(out):
    os.makedirs(out, exist_ok=True)
    rng = np.random.default_rng(1)
    arrays = [np.arange(10, dtype=np.int64), rng.integers(0, 2 ** 31, 9).astype(np.uint32), np.linspace(0, 1, 7),
              np.array([b"ab", b"cde", b"f"]), np.array(["x", "yz"]), np.arange(6, dtype=">i4"),
              np.arange(4).astype("M8[ns]"), np.array([True, False, True]), np.arange(12, dtype=np.int16).reshape(4, 3),
              np.zeros(0, dtype=np.float32), np.repeat(np.arange(3, dtype=np.int64), 40)]
    rootdirs = [b'{"names": ["date", "close"]}\n', b'{"names": ["a"], "dirs": {"a": "x"}}', b'{"names": []}']
    n = 0
    for i, array in enumerate(arrays):
        for cname in writer.COMPRESSORS:
            for shuffle in writer.SHUFFLES:
                chunklen = [1, 3, 4, 16, None][(i + n) % 5]
                data = carray_input(array, chunklen, rootdirs[n % 3], cname=cname, shuffle=shuffle)
                if n % 2:
                    data += b" "  # odd sizes take the path through the file system
                with open(os.path.join(out, "seed-%03d" % n), "wb") as f:
                    f.write(data)
                n += 1
    # Chunks of several blosc blocks (large rows, low and high levels).
    for clevel in (1, 9):
        for cname in writer.COMPRESSORS:
            data = carray_input(np.repeat(np.arange(40, dtype=np.int64), 500) * 7, 16384, rootdirs[0], cname=cname,
                                clevel=clevel)
            with open(os.path.join(out, "seed-%03d" % n), "wb") as f:
                f.write(data)
            n += 1
    print("{} seeds in {}".format(n, out))


if __name__ == "__main__":
    main(sys.argv[1])
