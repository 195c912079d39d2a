"""Recursive in-place merge of mappings."""
import collections
import collections.abc
import copy
import types

import pytest

from voxtrel.utils import map_merge
from voxtrel.utils.map_merge import deep_update


class PlainMapping(collections.abc.Mapping):
    """A read-only mapping that is no dict."""

    def __init__(self, data):
        self._data = dict(data)

    def __getitem__(self, key):
        return self._data[key]

    def __iter__(self):
        return iter(self._data)

    def __len__(self):
        return len(self._data)


class Registered:
    """Registered as a Mapping without deriving from it."""

    def __init__(self, data):
        self.data = dict(data)

    def items(self):
        return self.data.items()

    def keys(self):
        return self.data.keys()

    def __getitem__(self, key):
        return self.data[key]

    def __setitem__(self, key, value):
        self.data[key] = value


collections.abc.Mapping.register(Registered)


def chain(depth, leaf=None):
    root = cur = {}
    for _ in range(depth):
        cur["a"] = {}
        cur = cur["a"]
    if leaf is not None:
        cur.update(leaf)
    return root


def test_module_imports_mapping():
    assert map_merge.Mapping is collections.abc.Mapping


@pytest.mark.parametrize("from_dict, to_dict, expected", [
    ({}, {"a": 1}, {"a": 1}),
    ({"a": 1}, {}, {"a": 1}),
    ({"a": {"x": 1}}, {"a": {"x": 0, "y": 2}, "b": 3}, {"a": {"x": 1, "y": 2}, "b": 3}),
    ({"a": {"b": {"c": 1}}}, {"a": {"b": {"d": 2}, "e": 3}}, {"a": {"b": {"c": 1, "d": 2}, "e": 3}}),
    ({"a": {"x": 1}}, {"a": 5}, {"a": {"x": 1}}),
    ({"a": 5}, {"a": {"x": 1}}, {"a": 5}),
    ({"a": None}, {"a": {"x": 1}}, {"a": None}),
    ({"a": [3]}, {"a": [1, 2]}, {"a": [3]}),
    ({"a": (1,)}, {"a": {"x": 1}}, {"a": (1,)}),
    ({"a": {1, 2}}, {"a": {3}}, {"a": {1, 2}}),
    ({"a": "text"}, {"a": {"x": 1}}, {"a": "text"}),
    ({"a": {}}, {"a": {"x": 1}}, {"a": {"x": 1}}),
    ({1: {"x": 1}, (2, 3): 4}, {1: {"y": 2}}, {1: {"x": 1, "y": 2}, (2, 3): 4}),
], ids=["empty-from", "into-empty", "nested", "two-levels", "mapping-replaces-number",
        "number-replaces-mapping", "none-replaces-mapping", "list-replaces-list", "tuple-replaces-mapping",
        "set-replaces-set", "text-replaces-mapping", "empty-nested-keeps-target", "non-text-keys"])
def test_merge_table(from_dict, to_dict, expected):
    source = copy.deepcopy(from_dict)
    assert deep_update(from_dict, to_dict) is None
    assert to_dict == expected
    assert from_dict == source


def test_merges_in_place_and_keeps_nested_objects():
    inner = {"x": 0, "y": 2}
    to_dict = {"a": inner}
    deep_update({"a": {"x": 1}}, to_dict)
    assert to_dict["a"] is inner
    assert inner == {"x": 1, "y": 2}


def test_stores_the_objects_of_from_dict_themselves():
    new_nested = {"x": 1}
    new_list = [1, 2]
    from_dict = {"n": new_nested, "l": new_list}
    to_dict = {"l": [9]}
    deep_update(from_dict, to_dict)
    assert to_dict["n"] is new_nested
    assert to_dict["l"] is new_list
    to_dict["n"]["y"] = 2
    assert from_dict["n"] == {"x": 1, "y": 2}


def test_key_order_follows_from_dict_for_new_keys():
    to_dict = {"b": 1}
    deep_update({"c": 1, "a": 2, "b": 3}, to_dict)
    assert list(to_dict) == ["b", "c", "a"]


@pytest.mark.parametrize("kind", [
    collections.OrderedDict,
    PlainMapping,
    Registered,
    types.MappingProxyType,
    lambda d: collections.defaultdict(int, d),
], ids=["OrderedDict", "Mapping-subclass", "registered", "mappingproxy", "defaultdict"])
def test_any_mapping_counts_as_a_mapping_on_the_source_side(kind):
    to_dict = {"a": {"x": 0, "y": 2}}
    deep_update({"a": kind({"x": 1})}, to_dict)
    assert to_dict == {"a": {"x": 1, "y": 2}}


@pytest.mark.parametrize("kind", [collections.OrderedDict, Registered,
                                  lambda d: collections.defaultdict(int, d)],
                         ids=["OrderedDict", "registered", "defaultdict"])
