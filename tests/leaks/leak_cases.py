"""The rows of the leak tables and how one is checked."""
import pytest


def case(fn, *args, raises=None, id=None, options=None, **kwargs):
    """A table row: fn(*args, **kwargs) ends in a result, or in the exception `raises`."""
    if id is None:
        id = getattr(fn, "__name__", type(fn).__name__) + ("-" + raises.__name__ if isinstance(raises, type) else "")
    return pytest.param(fn, args, kwargs, raises, options or {}, id=id)


def check(leakcheck, fn, args, kwargs, raises, options):
    if raises is None:
        fn(*args, **kwargs)
    else:
        with pytest.raises(raises):
            fn(*args, **kwargs)
    leakcheck(fn, *args, **options, **kwargs)


CASE_FIELDS = "fn, args, kwargs, raises, options"
