"""Runs the strategy's handlers, each in its execution phase: ``init(context)`` once at the start,
then for each trading day ``before_trading(context)``, ``handle_bar(context, bar_dict)`` and
``after_trading(context)``. A strategy defines the handlers it needs; the others are skipped."""
import inspect

from voxtrel.const import EXECUTION_PHASE
from voxtrel.events import EVENT
from voxtrel.execution_context import ExecutionContext

# handler name, its phase, the event that runs it (None: run by init()), its parameters
HANDLERS = (
    ("init", EXECUTION_PHASE.ON_INIT, None, ("context",)),
    ("before_trading", EXECUTION_PHASE.BEFORE_TRADING, EVENT.BEFORE_TRADING, ("context",)),
    ("handle_bar", EXECUTION_PHASE.ON_BAR, EVENT.BAR, ("context", "bar_dict")),
    ("after_trading", EXECUTION_PHASE.AFTER_TRADING, EVENT.AFTER_TRADING, ("context",)),
)


def strategy_scope(context):
    """The names a strategy's code sees: every exported call of the strategy API (those that
    plug-ins registered too), the strategy logger as ``logger``, and ``context``."""
    from voxtrel.api import core_calls, extra_calls
    scope = {name: getattr(core_calls, name) for name in core_calls.__all__}
    scope.update((name, getattr(extra_calls, name)) for name in extra_calls.__all__)
    scope["context"] = context
    return scope


def _check_handler(name, handler, params):
    if not callable(handler):
        raise TypeError("{} of the strategy is not a function".format(name))
    try:
        inspect.signature(handler).bind(*params)
    except TypeError:
        raise TypeError("{} of the strategy must take ({})".format(name, ", ".join(params))) from None
    except ValueError:  # no signature to read: let the call tell
        pass


class StrategyRunner(object):
    def __init__(self, env, scope, context):
        """Checks the handlers that `scope` (the loaded strategy) defines and puts the daily ones
        on the event bus. A handler that is not a function, or that cannot take its arguments,
        raises TypeError naming it."""
        self._context = context
        self._init = None
        bus = env.event_bus
        for name, phase, event_type, params in HANDLERS:
            handler = scope.get(name)
            if handler is None:
                continue
            _check_handler(name, handler, params)
            if event_type is None:
                self._init = handler
            else:
                bus.add_listener(event_type, self._listener(handler, ExecutionContext(phase), len(params) == 2))

    def _listener(self, handler, phase, with_bars):
        context = self._context
        if with_bars:
            def run(event):
                with phase:
                    handler(context, event.bar_dict)
        else:
            def run(event):
                with phase:
                    handler(context)
        return run

    def init(self):
        """Runs the strategy's init, when it has one."""
        if self._init is not None:
            with ExecutionContext(EXECUTION_PHASE.ON_INIT):
                self._init(self._context)
