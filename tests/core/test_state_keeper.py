"""StateKeeper and CoreObjectsPersistProxy: what is saved when, what a restore hands back,
and how failures are reported."""
import gc
import hashlib
import sys
import types

import jsonpickle
import pytest

from voxtrel.const import PERSIST_MODE
from voxtrel.events import EVENT, Event, EventBus
from voxtrel.utils import state_keeper
from voxtrel.utils.file_state_store import FileStateStore
from voxtrel.utils.state_keeper import CoreObjectsPersistProxy, StateKeeper

SAVE_EVENTS = [EVENT.POST_BEFORE_TRADING, EVENT.POST_AFTER_TRADING, EVENT.POST_BAR,
               EVENT.DO_PERSIST, EVENT.POST_SETTLEMENT]


class RecordingLog(object):
    """Stands in for system_log; exception() keeps the exception being handled."""

    def __init__(self):
        self.calls = []

    def debug(self, *args):
        self.calls.append(("debug",) + args)

    def warn(self, *args):
        self.calls.append(("warn",) + args)

    def exception(self, *args):
        self.calls.append(("exception",) + args + (sys.exc_info()[1],))

    def of(self, level):
        return [c[1:] for c in self.calls if c[0] == level]


class Obj(object):
    def __init__(self, state=None):
        self.state = state
        self.restored = []

    def get_state(self):
        if isinstance(self.state, BaseException):
            raise self.state
        return self.state

    def set_state(self, state):
        if isinstance(self.state, BaseException):
            raise self.state
        self.restored.append(state)


class MemoryProvider(object):
    def __init__(self, stored=None):
        self.stored = dict(stored or {})
        self.stores = []
        self.fail = {}

    def store(self, key, value):
        self.stores.append(key)
        if key in self.fail:
            raise self.fail[key]
        self.stored[key] = value

    def load(self, key):
        return self.stored.get(key)


@pytest.fixture
def log(monkeypatch):
    fake = RecordingLog()
    monkeypatch.setattr(state_keeper, "system_log", fake)
    return fake


@pytest.fixture
def provider():
    return MemoryProvider()


@pytest.fixture
def keeper(provider):
    return StateKeeper(provider, EventBus(), PERSIST_MODE.ON_CRASH)


def test_register_refuses_a_key_twice(keeper):
    first, second = Obj(b"1"), Obj(b"2")
    keeper.register("k", first)
    with pytest.raises(RuntimeError, match="^duplicated persist key found: k$"):
        keeper.register("k", second)
    assert list(keeper._objects.items()) == [("k", first)]


class TestListeners:
    def test_real_time_appends_persist_behind_existing_listeners(self):
        bus = EventBus()
        earlier = lambda event: None
        for event_type in SAVE_EVENTS:
            bus.add_listener(event_type, earlier)
        keeper = StateKeeper(MemoryProvider(), bus, PERSIST_MODE.REAL_TIME)
        for event_type in SAVE_EVENTS:
            assert bus._listeners[event_type] == [earlier, keeper.persist]

    def test_real_time_registers_in_order(self):
        calls = []

        class Bus(object):
            def add_listener(self, event_type, listener):
                calls.append(event_type)

        StateKeeper(MemoryProvider(), Bus(), PERSIST_MODE.REAL_TIME)
        assert calls == SAVE_EVENTS

    @pytest.mark.parametrize("mode", [PERSIST_MODE.ON_CRASH, PERSIST_MODE.ON_NORMAL_EXIT])
    def test_other_modes_add_nothing(self, mode):
        bus = EventBus()
        StateKeeper(MemoryProvider(), bus, mode)
        assert all(not bus._listeners[t] for t in EVENT)

    def test_saves_on_each_save_event_and_lets_later_listeners_run(self, provider):
        bus = EventBus()
        keeper = StateKeeper(provider, bus, PERSIST_MODE.REAL_TIME)
        obj = Obj(b"0")
        keeper.register("k", obj)
        later = []
        bus.add_listener(EVENT.POST_BAR, later.append)
        for n, event_type in enumerate(SAVE_EVENTS):
            obj.state = str(n).encode()
            bus.publish_event(Event(event_type))
            assert provider.stored["k"] == obj.state
        assert len(later) == 1
        obj.state = b"other"
        bus.publish_event(Event(EVENT.BAR))
        bus.publish_event(Event(EVENT.PRE_BAR))
        assert provider.stored["k"] == str(len(SAVE_EVENTS) - 1).encode()


