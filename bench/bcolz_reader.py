"""The bundle reader against blosc's own decompression of the same chunk files.

Run: /usr/bin/python3 bench/bcolz_reader.py [--bundle DIR] [--repeat N]

Without --bundle the large synthetic bundle of tools/make_bundle.py (hundreds of stocks over ten
years) is made once into build/bench-bundle-<hash of the generator>. Whole columns of its stock
table are read through the reader (the test module's entry point over bcolz::Table::read_column,
table opened once) and through the floor: a plain C++ loop in the same module that reads each
chunk file and calls blosc_decompress_ctx into one buffer, with no checks (python3-blosc's
decompress_ptr, pinned to one thread as the reader is, is printed beside it). Times are the best
of interleaved repeats; the ratio is reader time / floor time, measured in one run. Then 20-row
ranges at several positions count their chunk decompressions.
"""
import argparse
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import time

import blosc
import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "bcolz"))

import _bcolz_probe as probe  # noqa: E402

COLUMNS = ["close", "volume", "date"]


def large_bundle():
    digest = hashlib.sha256()
    for name in ("make_bundle.py", "bcolz_writer.py"):
        digest.update((ROOT / "tools" / name).read_bytes())
    out = ROOT / "build" / ("bench-bundle-" + digest.hexdigest()[:12])
    if not out.exists():
        tmp = out.with_name(out.name + ".tmp")
        subprocess.run(["rm", "-rf", str(tmp)], check=True)
        subprocess.run([sys.executable, str(ROOT / "tools" / "make_bundle.py"), str(tmp), "--large"], check=True)
        tmp.rename(out)
    return str(out)


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def python_blosc_floor(column_dir, chunks, nbytes):
    out = np.empty(nbytes, np.uint8)
    address, offset = out.ctypes.data, 0
    for k in range(chunks):
        with open(os.path.join(column_dir, "data", "__%d.blp" % k), "rb") as f:
            frame = f.read()[16:]
        offset += blosc.decompress_ptr(frame, address + offset)
    return out


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bundle")
    parser.add_argument("--repeat", type=int, default=30)
    args = parser.parse_args()
    bundle = args.bundle or large_bundle()
    blosc.set_nthreads(1)
    table_dir = os.path.join(bundle, "stocks.bcolz")
    handle = probe.open_table(table_dir)
    info = probe.table_info(handle)
    print("stocks.bcolz: {} rows, {} instruments".format(info["length"], len(info["attrs"]["line_map"])))
    print("{:<8} {:>7} {:>6} {:>11} {:>11} {:>13} {:>8} {:>15}".format(
        "column", "chunks", "MiB", "reader ms", "floor ms", "py-blosc ms", "ratio", "ratio py-blosc"))
    for name in COLUMNS:
        column = info["columns"][info["names"].index(name)]
        column_dir = os.path.join(table_dir, name)
        chunks = -(-column["length"] // column["chunklen"])
        nbytes = column["length"] * column["dtype"].itemsize
        reader = lambda: probe.read_column(handle, name)  # noqa: E731
        floor = lambda: probe.floor_read(column_dir, chunks, nbytes)  # noqa: E731
        py_floor = lambda: python_blosc_floor(column_dir, chunks, nbytes)  # noqa: E731
        assert reader().tobytes() == bytes(floor()) == py_floor().tobytes()
        t_reader = t_floor = t_py = float("inf")
        for _ in range(args.repeat):  # interleaved, so that the machine's noise hits all three
            t_reader = min(t_reader, best(reader, 1))
            t_floor = min(t_floor, best(floor, 1))
            t_py = min(t_py, best(py_floor, 1))
        print("{:<8} {:>7} {:>6.1f} {:>11.3f} {:>11.3f} {:>13.3f} {:>8.2f} {:>15.2f}".format(
            name, chunks, nbytes / 2 ** 20, t_reader * 1e3, t_floor * 1e3, t_py * 1e3, t_reader / t_floor,
            t_reader / t_py))

    # 20-row ranges: the chunks each one decompresses, and its time against the whole column.
    name = "close"
    column = info["columns"][info["names"].index(name)]
    n, chunklen = column["length"], column["chunklen"]
    whole = best(lambda: probe.read_column(handle, name), 5)
    print("\n20-row ranges of {} ({} rows, chunks of {}):".format(name, n, chunklen))
    print("{:>9} {:>16} {:>10} {:>14}".format("start", "decompressions", "ms", "x whole column"))
    for start in (0, chunklen - 10, n // 2, n - 20):
        fresh = probe.open_table(table_dir)  # no chunk kept from an earlier read
        before = probe.decompressions()
        t = time.perf_counter()
        probe.read_column(fresh, name, start, start + 20)
        t = time.perf_counter() - t
        count = probe.decompressions() - before
        print("{:>9} {:>16} {:>10.3f} {:>14.4f}".format(start, count, t * 1e3, t / whole))
    line_map = info["attrs"]["line_map"]
    oid = next(iter(line_map))
    s, e = line_map[oid]
    fresh = probe.open_table(table_dir)
    before = probe.decompressions()
    probe.read_table(fresh, s, e)
    print("\none instrument's rows ({} of {}), all {} columns: {} decompressions".format(
        e - s, oid, len(info["names"]), probe.decompressions() - before))
    print(json.dumps({"bundle": bundle}))


if __name__ == "__main__":
    main()
