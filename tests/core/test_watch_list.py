"""The watch list: membership, change events, after-trading removal and its saved state."""
import datetime as dt
import gc
import types

import pytest

watch_list = pytest.importorskip("voxtrel.core.watch_list")
events = pytest.importorskip("voxtrel.events")
environment = pytest.importorskip("voxtrel.environment")
instrument = pytest.importorskip("voxtrel.model.instrument")
logger = pytest.importorskip("voxtrel.utils.logger")

WatchList = watch_list.WatchList
EVENT = events.EVENT
D = dt.datetime


def make_instrument(order_book_id, de_listed_date="0000-00-00"):
    return instrument.Instrument({"order_book_id": order_book_id, "symbol": order_book_id, "type": "CS",
                                  "listed_date": "2000-01-04", "de_listed_date": de_listed_date})


class Gateway(object):
    """The data facade as the watch list uses it: one instrument per known text, else None."""

    def __init__(self, *instruments):
        self.known = {i.order_book_id: i for i in instruments}
        self.asked = []

    def instruments(self, sym_or_ids):
        self.asked.append(sym_or_ids)
        return self.known.get(sym_or_ids)


@pytest.fixture
def env(env):
    """The fresh stand-in environment with a data facade, the clocks on a trading day and a
    record of the universe changes published on its bus."""
    env.market_gateway = Gateway(
        make_instrument("000001.XSHE"),
        make_instrument("600000.XSHG"),
        make_instrument("000002.XSHE", de_listed_date="2017-06-05"),
        make_instrument("000003.XSHE", de_listed_date="2017-06-06"),
    )
    env.trading_dt = env.calendar_dt = D(2017, 6, 5, 15, 0)
    env.changes = []
    env.event_bus.add_listener(EVENT.POST_UNIVERSE_CHANGED, env.changes.append)
    return env


@pytest.fixture
def wl(env):
    return WatchList()


def after_trading(env):
    env.event_bus.publish_event(events.Event(EVENT.AFTER_TRADING, calendar_dt=env.calendar_dt,
                                             trading_dt=env.trading_dt))


def warnings():
    return [r.text for r in logger.user_system_log.records if r.level == "WARNING"]


# ---------------------------------------------------------------------------
# construction

def test_construction_registers_first_on_after_trading(env):
    first = WatchList()
    assert vars(first) == {"_set": set()}
    assert env.event_bus._listeners[EVENT.AFTER_TRADING] == [first._clear_de_listed]
    second = WatchList()
    assert env.event_bus._listeners[EVENT.AFTER_TRADING] == [second._clear_de_listed, first._clear_de_listed]
    assert env.changes == []


def test_construction_without_environment_fails(make_env):
    environment.Environment.reset_instance()
    with pytest.raises(RuntimeError):
        WatchList()


# ---------------------------------------------------------------------------
# update

def test_update_with_one_text_publishes_the_own_set(env, wl):
    assert wl.update("000001.XSHE") is None
    assert wl._set == {"000001.XSHE"}
    assert len(env.changes) == 1
    event = env.changes[0]
    assert event.event_type is EVENT.POST_UNIVERSE_CHANGED and event.universe is wl._set


@pytest.mark.parametrize("same", [
    ["600000.XSHG", "000001.XSHE", "600000.XSHG"],
    ("000001.XSHE", "600000.XSHG"),
    {"600000.XSHG", "000001.XSHE"},
    frozenset({"600000.XSHG", "000001.XSHE"}),
    {"000001.XSHE": 1, "600000.XSHG": 2},
    (x for x in ("000001.XSHE", "600000.XSHG")),
], ids=["list with duplicates", "tuple", "set", "frozenset", "mapping keys", "generator"])
def test_update_with_same_members_publishes_nothing(env, wl, same):
    wl.update(["000001.XSHE", "600000.XSHG"])
    members = wl._set
    env.changes.clear()
    wl.update(same)
    assert env.changes == [] and wl._set is members


def test_update_to_empty(env, wl):
    wl.update(["000001.XSHE"])
    wl.update([])
    assert wl._set == set() and len(env.changes) == 2 and env.changes[1].universe == set()


def test_new_set_is_in_place_when_listeners_run(env, wl):
    seen = []
    env.event_bus.add_listener(EVENT.POST_UNIVERSE_CHANGED, lambda e: seen.append(set(wl.get())))
    wl.update(["000001.XSHE"])
    assert seen == [{"000001.XSHE"}]


def test_listener_error_reaches_the_caller_after_the_change(env, wl):
    def failing(event):
        raise LookupError("listener")

    env.event_bus.add_listener(EVENT.POST_UNIVERSE_CHANGED, failing)
    with pytest.raises(LookupError, match="listener"):
        wl.update("000001.XSHE")
    assert wl._set == {"000001.XSHE"}


