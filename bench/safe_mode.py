"""Safe-mode check of a strategy: growth with the strategy's size, and the C walk against a
plain-Python walk (an ast.NodeVisitor doing the same checks) of the same tree.

    /usr/bin/python3 bench/safe_mode.py [--rounds N]

Prints times measured in this one run and their ratios (the machines are shared and noisy:
compare ratios, not absolute times).
"""
import argparse
import ast
import gc
import os
import pathlib
import re
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))

from IPython.core.error import InputRejected  # noqa: E402

from voxtrel.utils import transformer as tm  # noqa: E402

BLOCK = '''
def handle_bar_{i}(context, bar_dict):
    """Rebalances the {i}th basket."""
    prices = history_bars(context.universe[{i} % len(context.universe)], 20, "1d", "close")
    fast, slow = np.mean(prices[-5:]), np.mean(prices)
    position = context.portfolio.positions.get(context.stock, None)
    if fast > slow and (position is None or position.quantity == 0):
        order_target_percent(context.stock, 0.1 * ({i} % 7), style=LimitOrder(bar_dict[context.stock].close))
        logger.info("buy {{}} at {{}}".format(context.stock, bar_dict[context.stock].close))
    elif fast < slow * 0.98:
        for k, v in sorted(context.weights.items(), key=lambda kv: -kv[1])[:3]:
            context.weights[k] = v * 0.5 + math.sqrt(abs(v)) / (1 + {i})
    context.counter = {{"n": context.counter.get("n", 0) + 1, "tag": 'basket-{i}'}}
    return [x.symbol for x in context.portfolio.positions.values() if x.market_value > 0]

'''
HEADER = "import math\nimport numpy as np\nfrom collections import OrderedDict\n\n"


def strategy(lines):
    """A strategy of about `lines` lines, built of handler blocks."""
    block_lines = BLOCK.count("\n")
    return HEADER + "".join(BLOCK.format(i=i) for i in range(max(1, lines // block_lines)))


class PlainPythonCheck(ast.NodeVisitor):
    """The same checks as the shared transformer, written as a plain visitor."""

    def __init__(self):
        group = "(%s)" % "|".join(tm.DIS_ALLOWED_IMPORT)
        self.import_pattern = re.compile(r"(^|.*\.)%s(\.|$)" % group)
        self.expr_pattern = re.compile(r"\'%s\'" % group)
        self.names = set(tm.DIS_ALLOWED_IMPORT) | set(tm.DIS_ALLOWED_GLOBAL)

    def visit(self, node):
        try:
            return super().visit(node)
        except Exception as e:
            raise InputRejected(e) from None

    def local_file(self, name):
        path = name.replace(".", "/")
        path += "/__init__.py" if os.path.isdir(path) else ".py"
        if os.path.isfile(path):
            raise InputRejected("local module in benchmark")

    def visit_Import(self, node, module=""):
        for alias in node.names:
            if self.import_pattern.match(alias.name):
                raise InputRejected("Cannot import %s" % alias.name)
            self.local_file(module + alias.name)
        return node

    def visit_ImportFrom(self, node):
        if self.import_pattern.match(node.module):
            raise InputRejected("Cannot import %s" % node.module)
        self.local_file(node.module)
        return self.visit_Import(node, node.module + ".")

    def visit_Name(self, node):
        if node.id in self.names:
            raise InputRejected("Cannot %s" % node.id)
        return node

    def visit_Attribute(self, node):
        m = self.expr_pattern.search(ast.dump(node))
        if m:
            raise InputRejected("Cannot get attr %s" % m.group(1))
        for n in ast.walk(node):
            if isinstance(n, ast.Name) and n.id in self.names:
                raise InputRejected("Cannot %s" % n.id)
        return node


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=20, help="rounds; the best time of each figure is kept")
    args = parser.parse_args()

    os.chdir(tempfile.mkdtemp())  # no local module files
    plain = PlainPythonCheck()
    sizes = [500, 1000, 2000, 4000]
    cases = []
    for size in sizes:
        source = strategy(size)
        tree = ast.parse(source)
        assert tm.transformer.visit(tree) is tree
        plain.visit(tree)  # passes too
        cases.append((source, tree, sum(1 for _ in ast.walk(tree))))
    figures = ("C walk", "Py walk", "ast.parse", "ast_parse")
    best = [[float("inf")] * len(figures) for _ in sizes]
    # Rounds go over every size and figure in turn, so that the load of a shared machine
    # falls on all of them alike; the collector is paused while timing (a collection of the
    # trees built so far would land on whichever figure happens to be running).
    gc.collect()
    gc.disable()
    try:
        for _ in range(args.rounds):
            for k, (source, tree, _) in enumerate(cases):
                times = (
                    timed(lambda: tm.transformer.visit(tree)),
                    timed(lambda: plain.visit(tree)),
                    timed(lambda: ast.parse(source)),
                    timed(lambda: tm.ast_parse(source)),
                )
                best[k] = [min(a, b) for a, b in zip(best[k], times)]
            gc.collect()
    finally:
        gc.enable()

    print("safe-mode check of a generated strategy, best of %d interleaved rounds" % args.rounds)
    print("%6s %7s | %10s %10s %6s | %12s %12s" % (
        "lines", "nodes", "C walk ms", "Py walk ms", "Py/C", "ast.parse ms", "ast_parse ms"))
    for (source, _, nodes), (c_walk, py_walk, parse, whole) in zip(cases, best):
        print("%6d %7d | %10.3f %10.3f %5.1fx | %12.3f %12.3f" % (
            source.count("\n"), nodes, c_walk * 1e3, py_walk * 1e3, py_walk / c_walk, parse * 1e3, whole * 1e3))
    print()
    base_nodes = cases[0][2]
    print("growth against the smallest (time ratio / size ratio; 1.00 = linear):")
    for (source, _, nodes), (c_walk, py_walk, parse, whole) in list(zip(cases, best))[1:]:
        scale = nodes / base_nodes
        print("  %5d lines: C walk %.2f, Py walk %.2f, ast_parse %.2f" % (
            source.count("\n"), c_walk / best[0][0] / scale, py_walk / best[0][1] / scale,
            whole / best[0][3] / scale))
    print("C walk per node: " + ", ".join("%.0f ns" % (b[0] / c[2] * 1e9) for c, b in zip(cases, best)))


if __name__ == "__main__":
    main()
