"""FileStateStore: one file per key, replaced whole on every store, read back exactly."""
import os
import stat
import subprocess
import sys
import tempfile
import textwrap

import pytest

import voxtrel
from voxtrel.interface import AbstractPersistProvider
from voxtrel.utils.file_state_store import FileStateStore

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(voxtrel.__file__)))


@pytest.fixture
def store(tmp_path):
    return FileStateStore(str(tmp_path / "persist"))


def run_python(code, args, options=(), **kwargs):
    """Runs code in a fresh interpreter that imports the package from this tree; the code
    reads args from sys.argv[1:]."""
    script = "import sys; sys.path.insert(0, {!r})\n".format(REPO_ROOT) + textwrap.dedent(code)
    return subprocess.run([sys.executable] + list(options) + ["-c", script] + list(args),
                          capture_output=True, text=True, cwd="/", **kwargs)


def test_is_a_persist_provider():
    assert issubclass(FileStateStore, AbstractPersistProvider)


class TestConstruction:
    def test_creates_missing_parents_and_keeps_the_path(self, tmp_path):
        path = str(tmp_path / "a" / "b" / "persist")
        s = FileStateStore(path)
        assert os.path.isdir(path)
        assert s._path == path

    def test_existing_directory_is_fine(self, tmp_path):
        FileStateStore(str(tmp_path)).store("k", b"v")
        assert FileStateStore(str(tmp_path)).load("k") == b"v"

    def test_default_is_relative_to_the_working_directory_of_each_call(self, tmp_path, monkeypatch):
        (tmp_path / "one").mkdir()
        (tmp_path / "two" / "persist").mkdir(parents=True)
        monkeypatch.chdir(tmp_path / "one")
        s = FileStateStore()
        assert s._path == "./persist" and (tmp_path / "one" / "persist").is_dir()
        monkeypatch.chdir(tmp_path / "two")
        s.store("k", b"here")
        assert (tmp_path / "two" / "persist" / "k").read_bytes() == b"here"
        assert not (tmp_path / "one" / "persist" / "k").exists()

    def test_directory_that_cannot_be_made_fails_later_stores(self, tmp_path):
        (tmp_path / "blocker").write_bytes(b"")
        s = FileStateStore(str(tmp_path / "blocker" / "persist"))
        with pytest.raises(NotADirectoryError):
            s.store("k", b"v")


class TestRoundTrip:
    @pytest.mark.parametrize("value", [b"", b"state", b"\x00\xff" * 3, bytes(range(256)) * 4096],
                             ids=["empty", "text", "binary", "1 MiB"])
    def test_store_then_load_gives_the_same_bytes(self, store, value):
        store.store("k", value)
        assert store.load("k") == value
        assert store.load("k", large_file=True) == value
        assert store.load("k", True) == value

    def test_store_replaces_the_whole_file(self, store, tmp_path):
        store.store("k", b"a much longer first state")
        store.store("k", b"short")
        assert (tmp_path / "persist" / "k").read_bytes() == b"short"
        assert os.listdir(str(tmp_path / "persist")) == ["k"]

    def test_bytes_subclass_is_accepted(self, store):
        class Blob(bytes):
            pass

        store.store("k", Blob(b"sub"))
        assert type(store.load("k")) is bytes and store.load("k") == b"sub"

    @pytest.mark.parametrize("key", ["a.b", "..a", "a..", ".hidden", "state key", u"\u72b6\u6001", "x" * 200])
    def test_plain_names_are_keys(self, store, tmp_path, key):
        store.store(key, b"v")
        assert store.load(key) == b"v"
        assert os.listdir(str(tmp_path / "persist")) == [key]

    def test_unknown_key_is_none(self, store):
        assert store.load("never-stored") is None
        assert store.load("never-stored", large_file=True) is None

    def test_missing_directory_is_none(self, tmp_path):
        s = FileStateStore(str(tmp_path / "p"))
        os.rmdir(str(tmp_path / "p"))
        assert s.load("k") is None


class TestStoreValue:
    @pytest.mark.parametrize("value", [u"text", bytearray(b"x"), memoryview(b"x"), None, 1])
    def test_non_bytes_is_refused_before_the_file_is_touched(self, store, tmp_path, value):
        store.store("k", b"kept")
        with pytest.raises(AssertionError, match="^value must be bytes$"):
            store.store("k", value)
        with pytest.raises(AssertionError, match="^value must be bytes$"):
            store.store("new", value)
        assert os.listdir(str(tmp_path / "persist")) == ["k"]
        assert store.load("k") == b"kept"

    def test_refused_also_with_assertions_switched_off(self, tmp_path):
        result = run_python("""
            from voxtrel.utils.file_state_store import FileStateStore
            s = FileStateStore(sys.argv[1])
            try:
                s.store("k", "text")
            except AssertionError as e:
                print("refused:", e)
            print(sorted(__import__("os").listdir(sys.argv[1])))
        """, [str(tmp_path / "p")], options=["-O"])
        assert result.returncode == 0, result.stderr
        assert result.stdout.splitlines() == ["refused: value must be bytes", "[]"]


