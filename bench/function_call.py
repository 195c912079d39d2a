"""Call overhead of the layer's function type against the interpreter's own builtins.

Run: /usr/bin/python3 bench/function_call.py [--number N] [--repeat N]

Times, in one run and interleaved, a call of a function of ours whose body returns its argument
(positional fast path, keyword binding, and as a bound method) beside the builtin and plain
Python calls doing the same, and prints nanoseconds per call (best of the repeats).
"""
import argparse
import pathlib
import sys
import timeit

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from voxtrel.utils.compat import to_utf8  # noqa: E402  (a body that returns its argument)


def py_identity(string):
    return string


class Holder:
    ours = to_utf8          # bound like a Python function: the holder is the argument
    plain = py_identity


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--number", type=int, default=2_000_000)
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    h = Holder()
    x = "x"
    cases = [
        ("ours, positional", lambda: to_utf8(x), "to_utf8(x)"),
        ("ours, keyword", lambda: to_utf8(string=x), "to_utf8(string=x)"),
        ("ours, bound method", lambda: h.ours(), "h.ours()"),
        ("builtin id(x)", lambda: id(x), "id(x)"),
        ("plain Python function", lambda: py_identity(x), "py_identity(x)"),
        ("plain Python bound method", lambda: h.plain(), "h.plain()"),
    ]
    env = {"to_utf8": to_utf8, "x": x, "h": h, "py_identity": py_identity}
    best = {name: float("inf") for name, _, _ in cases}
    empty = min(timeit.repeat("pass", number=args.number, repeat=args.repeat))
    for _ in range(args.repeat):
        for name, _, stmt in cases:
            t = timeit.timeit(stmt, globals=env, number=args.number)
            best[name] = min(best[name], t)
    for name, _, _ in cases:
        print(f"{name:28s} {(best[name] - empty) / args.number * 1e9:6.1f} ns per call")


if __name__ == "__main__":
    main()
