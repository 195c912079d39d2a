"""FileStateStore: one file per key, replaced whole on every store, read back exactly."""
import errno
import fcntl
import os
import signal
import stat
import subprocess
import sys
import tempfile
import textwrap
import time

import pytest

import voxtrel
from voxtrel.interface import AbstractPersistProvider
from voxtrel.utils.file_state_store import FileStateStore

REPO_ROOT = os.path.dirname(os.path.dirname(os.path.abspath(voxtrel.__file__)))


@pytest.fixture
def store(tmp_path):
    return FileStateStore(str(tmp_path / "persist"))


def python_command(code, args, options=()):
    """A fresh interpreter that imports the package from this tree and runs code, which reads
    args from sys.argv[1:]."""
    script = "import sys; sys.path.insert(0, {!r})\n".format(REPO_ROOT) + textwrap.dedent(code)
    return [sys.executable] + list(options) + ["-c", script] + list(args)


def run_python(code, args, options=(), **kwargs):
    return subprocess.run(python_command(code, args, options), capture_output=True, text=True, cwd="/", **kwargs)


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

    @pytest.mark.parametrize("key", ["a.b", "..a", "a..", ".hidden", "state key", u"\u72b6\u6001", "x" * 200,
                                     ".k.1.tmp", "k.1.2.tmp", ".k.1.2.tmpx", "..1.2.tmp", ".k.x.2.tmp"])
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


class TestLeftOverTemporaryFiles:
    # stores the key over and over, each state large enough for its file to be there a while
    CHILD = """
        from voxtrel.utils.file_state_store import FileStateStore
        s = FileStateStore(sys.argv[1])
        state = b"s" * (4 << 20)
        print("ready", flush=True)
        while True:
            s.store(sys.argv[2], state)
    """

    def kill_during_a_store(self, persist, key, watched):
        """Kills (SIGKILL) a child storing the key, stopped at a moment when the temporary file of
        its store is in the folder `watched`; returns that file's name."""
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            child = subprocess.Popen(python_command(self.CHILD, [persist, key]), stdout=subprocess.PIPE, cwd="/")
            try:
                assert child.stdout.readline() == b"ready\n"
                for _ in range(2000):
                    if child.poll() is not None:
                        break
                    if [n for n in os.listdir(watched) if n.endswith(".tmp")]:
                        os.kill(child.pid, signal.SIGSTOP)
                        temps = [n for n in os.listdir(watched) if n.endswith(".tmp")]
                        if temps:
                            os.kill(child.pid, signal.SIGKILL)
                            child.wait()
                            assert ".{}.".format(child.pid) in temps[0]
                            return temps[0]
                        os.kill(child.pid, signal.SIGCONT)
                    time.sleep(0.001)
            finally:
                if child.poll() is None:
                    child.kill()
                child.wait()
                child.stdout.close()
        pytest.fail("the child's temporary file was never seen")

    @pytest.mark.parametrize("key, link", [("k", False), ("x" * 230, False), ("k", True)],
                             ids=["key", "long key", "key file that is a link"])
    def test_store_after_a_kill_removes_the_killed_store_file(self, tmp_path, key, link):
        persist = tmp_path / "p"
        persist.mkdir()
        watched = persist
        if link:
            watched = tmp_path / "elsewhere"
            watched.mkdir()
            (persist / key).symlink_to(watched / "state")
        left = self.kill_during_a_store(str(persist), key, str(watched))
        assert os.path.exists(str(watched / left))
        s = FileStateStore(str(persist))
        s.store(key, b"next")
        assert s.load(key) == b"next"
        assert os.listdir(str(persist)) == [key]
        if link:
            assert os.listdir(str(watched)) == ["state"] and (persist / key).is_symlink()

    def test_only_left_over_temporary_files_of_the_key_are_removed(self, store, tmp_path):
        folder = tmp_path / "persist"
        outside = tmp_path / "outside"
        outside.write_bytes(b"not ours")
        left_over = [".k.4242.1.tmp", ".k.1.99.tmp"]
        kept = [".other.4242.1.tmp", ".k.4242.tmp", ".k.x.1.tmp", ".k.1.2.tmp.bak", "k.1.2.tmp", ".k.1.2.tmpx",
                ".kk.1.2.tmp", ".k.1.2.3.tmp", "other", ".persist.1.2.tmp"]
        for name in left_over + kept:
            (folder / name).write_bytes(b"content of " + name.encode())
        (folder / ".k.5.6.tmp").mkdir()
        (folder / ".k.7.8.tmp").symlink_to(outside)
        # the file of a store that still runs in another process: its writer holds the lock
        held = open(str(folder / ".k.9.10.tmp"), "wb")
        try:
            fcntl.flock(held, fcntl.LOCK_EX)
            store.store("k", b"new")
        finally:
            held.close()
        assert sorted(os.listdir(str(folder))) == sorted(kept + ["k", ".k.5.6.tmp", ".k.7.8.tmp", ".k.9.10.tmp"])
        for name in kept:
            assert (folder / name).read_bytes() == b"content of " + name.encode()
        assert outside.read_bytes() == b"not ours" and store.load("k") == b"new"

    def test_other_keys_keep_their_left_over_files(self, store, tmp_path):
        folder = tmp_path / "persist"
        (folder / ".k.4242.1.tmp").write_bytes(b"")
        store.store("j", b"v")
        assert sorted(os.listdir(str(folder))) == [".k.4242.1.tmp", "j"]