def test_instrument_is_kept_as_its_order_book_id(env, wl):
    inst = env.market_gateway.known["000001.XSHE"]
    wl.update(inst)
    assert wl._set == {"000001.XSHE"}
    assert wl.get_state() == b'["000001.XSHE"]'
    wl.update([inst, "600000.XSHG", env.market_gateway.known["600000.XSHG"]])
    assert wl._set == {"000001.XSHE", "600000.XSHG"}
    assert all(type(m) is str for m in wl._set)
    # the same membership, named by instrument: nothing changes
    env.changes.clear()
    wl.update({"000001.XSHE", "600000.XSHG"})
    assert env.changes == []


@pytest.mark.parametrize("bad, error", [
    (5, TypeError),
    (None, TypeError),
    ([["000001.XSHE"]], TypeError),
    ([instrument.Instrument({"symbol": "no id"})], AttributeError),
], ids=["int", "none", "unhashable member", "instrument without id"])
def test_update_with_bad_input_changes_nothing(env, wl, bad, error):
    wl.update("000001.XSHE")
    members = wl._set
    env.changes.clear()
    with pytest.raises(error):
        wl.update(bad)
    assert wl._set is members and members == {"000001.XSHE"} and env.changes == []


# ---------------------------------------------------------------------------
# get and state

def test_get_is_a_copy(wl):
    wl.update(["000001.XSHE"])
    got = wl.get()
    assert got == wl._set and got is not wl._set and type(got) is set
    got.add("600000.XSHG")
    assert wl._set == {"000001.XSHE"}


@pytest.mark.parametrize("members, state", [
    ([], b"[]"),
    (["600000.XSHG", "000001.XSHE"], b'["000001.XSHE", "600000.XSHG"]'),
    (["IF1706", "000001.XSHE", "a"], b'["000001.XSHE", "IF1706", "a"]'),
    (["平安银行"], b'["\\u5e73\\u5b89\\u94f6\\u884c"]'),
])
def test_state_is_a_sorted_json_array(wl, members, state):
    wl.update(members)
    assert wl.get_state() == state


@pytest.mark.parametrize("members, state", [
    (["a\"", "a#", "\u00e9", "~"], b'["a\\"", "a#", "~", "\\u00e9"]'),
    (["a\"", "a#", "\u00e9", "~", 1], b'["a\\"", "a#", "~", "\\u00e9", 1]'),
], ids=["texts", "texts and a number"])
def test_texts_keep_their_text_order_beside_any_member(wl, members, state):
    # by JSON text the escapes would come first: texts are ordered by themselves
    wl.update(members)
    assert wl.get_state() == state


@pytest.mark.parametrize("members, state", [
    (["000001.XSHE", 5], b'["000001.XSHE", 5]'),
    ([10, 9, "b", None, 1.5, False, "a"], b'["a", "b", 1.5, 10, 9, false, null]'),
    ([2 ** 70, -1], b'[-1, 1180591620717411303424]'),
], ids=["text and number", "mixed", "big numbers"])
def test_members_of_mixed_types_are_saved_in_one_order(env, wl, members, state):
    # the other members follow the texts, ordered by their JSON text
    wl.update(members)
    assert wl.get_state() == state
    other = WatchList()
    other.set_state(state)
    assert other.get() == wl.get()
    assert other.get_state() == state


def test_saving_runs_no_comparison_of_the_members(wl):
    class Code(str):
        def __lt__(self, other):
            raise AssertionError("compared")

        __gt__ = __le__ = __ge__ = __lt__
        __hash__ = str.__hash__

    wl.update([Code("600000.XSHG"), "000001.XSHE", Code("000002.XSHE")])
    assert wl.get_state() == b'["000001.XSHE", "000002.XSHE", "600000.XSHG"]'


@pytest.mark.parametrize("member, form", [((1, 2), "array"), (("x",), "array")], ids=["pair", "1-tuple"])
def test_member_that_cannot_come_back_is_not_saved(wl, member, form):
    # JSON writes a tuple as an array, which reads back as a list: no member of a set
    wl.update(["000001.XSHE", member])
    with pytest.raises(TypeError, match="cannot be saved: JSON writes it as an " + form):
        wl.get_state()


def test_unwritable_member_is_not_saved(wl):
    wl.update([frozenset()])
    with pytest.raises(TypeError, match="not JSON serializable"):
        wl.get_state()


def test_restore_on_the_same_list_publishes_nothing(env, wl):
    wl.update(["600000.XSHG", "000001.XSHE"])
    members = wl._set
    env.changes.clear()
    wl.set_state(wl.get_state())
    assert env.changes == [] and wl._set is members


