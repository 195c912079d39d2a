"""The execution-phase guard.

The strategy runner enters a phase for the code it runs::

    with ExecutionContext(EXECUTION_PHASE.ON_BAR):
        handle_bar(context, bar_dict)

``ExecutionContext.phase()`` answers the innermost phase entered (``EXECUTION_PHASE.GLOBAL``
outside every one). ``ExecutionContext.enforce_phase(*phases)`` decorates a strategy API call
so that it runs only in the listed phases: it reads ``ExecutionContext.phase()`` at every call
and elsewhere raises ``PhaseError``, a user error, without running the call.
"""

import functools

from voxtrel.const import EXECUTION_PHASE
from voxtrel.utils.exception import VXUserError

__all__ = ["ExecutionContext", "PhaseError"]


class PhaseError(VXUserError, RuntimeError):
    """A strategy API call made outside the phases in which it may be called.

    A user error by its class; still a RuntimeError for callers that catch that.
    """


def _phase_error(func_name, phase, phases):
    return PhaseError("{} cannot be called in {}; allowed in: {}".format(
        func_name, getattr(phase, "value", phase), ", ".join(p.value for p in phases) or "no phase"))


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
        # members compare by identity here; a set would hash each through Python code
        allowed = tuple(phases)

        def decorator(func):
            quick_path = getattr(func, "_quick_path", None)
            if quick_path is not None and quick_path[0] is func:
                # a call checked by argument rules: their quick check runs in this frame, the
                # rules' wrapper only for what the quick check does not pass
                _, quick, body = quick_path

                @functools.wraps(func)
                def wrapper(*args, **kwargs):
                    current = ExecutionContext.phase()
                    if current not in allowed:
                        raise _phase_error(func.__name__, current, phases)
                    if not kwargs:
                        try:
                            passed = quick(*args)
                        except Exception:
                            passed = False
                        if passed:
                            return body(*args)
                    return func(*args, **kwargs)
                return wrapper

            @functools.wraps(func)
            def wrapper(*args, **kwargs):
                current = ExecutionContext.phase()
                if current not in allowed:
                    raise _phase_error(func.__name__, current, phases)
                return func(*args, **kwargs)
            return wrapper

        return decorator