class TestPersist:
    def test_stores_only_changed_states(self, keeper, provider):
        a, b = Obj(b"a"), Obj(b"b")
        keeper.register("a", a)
        keeper.register("b", b)
        keeper.persist()
        keeper.persist("ignored", 1)
        assert provider.stores == ["a", "b"]
        b.state = b"b2"
        keeper.persist()
        assert provider.stores == ["a", "b", "b"]
        assert provider.stored == {"a": b"a", "b": b"b2"}
        assert keeper._last_state == {"a": hashlib.md5(b"a").hexdigest(),
                                      "b": hashlib.md5(b"b2").hexdigest()}

    def test_digest_is_not_a_security_use_of_md5(self, keeper, provider, log, monkeypatch):
        # as on a FIPS-restricted interpreter, where md5 is refused unless marked so
        def md5(data, **kwargs):
            if kwargs != {"usedforsecurity": False}:
                raise ValueError("unsupported hash type")
            return hashlib.md5(data, **kwargs)

        monkeypatch.setattr(state_keeper, "hashlib", types.SimpleNamespace(md5=md5))
        keeper.register("a", Obj(b"a"))
        keeper.persist()
        keeper.persist()
        assert provider.stores == ["a"] and log.calls == []

    @pytest.mark.parametrize("empty", [None, b""])
    def test_empty_state_is_never_stored(self, keeper, provider, empty):
        provider.stored["k"] = b"earlier"
        keeper.register("k", Obj(empty))
        keeper.persist()
        assert provider.stores == []
        assert provider.stored == {"k": b"earlier"}
        assert keeper._last_state == {}

    def test_state_back_to_last_stored_is_not_stored_again(self, keeper, provider):
        obj = Obj(b"x")
        keeper.register("k", obj)
        keeper.persist()
        obj.state = b""
        keeper.persist()
        obj.state = b"x"
        keeper.persist()
        assert provider.stores == ["k"]

    def test_after_restore_every_state_is_stored_again(self, log, provider):
        provider.stored = {"a": b"a", "b": b"b"}
        keeper = StateKeeper(provider, EventBus(), PERSIST_MODE.ON_CRASH)
        keeper.register("a", Obj(b"a"))
        keeper.register("b", Obj(b"b"))
        keeper.restore()
        keeper.persist()
        assert provider.stores == ["a", "b"]

    def test_failed_store_is_logged_and_retried(self, keeper, provider, log):
        keeper.register("a", Obj(b"a"))
        keeper.register("b", Obj(b"b"))
        error = OSError("disk full")
        provider.fail["a"] = error
        keeper.persist()
        assert provider.stored == {"b": b"b"}
        assert log.of("exception") == [("StateKeeper.persist fail", error)]
        assert "a" not in keeper._last_state
        del provider.fail["a"]
        keeper.persist()
        assert provider.stores == ["a", "b", "a"]
        assert provider.stored == {"a": b"a", "b": b"b"}

    @pytest.mark.parametrize("bad", [u"text state", ValueError("broken object")], ids=["text", "get_state raises"])
    def test_bad_state_is_logged_on_every_call(self, keeper, provider, log, bad):
        keeper.register("bad", Obj(bad))
        keeper.register("good", Obj(b"g"))
        keeper.persist()
        keeper.persist()
        assert provider.stores == ["good"]
        failures = log.of("exception")
        assert [f[0] for f in failures] == ["StateKeeper.persist fail"] * 2
        assert all(isinstance(f[1], (TypeError, ValueError)) for f in failures)
        if isinstance(bad, Exception):
            assert failures[0][1] is bad
        assert sys.exc_info() == (None, None, None)

    @pytest.mark.parametrize("error", [KeyboardInterrupt(), SystemExit(3)])
    def test_errors_outside_exception_family_leave_at_once(self, keeper, provider, log, error):
        keeper.register("a", Obj(error))
        keeper.register("b", Obj(b"b"))
        with pytest.raises(type(error)) as info:
            keeper.persist()
        assert info.value is error
        assert provider.stores == [] and log.calls == []

    def test_failure_recording_the_digest_leaves_persist(self, keeper, provider):
        class Refusing(dict):
            def __setitem__(self, key, value):
                raise LookupError("no room")

        keeper._last_state = Refusing()
        keeper.register("a", Obj(b"a"))
        keeper.register("b", Obj(b"b"))
        with pytest.raises(LookupError, match="no room"):
            keeper.persist()
        assert provider.stores == ["a"]

    def test_failing_logger_leaves_persist_with_the_failure_as_context(self, keeper, provider, monkeypatch):
        class BrokenLog(object):
            def exception(self, text):
                raise RuntimeError("logger down")

        monkeypatch.setattr(state_keeper, "system_log", BrokenLog())
        error = OSError("disk full")
        provider.fail["a"] = error
        keeper.register("a", Obj(b"a"))
        with pytest.raises(RuntimeError, match="logger down") as info:
            keeper.persist()
        assert info.value.__context__ is error

    def test_objects_registered_during_persist_wait_for_the_next_call(self, keeper, provider):
        class Registering(Obj):
            def get_state(self):
                keeper.register("late", Obj(b"late"))
                return b"first"

        keeper.register("first", Registering())
        keeper.persist()
        assert provider.stores == ["first"]
        keeper.persist()
        assert provider.stores == ["first", "late"]