class TestAtomicReplace:
    # The child dies (SIGXFSZ) or fails (EFBIG) when its write passes the file size limit,
    # i.e. in the middle of writing the new state.
    CHILD = """
        import os, resource, signal
        from voxtrel.utils.file_state_store import FileStateStore
        s = FileStateStore(sys.argv[1])
        # the interpreter ignores SIGXFSZ; by default it ends the process
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL if sys.argv[2] == "crash" else signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        try:
            s.store("k", b"n" * 100000)
        except OSError as e:
            print(type(e).__name__)
    """

    @pytest.mark.parametrize("how", ["crash", "error"])
    def test_write_cut_short_keeps_the_old_state(self, tmp_path, how):
        path = tmp_path / "p"
        FileStateStore(str(path)).store("k", b"old good state")
        result = run_python(self.CHILD, [str(path), how])
        if how == "crash":
            assert result.returncode == -25  # killed by SIGXFSZ mid-write
        else:
            assert result.returncode == 0 and result.stdout.strip() == "OSError", result.stderr
            assert os.listdir(str(path)) == ["k"]  # no temporary file left behind
        s = FileStateStore(str(path))
        assert s.load("k") == b"old good state"
        s.store("k", b"next state")
        assert s.load("k") == b"next state"

    @pytest.mark.parametrize("mode", [0o600, 0o640, 0o444])
    def test_replacement_keeps_the_file_mode(self, store, tmp_path, mode):
        target = tmp_path / "persist" / "k"
        store.store("k", b"one")
        os.chmod(str(target), mode)
        store.store("k", b"two")
        assert stat.S_IMODE(os.stat(str(target)).st_mode) == mode
        assert target.read_bytes() == b"two"

    def test_new_file_follows_the_umask(self, store, tmp_path):
        old = os.umask(0o027)
        try:
            store.store("k", b"v")
        finally:
            os.umask(old)
        assert stat.S_IMODE(os.stat(str(tmp_path / "persist" / "k")).st_mode) == 0o640

    def test_folder_in_place_of_the_file_fails_and_stays(self, store, tmp_path):
        (tmp_path / "persist" / "k").mkdir()
        with pytest.raises(OSError):
            store.store("k", b"v")
        assert os.listdir(str(tmp_path / "persist")) == ["k"]
        assert (tmp_path / "persist" / "k").is_dir()


class TestLoadFailures:
    def test_folder_in_place_raises(self, store, tmp_path):
        (tmp_path / "persist" / "k").mkdir()
        with pytest.raises(IsADirectoryError) as info:
            store.load("k")
        assert info.value.filename == os.path.join(str(tmp_path / "persist"), "k")

    def test_directory_that_is_a_file_raises(self, tmp_path):
        (tmp_path / "p").write_bytes(b"not a directory")
        with pytest.raises(NotADirectoryError):
            FileStateStore(str(tmp_path / "p")).load("k")

    def test_unreadable_file_raises(self):
        # root reads anything, so the read is made by an unprivileged child then
        folder = tempfile.mkdtemp()
        try:
            os.chmod(folder, 0o755)
            FileStateStore(folder).store("k", b"secret state")
            os.chmod(os.path.join(folder, "k"), 0)
            code = """
                try:
                    from voxtrel.utils.file_state_store import FileStateStore
                except (ImportError, OSError):
                    print("cannot import")
                    sys.exit(0)
                try:
                    print(repr(FileStateStore(sys.argv[1]).load("k")))
                except OSError as e:
                    print(type(e).__name__)
            """
            if os.geteuid() == 0:
                result = run_python(code, [folder], user=65534)
            else:
                result = run_python(code, [folder])
            assert result.returncode == 0, result.stderr
            if result.stdout.strip() == "cannot import":
                pytest.skip("the unprivileged reader cannot reach the package tree")
            assert result.stdout.strip() == "PermissionError"
        finally:
            os.chmod(os.path.join(folder, "k"), 0o600)
            os.unlink(os.path.join(folder, "k"))
            os.rmdir(folder)


BAD_KEYS = [
    ("", ValueError),
    (".", ValueError),
    ("..", ValueError),
    ("../escape", ValueError),
    ("sub/key", ValueError),
    ("/tmp/absolute", ValueError),
    ("trailing/", ValueError),
    ("nul\x00byte", ValueError),
    (b"bytes", TypeError),
    (1, TypeError),
    (None, TypeError),
]


@pytest.mark.parametrize("key, error", BAD_KEYS, ids=[repr(k) for k, _ in BAD_KEYS])
@pytest.mark.parametrize("call", [lambda s, k: s.store(k, b"v"), lambda s, k: s.load(k)], ids=["store", "load"])
def test_keys_that_are_not_plain_names_are_refused(tmp_path, key, error, call):
    s = FileStateStore(str(tmp_path / "inner" / "persist"))
    with pytest.raises(error):
        call(s, key)
    assert os.listdir(str(tmp_path / "inner" / "persist")) == []
    assert os.listdir(str(tmp_path / "inner")) == ["persist"]
    assert sorted(os.listdir(str(tmp_path))) == ["inner"]


def test_no_reference_leaks(leakcheck, store, tmp_path):
    (tmp_path / "persist" / "dir").mkdir()

    def scenario():
        store.store("k", b"value")
        store.load("k")
        store.load("missing")
        for bad in (lambda: store.load("dir"), lambda: store.store("dir", b"v"),
                    lambda: store.store("k", u"text"), lambda: store.load("../k"), lambda: store.load(3)):
            try:
                bad()
            except (OSError, AssertionError, ValueError, TypeError):
                pass

    leakcheck(scenario, warmup=50, repeat=300)