@pytest.mark.parametrize("state, members", [
    (b"[1, 2]", {1, 2}),
    (b'["000001.XSHE", null]', {"000001.XSHE", None}),
    (b"[true, 1.5, -3]", {True, 1.5, -3}),
    (b"[]", set()),
], ids=["numbers", "null member", "mixed", "empty"])
def test_any_array_of_single_values_is_restored(env, wl, state, members):
    wl.update(["600000.XSHG"])
    env.changes.clear()
    assert wl.set_state(state) is None
    assert wl._set == members and len(env.changes) == 1 and env.changes[0].universe is wl._set


def test_restore_of_a_saved_state_goes_on_to_the_objects_registered_after_it(env, tmp_path, monkeypatch):
    from voxtrel.const import PERSIST_MODE
    from voxtrel.utils import state_keeper
    from voxtrel.utils.file_state_store import FileStateStore

    monkeypatch.setattr(state_keeper, "system_log", types.SimpleNamespace(debug=lambda *args: None))

    class Later(object):
        restored = None

        def get_state(self):
            return b"later state"

        def set_state(self, state):
            self.restored = state

    def keeper(watched, later):
        k = state_keeper.StateKeeper(FileStateStore(str(tmp_path)), env.event_bus, PERSIST_MODE.ON_CRASH)
        k.register("universe", watched)
        k.register("later", later)
        return k

    saved = WatchList()
    saved.update([1, 2, "000001.XSHE"])
    keeper(saved, Later()).persist()
    restored, later = WatchList(), Later()
    keeper(restored, later).restore()
    assert restored.get() == {1, 2, "000001.XSHE"}
    assert later.restored == b"later state"


def test_restore_on_a_new_list(env, wl):
    wl.update(["600000.XSHG", "000001.XSHE"])
    other = WatchList()
    env.changes.clear()
    assert other.set_state(wl.get_state()) is None
    assert other.get() == wl.get()
    assert len(env.changes) == 1 and env.changes[0].universe is other._set


@pytest.mark.parametrize("state, error", [
    (b"\xff\xfe", UnicodeDecodeError),
    (b"not json", ValueError),
    (b"", ValueError),
    (b'{"000001.XSHE": 1}', ValueError),
    (b'"000001.XSHE"', ValueError),
    (b"[[1, 2]]", ValueError),
    (b'["000001.XSHE", {"a": 1}]', ValueError),
    (b"5", ValueError),
    (b"null", ValueError),
    ('["000001.XSHE"]', TypeError),
    (None, TypeError),
], ids=["not utf-8", "not json", "empty", "object", "text", "array member", "object member", "number", "null",
        "str", "none"])
def test_undecodable_state_changes_nothing(env, wl, state, error):
    wl.update(["600000.XSHG"])
    members = wl._set
    env.changes.clear()
    with pytest.raises(error):
        wl.set_state(state)
    assert wl._set is members and members == {"600000.XSHG"} and env.changes == []


def test_bytearray_state(wl):
    wl.set_state(bytearray(b'["000001.XSHE"]'))
    assert wl.get() == {"000001.XSHE"}


# ---------------------------------------------------------------------------
# after trading

def test_de_listed_member_leaves_at_the_end_of_its_day(env, wl):
    wl.update(["000001.XSHE", "000002.XSHE", "000003.XSHE"])
    members = wl._set
    env.changes.clear()
    after_trading(env)
    assert wl._set is members and members == {"000001.XSHE", "000003.XSHE"}
    assert len(env.changes) == 1 and env.changes[0].universe is members
    # the next day the one de-listed then leaves too
    env.trading_dt = D(2017, 6, 6, 0, 0)
    after_trading(env)
    assert members == {"000001.XSHE"} and len(env.changes) == 2
    assert warnings() == []


def test_check_that_drops_nothing_lets_later_listeners_run(env, wl):
    later = []
    env.event_bus.add_listener(EVENT.AFTER_TRADING, later.append)
    wl.update(["000001.XSHE", "000003.XSHE"])
    env.changes.clear()
    env.trading_dt = D(2999, 12, 30)
    env.market_gateway.known["000003.XSHE"].de_listed_date = D(3000, 1, 1)
    after_trading(env)
    assert env.changes == [] and len(later) == 1
    assert wl._set == {"000001.XSHE", "000003.XSHE"}


def test_far_default_de_listing_date_is_never_reached(env, wl):
    wl.update(["000001.XSHE"])
    env.trading_dt = D(2999, 12, 30, 23, 59)
    after_trading(env)
    assert wl._set == {"000001.XSHE"}


def test_unknown_member_is_dropped_with_a_warning(env, wl):
    later = []
    env.event_bus.add_listener(EVENT.AFTER_TRADING, later.append)
    wl.update(["000001.XSHE", "NOPE.XSHE"])
    env.changes.clear()
    after_trading(env)
    assert wl._set == {"000001.XSHE"}
    assert len(env.changes) == 1 and len(later) == 1
    assert warnings() == ["NOPE.XSHE is not a known instrument; it is removed from the universe"]
    assert wl.get_state() == b'["000001.XSHE"]'