def test_any_writable_mapping_serves_as_target(kind):
    inner = kind({"x": 0, "y": 2})
    to_dict = kind({"a": inner, "b": 1})
    deep_update({"a": {"x": 1}, "c": 3}, to_dict)
    assert to_dict["a"] is inner
    assert (inner["x"], inner["y"]) == (1, 2)
    assert (to_dict["b"], to_dict["c"]) == (1, 3)


def test_defaultdict_target_does_not_grow_missing_keys():
    to_dict = collections.defaultdict(dict)
    deep_update({"a": {"x": 1}}, to_dict)
    assert dict(to_dict) == {"a": {"x": 1}}


def test_read_only_nested_target_fails_at_its_first_store():
    to_dict = {"a": types.MappingProxyType({"x": 0}), "b": 0}
    with pytest.raises(TypeError):
        deep_update({"b": 1, "a": {"x": 1}, "c": 2}, to_dict)
    # earlier keys already merged, later ones untouched
    assert to_dict["b"] == 1
    assert "c" not in to_dict


@pytest.mark.parametrize("from_dict, error", [
    (None, AttributeError),
    (1, AttributeError),
    ([("a", 1)], AttributeError),
    ("ab", AttributeError),
], ids=["None", "int", "list-of-pairs", "text"])
def test_source_without_items_fails_before_any_change(from_dict, error):
    to_dict = {"a": 1}
    with pytest.raises(error, match="items"):
        deep_update(from_dict, to_dict)
    assert to_dict == {"a": 1}


@pytest.mark.parametrize("to_dict", [None, 1, (), "text", frozenset()], ids=repr)
def test_target_that_cannot_take_items_fails(to_dict):
    with pytest.raises((TypeError, AttributeError)):
        deep_update({"a": 1}, to_dict)


def test_empty_source_accepts_any_target():
    assert deep_update({}, None) is None


class BadItems:
    def __init__(self, items):
        self._items = items

    def items(self):
        return self._items


@pytest.mark.parametrize("items, error, message", [
    ([1], TypeError, "cannot unpack non-iterable int object"),
    ([("a",)], ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
    ([("a", 1, 2)], ValueError, r"too many values to unpack \(expected 2\)"),
    (5, TypeError, "not iterable"),
    ([["k", 1]], None, None),
])
def test_items_are_unpacked_like_a_for_loop(items, error, message):
    to_dict = {}
    if error is None:
        deep_update(BadItems(items), to_dict)
        assert to_dict == {"k": 1}
    else:
        with pytest.raises(error, match=message):
            deep_update(BadItems(items), to_dict)


def test_unhashable_key_fails_with_type_error():
    with pytest.raises(TypeError):
        deep_update(BadItems([([1], 2)]), {})


def test_errors_of_the_target_propagate_unchanged():
    class Failing(dict):
        def __setitem__(self, key, value):
            raise LookupError("no store for " + key)

    with pytest.raises(LookupError, match="no store for a"):
        deep_update({"a": 1}, Failing())


def test_source_changed_during_merge_raises_runtime_error():
    from_dict = {"a": {"x": 1}, "b": 2}
    # the nested target is the source itself: merging into it adds keys while iterating
    to_dict = {"a": from_dict}
    with pytest.raises(RuntimeError):
        deep_update(from_dict, to_dict)


def test_merge_of_a_mapping_into_itself():
    d = {"a": {"x": 1}, "b": 2}
    deep_update(d, d)
    assert d == {"a": {"x": 1}, "b": 2}


# ---------------------------------------------------------------------------
# depth

def test_deep_nesting_merges():
    to_dict = chain(500, {"old": 1})
    deep_update(chain(500, {"new": 2}), to_dict)
    leaf = to_dict
    for _ in range(500):
        leaf = leaf["a"]
    assert leaf == {"old": 1, "new": 2}


def test_very_deep_nesting_gives_recursion_error():
    with pytest.raises(RecursionError):
        deep_update(chain(100000, {"x": 1}), chain(100000))


def test_self_referencing_mappings_give_recursion_error():
    a = {}
    a["x"] = a
    b = {}
    b["x"] = b
    with pytest.raises(RecursionError):
        deep_update(a, b)


def test_recursion_error_leaves_the_interpreter_usable():
    with pytest.raises(RecursionError):
        deep_update(chain(100000), chain(100000))
    to_dict = {"a": {"b": 1}}
    deep_update({"a": {"c": 2}}, to_dict)
    assert to_dict == {"a": {"b": 1, "c": 2}}


def test_deep_update_does_not_leak(leakcheck):
    leakcheck(lambda: deep_update({"a": {"x": 1}, "b": [1]}, {"a": {"y": 2}, "b": 3}))
    leakcheck(deep_update, None, {})
    leakcheck(deep_update, BadItems([("a", 1, 2)]), {})
    leakcheck(deep_update, {"a": {"x": 1}}, {"a": types.MappingProxyType({})})
    deep = chain(2000), chain(2000)
    leakcheck(deep_update, *deep, warmup=20, repeat=200)
