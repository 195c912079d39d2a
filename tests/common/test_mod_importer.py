"""Import of plug-in packages by name."""
import importlib
import sys
import traceback

import pytest

from voxtrel.utils import logger, mod_importer
from voxtrel.utils.mod_importer import import_mod

STARS = "*" * 30


class RecordingLog:
    """Stands in for system_log: keeps each error call with the exception being handled."""

    def __init__(self):
        self.calls = []

    def error(self, *args):
        self.calls.append((args, sys.exc_info()[1]))

    @property
    def args(self):
        return [args for args, _ in self.calls]


@pytest.fixture
def log(monkeypatch):
    fake = RecordingLog()
    monkeypatch.setattr(mod_importer, "system_log", fake)
    return fake


@pytest.fixture
def plugins(tmp_path, monkeypatch):
    """Writes plug-in modules into a folder on sys.path; forgets them afterwards."""
    monkeypatch.syspath_prepend(str(tmp_path))
    tops = set()

    def write(name, source):
        parts = name.split(".")
        folder = tmp_path.joinpath(*parts[:-1])
        folder.mkdir(parents=True, exist_ok=True)
        for i in range(1, len(parts)):
            tmp_path.joinpath(*parts[:i], "__init__.py").touch()
        path = folder / (parts[-1] + ".py")
        path.write_text(source)
        tops.add(parts[0])
        importlib.invalidate_caches()
        return path

    yield write
    for name in list(sys.modules):
        if name.split(".")[0] in tops:
            del sys.modules[name]


def assert_logged_failure(log, mod_name, exc):
    assert log.args == [(STARS,), ("Mod Import Error: {}, error: {}", mod_name, exc), (STARS,)]


def test_module_imports_system_log():
    assert mod_importer.system_log is logger.system_log


@pytest.mark.parametrize("name", ["json", "json.decoder", "xml.etree.ElementTree", "voxtrel.const"])
def test_returns_the_innermost_module_from_the_cache(log, name):
    module = import_mod(name)
    assert module is sys.modules[name]
    assert module.__name__ == name
    assert import_mod(name) is module
    assert log.calls == []


def test_imports_a_plugin_once(log, plugins):
    plugins("vx_plugin_pkg.mod_a", "LOADS = []\nLOADS.append(1)\n")
    module = import_mod("vx_plugin_pkg.mod_a")
    assert module.__name__ == "vx_plugin_pkg.mod_a"
    assert import_mod("vx_plugin_pkg.mod_a") is module
    assert module.LOADS == [1]
    assert log.calls == []


@pytest.mark.parametrize("name", ["vx_no_such_mod", "json.no_such_mod", "vx_no_such_pkg.child"])
def test_missing_module_is_logged_three_times_then_raised(log, name):
    with pytest.raises(ModuleNotFoundError) as info:
        import_mod(name)
    assert_logged_failure(log, name, info.value)
    assert info.value.__traceback__ is not None


def test_error_at_the_plugins_top_level_is_logged_and_raised_unchanged(log, plugins):
    path = plugins("vx_plugin_bad", "x = 1\nraise LookupError('broken plug-in')\n")
    with pytest.raises(LookupError, match="broken plug-in") as info:
        import_mod("vx_plugin_bad")
    assert_logged_failure(log, "vx_plugin_bad", info.value)
    frames = traceback.extract_tb(info.value.__traceback__)
    assert (frames[-1].filename, frames[-1].lineno) == (str(path), 2)
    assert "vx_plugin_bad" not in sys.modules


def test_missing_dependency_of_a_plugin(log, plugins):
    plugins("vx_plugin_dep", "import vx_missing_dependency\n")
    with pytest.raises(ModuleNotFoundError) as info:
        import_mod("vx_plugin_dep")
    assert info.value.name == "vx_missing_dependency"
    assert_logged_failure(log, "vx_plugin_dep", info.value)


def test_the_failure_is_the_exception_being_handled_while_logged(log):
    with pytest.raises(ModuleNotFoundError) as info:
        import_mod("vx_no_such_mod")
    assert [handled for _, handled in log.calls] == [info.value] * 3


def test_the_callers_handled_exception_is_kept(log):
    try:
        raise KeyError("outer")
    except KeyError as outer:
        with pytest.raises(ModuleNotFoundError):
            import_mod("vx_no_such_mod")
        assert sys.exc_info()[1] is outer
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize("name, error", [
    (None, AttributeError),
    (3, AttributeError),
    ("", ValueError),
    (".relative", TypeError),
], ids=["None", "int", "empty", "relative"])
def test_bad_names_are_logged_and_raised(log, name, error):
    with pytest.raises(error) as info:
        import_mod(name)
    assert_logged_failure(log, name, info.value)


@pytest.mark.parametrize("source, error", [
    ("raise KeyboardInterrupt\n", KeyboardInterrupt),
    ("raise SystemExit(3)\n", SystemExit),
], ids=["interrupt", "exit"])
def test_exceptions_outside_exception_pass_unlogged(log, plugins, source, error):
    plugins("vx_plugin_stop", source)
    with pytest.raises(error):
        import_mod("vx_plugin_stop")
    assert log.calls == []


def test_a_failing_logger_replaces_the_error_and_keeps_it_as_context(monkeypatch):
    class BrokenLog:
        def error(self, *args):
            raise OSError("log is full")

    monkeypatch.setattr(mod_importer, "system_log", BrokenLog())
    with pytest.raises(OSError, match="log is full") as info:
        import_mod("vx_no_such_mod")
    assert isinstance(info.value.__context__, ModuleNotFoundError)


def test_system_log_is_looked_up_at_each_call(monkeypatch):
    monkeypatch.delattr(mod_importer, "system_log")
    with pytest.raises(NameError, match="system_log"):
        import_mod("vx_no_such_mod")


def test_entries_of_the_real_system_log():
    logger.system_log.clear()
    try:
        with pytest.raises(ModuleNotFoundError):
            import_mod("vx_no_such_mod")
        assert logger.system_log.texts() == [
            STARS, "Mod Import Error: vx_no_such_mod, error: No module named 'vx_no_such_mod'", STARS,
        ]
        assert {r.level for r in logger.system_log.records} == {"ERROR"}
    finally:
        logger.system_log.clear()


def test_import_mod_does_not_leak(monkeypatch, leakcheck):
    class QuietLog:
        def error(self, *args):
            pass

    monkeypatch.setattr(mod_importer, "system_log", QuietLog())
    leakcheck(import_mod, "json.decoder")
    leakcheck(import_mod, "vx_no_such_mod")
    leakcheck(import_mod, None)
