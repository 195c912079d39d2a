"""Every built module exports its init function alone and imports under its dotted name."""
import importlib
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
MODULE_FILES = sorted((ROOT / "voxtrel").rglob("*.so"))


def dotted_name(path):
    rel = path.relative_to(ROOT).with_suffix("")
    parts = list(rel.parts)
    parts[-1] = parts[-1].split(".")[0]
    return ".".join(parts)


def test_modules_were_built():
    assert MODULE_FILES, "no extension module found; run ./setup.sh"


@pytest.mark.parametrize("path", MODULE_FILES, ids=dotted_name)
def test_exports_only_init(path):
    out = subprocess.run(["nm", "-D", "--defined-only", str(path)], check=True,
                         capture_output=True, text=True).stdout
    symbols = [line.split()[-1] for line in out.splitlines() if line.strip()]
    short = dotted_name(path).rsplit(".", 1)[-1]
    assert symbols == ["PyInit_" + short]


@pytest.mark.parametrize("path", MODULE_FILES, ids=dotted_name)
def test_imports_under_dotted_name(path):
    name = dotted_name(path)
    module = importlib.import_module(name)
    assert module.__name__ == name
    assert pathlib.Path(module.__file__).resolve() == path.resolve()
