"""The command line of a backtest:

    python -m voxtrel.run STRATEGY.py --start 2015-01-05 --end 2017-12-29 --cash 1000000 \\
        --bundle BUNDLE [--persist FOLDER] [options]

Prints the portfolio's final figures and the risk statistics at the end. Exit codes: 0 done,
1 the strategy failed (reported at its own lines), 2 an input cannot be used (one line says
which), 3 the engine failed (with its traceback), 130 interrupted.
"""
import argparse
import logging
import sys
import traceback

EXIT_DONE, EXIT_STRATEGY, EXIT_INPUT, EXIT_ENGINE, EXIT_INTERRUPTED = 0, 1, 2, 3, 130
PROG = "voxtrel-run"

_FIGURES = ("total_value", "cash", "market_value", "unit_net_value", "positions")


class _UsageError(Exception):
    pass


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # one line, without the usage block
        raise _UsageError("{}: {} (see --help)".format(self.prog, message))


def _date(text):
    from voxtrel.utils.cli_types import Date
    try:
        value = Date().convert(text, None, None)
    except (ValueError, TypeError, OverflowError):
        value = None
    if value is None or value != value:  # NaT
        raise argparse.ArgumentTypeError("{!r} is not a date (write 2016-01-04 or 20160104)".format(text))
    return value.date()


def _number(text):
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("{!r} is not a number".format(text)) from None


def _parser():
    p = _Parser(prog=PROG, description="Runs a strategy file over a local data bundle, day by day, and prints "
                                      "its final figures and risk statistics.")
    p.add_argument("strategy", help="the strategy's source file (UTF-8)")
    p.add_argument("-s", "--start", required=True, type=_date, help="first day of the run (2016-01-04 or 20160104)")
    p.add_argument("-e", "--end", required=True, type=_date, help="last day of the run")
    p.add_argument("-c", "--cash", required=True, type=_number, help="starting cash of the stock account")
    p.add_argument("-b", "--bundle", required=True, help="the data bundle folder")
    p.add_argument("-p", "--persist", help="a folder to keep the run's state in; a later run with the same "
                                           "start date and cash resumes from it")
    p.add_argument("--future-cash", type=_number, default=0.0, help="starting cash of the futures account (0)")
    p.add_argument("--benchmark", default=None,
                   help="order book id of the benchmark, or 'none' (000300.XSHG when the bundle has it)")
    p.add_argument("--safe-mode", nargs="?", const=True, default=False, metavar="NAMES",
                   help="check the strategy's code before running it; NAMES: comma-separated names to let through")
    fees = p.add_argument_group("fees (stocks and funds; futures pay the commission table of the bundle)")
    fees.add_argument("--commission-rate", type=_number, default=0.0008, help="of the traded value (0.0008)")
    fees.add_argument("--min-commission", type=_number, default=5.0, help="per order (5)")
    fees.add_argument("--stamp-tax", type=_number, default=0.001, help="of the value of stock sells (0.001)")
    fees.add_argument("--commission-multiplier", type=_number, default=1.0, help="scales every commission (1)")
    p.add_argument("--margin-multiplier", type=_number, default=1.0, help="scales the futures margin rates (1)")
    return p


def _backtest(args):
    from voxtrel.run.backtest import DEFAULT_BENCHMARK, Backtest, BadInput
    from voxtrel_mod_sim.close_broker import FeeRules
    try:
        rules = FeeRules(args.commission_rate, args.min_commission, args.stamp_tax, args.commission_multiplier)
    except ValueError as e:
        raise BadInput(str(e).replace("_", " ")) from None
    benchmark = DEFAULT_BENCHMARK if args.benchmark is None else (
        None if args.benchmark.lower() == "none" else args.benchmark)
    return Backtest(args.strategy, args.start, args.end, args.cash, args.bundle, persist=args.persist,
                    future_cash=args.future_cash, benchmark=benchmark, safe_mode=args.safe_mode,
                    fee_rules=rules, margin_multiplier=args.margin_multiplier)


