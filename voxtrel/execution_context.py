"""The execution-phase guard.

The strategy runner enters a phase for the code it runs::

    with ExecutionContext(EXECUTION_PHASE.ON_BAR):
        handle_bar(context, bar_dict)

``ExecutionContext.phase()`` answers the innermost phase entered (``EXECUTION_PHASE.GLOBAL``
outside every one). ``ExecutionContext.enforce_phase(*phases)`` decorates a strategy API call
so that it runs only in the listed phases; elsewhere it raises ``PhaseError``, marked as a
user error, without running the call.
"""

import functools

from voxtrel.const import EXECUTION_PHASE

__all__ = ["ExecutionContext", "PhaseError"]


class PhaseError(RuntimeError):
    """A strategy API call made outside the phases in which it may be called."""


def _phase_error(func_name, phase, phases):
    exc = PhaseError("{} cannot be called in {}; allowed in: {}".format(
        func_name, phase.value, ", ".join(p.value for p in phases) or "no phase"))
    try:
        from voxtrel.utils.exception import patch_user_exc
    except ImportError:  # the exception marks are not built: the error goes unmarked
        return exc
    return patch_user_exc(exc)


class ExecutionContext(object):
    _stack = []

    def __init__(self, phase):
        if not isinstance(phase, EXECUTION_PHASE):
            raise TypeError("phase must be an EXECUTION_PHASE member, got {!r}".format(phase))
        self._phase = phase

    def __enter__(self):
        ExecutionContext._stack.append(self._phase)
        return self

    def __exit__(self, exc_type, exc_val, exc_tb):
        ExecutionContext._stack.pop()
        return None

    @classmethod
    def phase(cls):
        """The current EXECUTION_PHASE member."""
        stack = ExecutionContext._stack
        return stack[-1] if stack else EXECUTION_PHASE.GLOBAL

    @classmethod
    def enforce_phase(cls, *phases):
        """A decorator that lets the decorated call run only in the listed phases."""
        for phase in phases:
            if not isinstance(phase, EXECUTION_PHASE):
                raise TypeError("phases must be EXECUTION_PHASE members, got {!r}".format(phase))
        allowed = frozenset(phases)

        def decorator(func):
            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                current = ExecutionContext.phase()
                if current not in allowed:
                    raise _phase_error(func.__name__, current, phases)
                return func(*args, **kwargs)
            return wrapper

        return decorator