class TestRestore:
    def test_hands_stored_states_to_their_objects(self, log):
        provider = MemoryProvider({"a": b"A", "c": b""})
        keeper = StateKeeper(provider, EventBus(), PERSIST_MODE.ON_CRASH)
        objs = {k: Obj() for k in "abc"}
        for k, o in objs.items():
            keeper.register(k, o)
        keeper.restore()
        assert [o.restored for o in objs.values()] == [[b"A"], [], []]
        assert log.of("debug") == [("restore {} with state = {}", "a", b"A"),
                                   ("restore {} with state = {}", "b", None),
                                   ("restore {} with state = {}", "c", b"")]
        assert keeper._last_state == {}

    def test_error_leaves_restore_at_once(self, log):
        keeper = StateKeeper(MemoryProvider({"a": b"A", "b": b"B"}), EventBus(), PERSIST_MODE.ON_CRASH)
        error = ValueError("corrupt")
        keeper.register("a", Obj(error))
        later = Obj()
        keeper.register("b", later)
        with pytest.raises(ValueError) as info:
            keeper.restore()
        assert info.value is error
        assert later.restored == []


def test_round_trip_through_files(tmp_path, log):
    def build():
        keeper = StateKeeper(FileStateStore(str(tmp_path / "persist")), EventBus(), PERSIST_MODE.ON_CRASH)
        objs = [Obj(), Obj(), Obj()]
        for key, obj in zip(["context", "portfolio", "core"], objs):
            keeper.register(key, obj)
        return keeper, objs

    keeper, objs = build()
    objs[0].state, objs[1].state, objs[2].state = b"\x00ctx\xff", b"pf" * 5000, None
    keeper.persist()
    assert sorted(p.name for p in (tmp_path / "persist").iterdir()) == ["context", "portfolio"]

    keeper, fresh = build()
    keeper.restore()
    assert [o.restored for o in fresh] == [[b"\x00ctx\xff"], [b"pf" * 5000], []]


def test_restore_from_empty_directory_restores_nothing(tmp_path, log):
    keeper = StateKeeper(FileStateStore(str(tmp_path / "p")), EventBus(), PERSIST_MODE.ON_CRASH)
    objs = [Obj(), Obj()]
    keeper.register("x", objs[0])
    keeper.register("y", objs[1])
    keeper.restore()
    assert [o.restored for o in objs] == [[], []]
    assert [c[1:] for c in log.of("debug")] == [("x", None), ("y", None)]


def test_real_time_persistence_to_files(tmp_path, log):
    store = FileStateStore(str(tmp_path))
    bus = EventBus()
    keeper = StateKeeper(store, bus, PERSIST_MODE.REAL_TIME)
    obj = Obj(b"day 1")
    keeper.register("k", obj)
    bus.publish_event(Event(EVENT.POST_BEFORE_TRADING))
    assert (tmp_path / "k").read_bytes() == b"day 1"
    obj.state = b"day 2"
    bus.publish_event(Event(EVENT.DO_PERSIST))
    assert (tmp_path / "k").read_bytes() == b"day 2"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["k"]


class Scheduler(object):
    def __init__(self, state=None):
        self.state = state
        self.restored = []

    def get_state(self):
        return self.state

    def set_state(self, state):
        if isinstance(self.state, BaseException):
            raise self.state
        self.restored.append(state)