def format_result(backtest, result):
    """The text printed at the end of a run."""
    days = result.days
    lines = ["Backtest of {}: {} trading days from {} to {}, {} trades{}".format(
        backtest.strategy, len(days), days[0] if days else backtest.start, days[-1] if days else backtest.end,
        result.trades, "" if result.resumed_after is None else
        " (resumed after {} of {})".format(result.resumed_after[1].name.lower(), result.resumed_after[0]))]
    for name in _FIGURES:
        value = result.figures[name]
        lines.append("  {:<24}{:>18}".format(name, "{:.6f}".format(value) if name == "unit_net_value" else
                                             "{:.2f}".format(value) if isinstance(value, float) else value))
    lines.append("Risk statistics (benchmark {}, risk-free rate {:.4f})".format(result.benchmark or "none",
                                                                              result.risk_free_rate))
    for name, value in result.statistics.items():
        lines.append("  {:<24}{:>18.6f}".format(name, value))
    return "\n".join(lines)


def _strategy_report(error, path):
    """The error as a trace of the strategy's own frames, or None when none of them is in it."""
    from voxtrel.run.backtest import strategy_frames
    from voxtrel.utils.exception import CustomError
    frames = strategy_frames(error, path)
    if not frames:
        return None
    report = CustomError()
    report.set_msg(str(error))
    report.set_exc(type(error), error, error.__traceback__)
    for frame in frames:
        report.add_stack_info(frame.filename, frame.lineno, frame.name, frame.line)
    return repr(report)


class _RunTime(logging.Formatter):
    """Log lines of the strategy and of the user warnings, stamped with the run's trading day."""

    def format(self, record):
        from voxtrel.environment import Environment
        env = Environment._env
        when = env.trading_dt.strftime("%Y-%m-%d") if env is not None else "-"
        return "{} {} {}".format(when, record.levelname, record.getMessage())


def _log_to(stream):
    handler = logging.StreamHandler(stream)
    handler.setFormatter(_RunTime())
    for name, level in (("voxtrel.user", logging.INFO), ("voxtrel.user_system", logging.WARNING)):
        logger = logging.getLogger(name)
        logger.setLevel(level)
        logger.addHandler(handler)
        logger.propagate = False
    return handler


def main(argv=None, out=None, err=None):
    out = sys.stdout if out is None else out
    err = sys.stderr if err is None else err
    try:
        args = _parser().parse_args(argv)
    except _UsageError as e:
        err.write("{}\n".format(e))
        return EXIT_INPUT
    from voxtrel.run.backtest import BadInput, run_backtest
    from voxtrel.utils.exception import CustomException
    from IPython.core.error import InputRejected
    handler = _log_to(err)
    try:
        backtest = _backtest(args)
        result = run_backtest(backtest)
    except BadInput as e:
        err.write("{}: {}\n".format(PROG, e))
        return EXIT_INPUT
    except CustomException as e:  # the strategy failed while it was loaded
        err.write("{}\n".format(e))
        return EXIT_STRATEGY
    except InputRejected as e:
        err.write("{}: strategy file {} rejected by safe mode: {}\n".format(PROG, args.strategy, e))
        return EXIT_STRATEGY
    except SyntaxError as e:  # found by the safe-mode check, before the code is compiled
        err.write("".join(traceback.format_exception_only(type(e), e)))
        return EXIT_STRATEGY
    except KeyboardInterrupt:
        err.write("{}: interrupted\n".format(PROG))
        return EXIT_INTERRUPTED
    except Exception as e:
        report = _strategy_report(e, args.strategy)
        if report is not None:
            err.write(report + "\n")
            return EXIT_STRATEGY
        err.write("{}: the engine failed:\n{}".format(PROG, "".join(traceback.format_exception(e))))
        return EXIT_ENGINE
    finally:
        for name in ("voxtrel.user", "voxtrel.user_system"):
            logger = logging.getLogger(name)
            logger.removeHandler(handler)
            logger.propagate = True
    out.write(format_result(backtest, result) + "\n")
    return EXIT_DONE
