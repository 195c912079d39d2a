"""The run's command line: what it prints, and one clear line with a non-zero exit for input it
cannot use; an error of the strategy is reported at the strategy's own line."""
import io
import os
import subprocess
import sys

import pytest

from voxtrel.run.cli import EXIT_INPUT, EXIT_STRATEGY, main

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EMPTY = "def handle_bar(context, bar_dict):\n    pass\n"


def run(argv):
    out, err = io.StringIO(), io.StringIO()
    code = main(argv, out, err)
    return code, out.getvalue(), err.getvalue()


@pytest.fixture
def args(sample_bundle, write_strategy):
    """The arguments of a short run of an empty strategy; keyword arguments replace some."""
    def make(strategy=None, start="2015-01-05", end="2015-02-27", cash="1000000", bundle=sample_bundle, extra=()):
        strategy = write_strategy(EMPTY) if strategy is None else strategy
        return [strategy, "-s", start, "-e", end, "-c", cash, "-b", bundle, *extra]
    return make


def test_a_run_prints_its_figures_and_statistics(args):
    code, out, err = run(args(extra=("--benchmark", "000905.XSHG")))
    assert code == 0, err
    lines = out.splitlines()
    assert lines[0].endswith("35 trading days from 2015-01-05 to 2015-02-27, 0 trades")
    assert "total_value" in lines[1] and "1000000.00" in lines[1]
    assert lines[6].startswith("Risk statistics (benchmark 000905.XSHG, risk-free rate 0.0")
    assert [line.split()[0] for line in lines[7:]] == [
        "return", "annual_return", "benchmark_return", "benchmark_annual_return", "alpha", "beta", "sharpe",
        "max_drawdown", "volatility", "annual_volatility", "information_ratio", "downside_risk", "sortino",
        "tracking_error", "calmar"]


BAD = [
    ({"strategy": "/nonexistent/strategy.py"}, "strategy file /nonexistent/strategy.py: no such file"),
    ({"start": "2015-13-01"}, "argument -s/--start: '2015-13-01' is not a date"),
    ({"start": "2015-03-02", "end": "2015-02-02"}, "end date 2015-02-02 is before start date 2015-03-02"),
    ({"start": "2019-01-02", "end": "2019-02-01"},
     "no trading day from 2019-01-02 to 2019-02-01 in the bundle (it covers 2015-01-05 to 2017-12-29)"),
    ({"cash": "lots"}, "argument -c/--cash: 'lots' is not a number"),
    ({"cash": "-5"}, "cash must be a number above 0, got -5.0"),
    ({"cash": "nan"}, "cash must be a number above 0, got nan"),
    ({"bundle": "/nonexistent/bundle"}, "bundle folder /nonexistent/bundle: no such folder"),
    ({"extra": ("--benchmark", "999999.XSHG")}, "benchmark 999999.XSHG: not an instrument of the bundle"),
    ({"extra": ("--stamp-tax", "-0.1")}, "stamp tax rate must be a number of at least 0, got -0.1"),
]


@pytest.mark.parametrize("change, message", BAD, ids=[m.split(":")[0][:40] for _, m in BAD])
def test_bad_input_gets_one_line_and_a_non_zero_exit(args, change, message):
    code, out, err = run(args(**change))
    assert code == EXIT_INPUT and out == ""
    assert len(err.splitlines()) == 1 and message in err, err


def test_a_bundle_folder_that_is_no_bundle_is_named(args, tmp_path):
    (tmp_path / "empty").mkdir()
    code, _, err = run(args(bundle=str(tmp_path / "empty")))
    assert code == EXIT_INPUT and len(err.splitlines()) == 1
    assert "bundle folder {}: not a readable data bundle".format(tmp_path / "empty") in err


@pytest.mark.parametrize("source, shown", [
    (b"\xff\xfe\x00", "not UTF-8 text (byte 0 of it)"),
])
def test_a_strategy_file_that_is_no_text_is_named(args, tmp_path, source, shown):
    path = tmp_path / "binary.py"
    path.write_bytes(source)
    code, _, err = run(args(strategy=str(path)))
    assert code == EXIT_INPUT and len(err.splitlines()) == 1 and shown in err


