"""The command-line parameter type Date."""
import datetime

import click
import pandas as pd
import pytest
from click.testing import CliRunner

from voxtrel.utils import cli_types
from voxtrel.utils.cli_types import Date

MIDNIGHT = pd.Timestamp(2017, 1, 3)


@pytest.fixture
def date_type():
    return Date()


@pytest.fixture
def run_command():
    @click.command()
    @click.option("--start", type=Date())
    def command(start):
        click.echo("start={!r}".format(start))

    def run(*args):
        return CliRunner().invoke(command, list(args))

    return run


def test_module_imports():
    assert cli_types.click is click
    assert cli_types.pd is pd


def test_is_a_real_click_param_type():
    assert issubclass(Date, click.ParamType)
    assert type(Date) is type
    assert Date.__module__ == "voxtrel.utils.cli_types"
    assert Date.__qualname__ == "Date"
    defined = [k for k in vars(Date) if k == "__init__" or not k.startswith("_")]
    assert defined == ["__init__", "convert", "name"]


@pytest.mark.parametrize("args, kwargs, tz", [
    ((), {}, None),
    (("Asia/Shanghai",), {}, "Asia/Shanghai"),
    ((), {"tz": datetime.timezone.utc}, datetime.timezone.utc),
])
def test_constructor_keeps_tz(args, kwargs, tz):
    d = Date(*args, **kwargs)
    assert d.tz is tz
    assert vars(d) == {"tz": tz}


def test_constructor_rejects_extra_arguments():
    with pytest.raises(TypeError):
        Date(None, None)
    with pytest.raises(TypeError):
        Date(zone=None)


def test_name_is_the_class_name_upper_case(date_type):
    assert date_type.name == "DATE"

    class TradingDay(Date):
        pass

    assert TradingDay().name == "TRADINGDAY"


def test_name_is_a_read_only_property(date_type):
    assert isinstance(vars(Date)["name"], property)
    with pytest.raises(AttributeError):
        date_type.name = "OTHER"
    assert date_type.name == "DATE"


@pytest.mark.parametrize("value", [
    "2017-01-03",
    "20170103",
    "2017/01/03",
    datetime.date(2017, 1, 3),
    datetime.datetime(2017, 1, 3),
    MIDNIGHT,
], ids=["hyphens", "digits", "slashes", "date", "datetime", "timestamp"])
def test_convert_gives_midnight_of_that_day(date_type, value):
    result = date_type.convert(value, None, None)
    assert type(result) is pd.Timestamp
    assert result == MIDNIGHT


def test_convert_keeps_time_and_ignores_tz_param_and_ctx():
    result = Date(tz="Asia/Shanghai").convert("2017-01-03 09:31:00", object(), object())
    assert result == pd.Timestamp("2017-01-03 09:31:00")
    assert result.tzinfo is None


def test_call_goes_through_convert(date_type):
    assert date_type("20170103") == MIDNIGHT
    assert date_type(None) is None


@pytest.mark.parametrize("value", ["", "NaT", "nat", float("nan")], ids=["empty", "NaT", "nat", "nan"])
def test_values_without_a_date_fail_as_bad_parameter(date_type, value):
    with pytest.raises(click.BadParameter) as info:
        date_type.convert(value, None, None)
    assert info.value.message == "{!r} is not a valid date".format(value)


def test_bad_parameter_carries_param_and_ctx(date_type):
    param = click.Option(["--start"])
    ctx = click.Context(click.Command("run"))
    with pytest.raises(click.BadParameter) as info:
        date_type.convert("", param, ctx)
    assert info.value.param is param
    assert info.value.ctx is ctx


def test_failure_goes_through_the_types_own_fail():
    calls = []

    class Recording(Date):
        def fail(self, message, param=None, ctx=None):
            calls.append(message)
            raise click.UsageError("custom: " + message)

    with pytest.raises(click.UsageError, match="^custom: '' is not a valid date$"):
        Recording().convert("", None, None)
    assert calls == ["'' is not a valid date"]


def test_a_fail_that_returns_still_does_not_pass_nat_on():
    class Lenient(Date):
        def fail(self, message, param=None, ctx=None):
            return None

    with pytest.raises(click.BadParameter, match="is not a valid date"):
        Lenient().convert("", None, None)


@pytest.mark.parametrize("value, error", [
    ("not a date", ValueError),
    ("2017-13-01", ValueError),
    ([2017, 1, 3], TypeError),
    (object(), TypeError),
], ids=["text", "month-13", "list", "object"])
def test_other_invalid_values_raise_the_constructors_error(date_type, value, error):
    with pytest.raises(error) as info:
        date_type.convert(value, None, None)
    assert not isinstance(info.value, click.ClickException)


@pytest.mark.parametrize("args", [(), ("self",), ("self", "v", "p")])
def test_convert_needs_value_param_and_ctx(date_type, args):
    with pytest.raises(TypeError):
        Date.convert(*args)


def test_command_line_option(run_command):
    result = run_command("--start", "20170103")
    assert result.exit_code == 0, result.output
    assert result.output == "start=Timestamp('2017-01-03 00:00:00')\n"


def test_command_line_empty_value_is_a_usage_error(run_command):
    result = run_command("--start", "")
    assert result.exit_code == 2
    assert "Invalid value for '--start': '' is not a valid date" in result.output


def test_help_shows_the_type_name(run_command):
    result = run_command("--help")
    assert "--start DATE" in result.output


def test_convert_does_not_leak(date_type, leakcheck):
    leakcheck(date_type.convert, "20170103", None, None)
    leakcheck(date_type.convert, "", None, None)
    leakcheck(date_type.convert, "not a date", None, None)
    leakcheck(lambda: date_type.name)
    leakcheck(Date, "UTC")