class TestKeyFileThatIsALink:
    @pytest.fixture
    def elsewhere(self, tmp_path):
        folder = tmp_path / "elsewhere"
        folder.mkdir()
        (folder / "state").write_bytes(b"old state")
        os.chmod(str(folder / "state"), 0o640)
        return folder

    @pytest.mark.parametrize("how", ["absolute", "relative", "chain"])
    def test_store_replaces_the_file_the_link_leads_to(self, store, tmp_path, elsewhere, how):
        folder = tmp_path / "persist"
        link = {"absolute": str(elsewhere / "state"), "relative": "../elsewhere/state", "chain": "../elsewhere/next"}
        if how == "chain":
            (elsewhere / "next").symlink_to("state")
        (folder / "k").symlink_to(link[how])
        store.store("k", b"new state")
        assert os.readlink(str(folder / "k")) == link[how]
        assert (elsewhere / "state").read_bytes() == b"new state" and store.load("k") == b"new state"
        assert stat.S_IMODE(os.stat(str(elsewhere / "state")).st_mode) == 0o640
        assert os.listdir(str(folder)) == ["k"]
        assert sorted(os.listdir(str(elsewhere))) == (["next", "state"] if how == "chain" else ["state"])

    def test_link_to_nothing_creates_its_file(self, store, tmp_path, elsewhere):
        (tmp_path / "persist" / "k").symlink_to(elsewhere / "fresh")
        store.store("k", b"first state")
        assert (elsewhere / "fresh").read_bytes() == b"first state"
        assert (tmp_path / "persist" / "k").is_symlink()

    def test_link_loop_fails_and_changes_nothing(self, store, tmp_path):
        folder = tmp_path / "persist"
        (folder / "k").symlink_to("j")
        (folder / "j").symlink_to("k")
        with pytest.raises(OSError) as info:
            store.store("k", b"v")
        assert info.value.errno == errno.ELOOP
        assert sorted(os.listdir(str(folder))) == ["j", "k"] and os.readlink(str(folder / "k")) == "j"

    def test_link_to_a_folder_fails_and_stays(self, store, tmp_path, elsewhere):
        folder = tmp_path / "persist"
        (folder / "k").symlink_to(elsewhere)
        with pytest.raises(OSError):
            store.store("k", b"v")
        assert os.readlink(str(folder / "k")) == str(elsewhere)
        assert os.listdir(str(elsewhere)) == ["state"] and os.listdir(str(folder)) == ["k"]
        assert sorted(os.listdir(str(tmp_path))) == ["elsewhere", "persist"]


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
    (".k.1.2.tmp", ValueError),
    (".a.b.12.345.tmp", ValueError),
    (".persist.0123456789abcdef.1.2.tmp", ValueError),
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