def test_check_keeps_the_members_it_drops_while_the_logger_runs(env, wl, monkeypatch):
    # a logger (outside code) that empties every list holding the member it is told about: the
    # members still to be reported live on
    heard = []

    class Emptying(object):
        def warn(self, text, member):
            heard.append(text.format(member))
            for holder in gc.get_referrers(member):
                if type(holder) is list and holder is not heard:
                    holder.clear()

    monkeypatch.setattr(watch_list, "user_system_log", Emptying())
    wl.update(["NOPE1.XSHE", "NOPE2.XSHE", "NOPE3.XSHE"])
    after_trading(env)
    assert sorted(heard) == ["NOPE%d.XSHE is not a known instrument; it is removed from the universe" % n
                             for n in (1, 2, 3)]
    assert wl._set == set()


def test_check_keeps_a_member_that_the_data_facade_drops(env, wl):
    def instruments(member):
        # the facade empties the set and every list holding the member
        wl._set.clear()
        for holder in gc.get_referrers(member):
            if type(holder) is list:
                holder.clear()
        return None

    wl.update(["".join(["GONE", ".XSHE"])])
    env.market_gateway.instruments = instruments
    after_trading(env)
    assert warnings() == ["GONE.XSHE is not a known instrument; it is removed from the universe"]


def test_update_during_the_check_is_kept(env, wl):
    # the data facade is outside code: an update it makes replaces the set being checked
    wl.update(["000001.XSHE", "000002.XSHE"])
    lookup = env.market_gateway.instruments

    def instruments(member):
        if not env.market_gateway.asked:
            wl.update(["000002.XSHE", "600000.XSHG"])
        return lookup(member)

    env.market_gateway.asked.clear()
    env.market_gateway.instruments = instruments
    after_trading(env)
    assert wl._set == {"600000.XSHG"}
    assert env.changes[-1].universe is wl._set


def test_check_asks_the_data_facade_once_per_member(env, wl):
    wl.update(["000001.XSHE", "600000.XSHG"])
    env.market_gateway.asked.clear()
    after_trading(env)
    assert sorted(env.market_gateway.asked) == ["000001.XSHE", "600000.XSHG"]


def test_kept_universe_sees_removals_but_not_updates(env, wl):
    wl.update(["000001.XSHE", "000002.XSHE"])
    kept = env.changes[-1].universe
    after_trading(env)
    assert kept == {"000001.XSHE"}
    wl.update(["600000.XSHG"])
    assert kept == {"000001.XSHE"}


def test_check_error_reaches_the_publisher_after_the_drop(env, wl):
    def failing(event):
        raise LookupError("listener")

    wl.update(["000001.XSHE", "000002.XSHE"])
    env.event_bus.add_listener(EVENT.POST_UNIVERSE_CHANGED, failing)
    with pytest.raises(LookupError):
        after_trading(env)
    assert wl._set == {"000001.XSHE"}


# ---------------------------------------------------------------------------
# through the environment and the context

def test_environment_universe_goes_through_the_watch_list(env, wl):
    user_scope = pytest.importorskip("voxtrel.core.user_scope")
    env.watch_list = wl
    env.update_universe({"000001.XSHE", "600000.XSHG"})
    assert wl._set == {"000001.XSHE", "600000.XSHG"} and len(env.changes) == 1
    universe = env.get_universe()
    universe.discard("000001.XSHE")
    assert wl._set == {"000001.XSHE", "600000.XSHG"}
    context = user_scope.UserScope()
    assert context.universe == {"000001.XSHE", "600000.XSHG"}
    env.trading_dt = D(2017, 6, 5)
    env.update_universe(context.universe | {"000002.XSHE"})
    after_trading(env)
    assert context.universe == {"000001.XSHE", "600000.XSHG"}


def test_entry_points_do_not_leak(leakcheck, env, wl, monkeypatch):
    # records kept by the loggers (and by pytest's log capture) would look like leaks
    monkeypatch.setattr(watch_list, "user_system_log", types.SimpleNamespace(warn=lambda *args: None))
    inst = env.market_gateway.known["000001.XSHE"]
    forms = [["000001.XSHE", "NOPE.XSHE"], inst, ["000002.XSHE"], 5, [[1]]]
    state = b'["000001.XSHE", "600000.XSHG"]'

    def churn():
        for form in forms:
            try:
                wl.update(form)
            except TypeError:
                pass
            after_trading(env)
        del env.changes[:]

    leakcheck(churn)
    leakcheck(wl.get)
    leakcheck(wl.get_state)
    leakcheck(wl.set_state, state)
    leakcheck(wl.set_state, b"[1]")
    leakcheck(wl.set_state, "[]")