class TestCoreObjectsProxy:
    def test_holds_the_scheduler(self):
        scheduler = Scheduler()
        assert CoreObjectsPersistProxy(scheduler)._objects == {"scheduler": scheduler}

    @pytest.mark.parametrize("state", [b"", b"\x00\x01\xfe\xff", b"plain", {"nested": [1, 2]}])
    def test_round_trip(self, state):
        data = CoreObjectsPersistProxy(Scheduler(state)).get_state()
        assert isinstance(data, bytes)
        assert jsonpickle.decode(data.decode("utf-8")) == {"scheduler": state}
        target = Scheduler()
        CoreObjectsPersistProxy(target).set_state(data)
        assert target.restored == [state]
        assert type(target.restored[0]) is type(state)

    def test_no_member_state_is_an_empty_object_and_is_stored(self, provider):
        proxy = CoreObjectsPersistProxy(Scheduler(None))
        assert proxy.get_state() == b"{}"
        keeper = StateKeeper(provider, EventBus(), PERSIST_MODE.ON_CRASH)
        keeper.register("core", proxy)
        keeper.persist()
        assert provider.stored == {"core": b"{}"}

    def test_unknown_member_is_logged_and_others_applied(self, log):
        scheduler = Scheduler()
        state = jsonpickle.encode({"ghost": 1, "scheduler": b"s", "other": 2}).encode("utf-8")
        CoreObjectsPersistProxy(scheduler).set_state(state)
        assert scheduler.restored == [b"s"]
        assert log.of("warn") == [("core object state for ghost ignored",),
                                  ("core object state for other ignored",)]

    def test_member_key_error_is_logged(self, log):
        CoreObjectsPersistProxy(Scheduler(KeyError("slot"))).set_state(b'{"scheduler": 1}')
        assert log.of("warn") == [("core object state for scheduler ignored",)]

    def test_member_other_error_reaches_the_caller(self, log):
        error = ValueError("bad schedule")
        with pytest.raises(ValueError) as info:
            CoreObjectsPersistProxy(Scheduler(error)).set_state(b'{"scheduler": 1}')
        assert info.value is error and log.calls == []

    @pytest.mark.parametrize("state, error", [
        (b"\xff\xfe{}", UnicodeDecodeError),
        (b"{not json", ValueError),
        (b"[1, 2]", ValueError),
        (u'{"scheduler": 1}', TypeError),
        (None, TypeError),
    ], ids=["not utf-8", "not json", "not a mapping", "text", "none"])
    def test_undecodable_state_raises_and_changes_nothing(self, log, state, error):
        scheduler = Scheduler()
        with pytest.raises(error):
            CoreObjectsPersistProxy(scheduler).set_state(state)
        assert scheduler.restored == [] and log.calls == []

    def test_decoding_runs_no_text_of_the_state(self, log):
        # a module value is written in the tagged form that older decoders rebuilt with eval
        state = b'{"scheduler": {"py/repr": "os/os.getcwd()"}}'
        scheduler = Scheduler()
        CoreObjectsPersistProxy(scheduler).set_state(state)
        assert scheduler.restored == [None]

    def test_name_outlives_a_member_that_drops_the_decoded_state(self, log):
        # the member empties what holds its name and value (the decoded mapping, the list of
        # its pairs), then refuses the value: its name is still there for the warning
        class Dropping(Scheduler):
            def set_state(self, state):
                for holder in gc.get_referrers(state):
                    if type(holder) is dict:
                        holder.clear()
                    elif type(holder) is tuple:
                        for pairs in gc.get_referrers(holder):
                            if type(pairs) is list:
                                pairs.clear()
                raise KeyError("slot")

        CoreObjectsPersistProxy(Dropping()).set_state(b'{"scheduler": [1, 2]}')
        assert log.of("warn") == [("core object state for scheduler ignored",)]

    def test_round_trip_through_keeper_and_files(self, tmp_path, log):
        keeper = StateKeeper(FileStateStore(str(tmp_path)), EventBus(), PERSIST_MODE.ON_CRASH)
        keeper.register("core", CoreObjectsPersistProxy(Scheduler(b"\x00timers")))
        keeper.persist()
        restored = Scheduler()
        keeper = StateKeeper(FileStateStore(str(tmp_path)), EventBus(), PERSIST_MODE.ON_CRASH)
        keeper.register("core", CoreObjectsPersistProxy(restored))
        keeper.restore()
        assert restored.restored == [b"\x00timers"]


def test_no_reference_leaks(leakcheck, log, tmp_path):
    def scenario():
        provider = MemoryProvider({"a": b"A"})
        provider.fail["b"] = OSError("full")
        keeper = StateKeeper(provider, EventBus(), PERSIST_MODE.REAL_TIME)
        keeper.register("a", Obj(b"x"))
        keeper.register("b", Obj(b"y"))
        keeper.register("c", Obj(u"text"))
        keeper.register("core", CoreObjectsPersistProxy(Scheduler(b"s")))
        try:
            keeper.register("a", Obj())
        except RuntimeError:
            pass
        keeper.persist()
        keeper.persist()
        keeper.restore()
        CoreObjectsPersistProxy(Scheduler()).set_state(b'{"ghost": 1, "scheduler": 2}')
        del log.calls[:]
        CoreObjectsPersistProxy(Scheduler()).set_state(b"{bad")

    # the JSON encoder's own caches take some hundred calls to settle, and then still move by
    # some dozens of blocks either way; a leak of one block per call would be thousands
    leakcheck(scenario, warmup=1000, slack=200)