def test_an_error_of_the_strategy_is_shown_at_its_own_line(args, write_strategy):
    strategy = write_strategy('''
        def init(context):
            context.lots = 0

        def handle_bar(context, bar_dict):
            order("000001.XSHE", 100 / context.lots)
    ''')
    code, out, err = run(args(strategy))
    assert code == EXIT_STRATEGY and out == ""
    assert "File {}, line 6 in handle_bar".format(strategy) in err
    assert 'order("000001.XSHE", 100 / context.lots)' in err
    assert err.rstrip().endswith("ZeroDivisionError: division by zero")
    assert "voxtrel/" not in err  # nothing of the engine's own frames


def test_a_strategy_that_does_not_compile_is_shown_at_its_line(args, write_strategy):
    strategy = write_strategy("def handle_bar(context, bar_dict)\n    pass\n")
    code, _, err = run(args(strategy))
    assert code == EXIT_STRATEGY
    assert "line 1" in err and "SyntaxError" in err and "voxtrel/" not in err


def test_safe_mode_turns_down_what_it_does_not_let_through(args, write_strategy):
    strategy = write_strategy("import os\n\n" + EMPTY)
    code, _, err = run(args(strategy, extra=("--safe-mode",)))
    assert code == EXIT_STRATEGY and err == "voxtrel-run: strategy file {} rejected by safe mode: Cannot import os\n" \
        .format(strategy)
    code, _, err = run(args(strategy, extra=("--safe-mode", "os")))
    assert code == 0, err


def test_a_handler_that_cannot_take_its_arguments_is_named(args, write_strategy):
    strategy = write_strategy("def handle_bar(context):\n    pass\n")
    code, _, err = run(args(strategy))
    assert code == EXIT_INPUT and len(err.splitlines()) == 1
    assert "handle_bar of the strategy must take (context, bar_dict)" in err


def test_the_module_runs_as_a_command(args):
    done = subprocess.run([sys.executable, "-m", "voxtrel.run", *args()], cwd=ROOT, capture_output=True, text=True)
    assert done.returncode == 0 and "Risk statistics" in done.stdout, done.stderr
    bad = subprocess.run([sys.executable, "-m", "voxtrel.run", *args(cash="0")], cwd=ROOT, capture_output=True,
                         text=True)
    assert bad.returncode == EXIT_INPUT and bad.stderr == "voxtrel-run: cash must be a number above 0, got 0.0\n"


def _build_folder():
    """The build folder whose modules are the ones imported here (a checkout's build/, or the
    folder above the package tree copy of a sanitizer run)."""
    import voxtrel
    package = os.path.dirname(os.path.abspath(voxtrel.__file__))
    candidates = [os.path.join(ROOT, name) for name in sorted(os.listdir(ROOT)) if name.startswith("build")]
    for folder in candidates + [os.path.dirname(ROOT)]:
        cache = os.path.join(folder, "CMakeCache.txt")
        if os.path.isfile(cache):
            with open(cache, encoding="utf-8") as f:
                if "VX_PACKAGE_DIR:PATH={}\n".format(package) in f.read():
                    return folder
    raise AssertionError("no build folder has the modules of {}".format(package))


def test_the_installed_package_has_the_command(args, tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", _build_folder(), "--prefix", str(prefix)], check=True, capture_output=True)
    python_dirs = list(prefix.glob("lib/python3*/dist-packages"))
    assert len(python_dirs) == 1
    env = dict(os.environ, PYTHONPATH=str(python_dirs[0]))
    done = subprocess.run([str(prefix / "bin" / "voxtrel-run"), *args()], cwd=str(tmp_path), env=env,
                          capture_output=True, text=True)
    assert done.returncode == 0 and "Risk statistics" in done.stdout, done.stderr
    where = subprocess.run([sys.executable, "-c", "import voxtrel.run.cli as c, voxtrel_mod_sim as m; "
                            "print(c.__file__); print(m.__file__)"], cwd=str(tmp_path), env=env,
                           capture_output=True, text=True, check=True)
    assert all(line.startswith(str(python_dirs[0])) for line in where.stdout.splitlines())
