"""The three loggers of the engine.

``user_log`` is the strategy's own logger (strategies receive it as
``logger``), ``user_system_log`` carries warnings meant for the user and
``system_log`` the engine's diagnostics.

A call takes either one argument, a finished text or an exception object, or
a format text with "{}" placeholders followed by its arguments. A logger call
never raises into its caller: the engine logs from inside error handlers.

Every entry is kept in the logger's ``records`` list as a ``LogRecord``
(level, text, exc_info), so tests can read what was logged, and is also handed
to the standard ``logging`` logger named in ``name``.
"""

import logging
import sys
import traceback
from collections import namedtuple

__all__ = [
    "LogRecord",
    "VXLogger",
    "user_log",
    "system_log",
    "user_system_log",
    "clear_all_records",
]

LogRecord = namedtuple("LogRecord", ["level", "text", "exc_info"])
LogRecord.__doc__ = """One logged entry.

level: "DEBUG", "INFO", "WARNING", "ERROR" or "CRITICAL" ("exception" logs ERROR).
text: the finished text.
exc_info: None, or the (type, value, traceback) triple of the exception that
    the entry carries.
"""

_LEVELS = {
    "DEBUG": logging.DEBUG,
    "INFO": logging.INFO,
    "WARNING": logging.WARNING,
    "ERROR": logging.ERROR,
    "CRITICAL": logging.CRITICAL,
}


def _text_of(value):
    if isinstance(value, str):
        return value
    try:
        if isinstance(value, BaseException):
            return "".join(traceback.format_exception_only(type(value), value)).strip()
        return str(value)
    except Exception:
        try:
            return repr(value)
        except Exception:
            return "<unprintable {} object>".format(type(value).__name__)


def _finish(msg, args, kwargs):
    text = _text_of(msg)
    if not args and not kwargs:
        # a lone text is final, braces and all
        return text
    try:
        return text.format(*args, **kwargs)
    except Exception:
        # a format text that does not fit its arguments still gets logged
        parts = [text]
        parts.extend(_text_of(a) for a in args)
        parts.extend("{}={}".format(k, _text_of(v)) for k, v in kwargs.items())
        return " ".join(parts)


def _own_exc_info(value):
    if isinstance(value, BaseException):
        return (type(value), value, value.__traceback__)
    return None


class VXLogger(object):
    """A logger that records its entries and forwards them to ``logging``."""

    # Oldest entries are dropped beyond this many, so a long run does not
    # grow the record without bound.
    max_records = 10000

    def __init__(self, name):
        self.name = name
        self.records = []
        self._logger = logging.getLogger(name)

    def __repr__(self):
        return "<VXLogger {} ({} records)>".format(self.name, len(self.records))

    # -- reading the record ---------------------------------------------------

    def clear(self):
        """Forget every recorded entry."""
        del self.records[:]

    def texts(self, level=None):
        """Texts of the recorded entries, of one level name when given."""
        return [r.text for r in self.records if level is None or r.level == level]

    # -- logging --------------------------------------------------------------

    def _log(self, level, msg, args, kwargs, exc_info):
        try:
            record = LogRecord(level, _finish(msg, args, kwargs), exc_info)
            records = self.records
            records.append(record)
            if len(records) > self.max_records:
                del records[:len(records) - self.max_records * 3 // 4]
        except Exception:
            return
        try:
            # stacklevel 3: the caller of debug/info/... rather than this frame
            self._logger.log(_LEVELS[level], record.text, exc_info=exc_info, stacklevel=3)
        except Exception:
            pass

    def debug(self, msg, *args, **kwargs):
        self._log("DEBUG", msg, args, kwargs, _own_exc_info(msg))

    def info(self, msg, *args, **kwargs):
        self._log("INFO", msg, args, kwargs, _own_exc_info(msg))

    def warning(self, msg, *args, **kwargs):
        self._log("WARNING", msg, args, kwargs, _own_exc_info(msg))

    def warn(self, msg, *args, **kwargs):
        self._log("WARNING", msg, args, kwargs, _own_exc_info(msg))

    def error(self, msg, *args, **kwargs):
        self._log("ERROR", msg, args, kwargs, _own_exc_info(msg))

    def critical(self, msg, *args, **kwargs):
        self._log("CRITICAL", msg, args, kwargs, _own_exc_info(msg))

    def exception(self, msg, *args, **kwargs):
        """Log at error level with the exception being handled.

        Outside a handler an exception object passed as the message stands in
        for it.
        """
        exc_info = sys.exc_info()
        if exc_info[0] is None:
            exc_info = _own_exc_info(msg)
        self._log("ERROR", msg, args, kwargs, exc_info)


user_log = VXLogger("voxtrel.user")
system_log = VXLogger("voxtrel.system")
user_system_log = VXLogger("voxtrel.user_system")


def clear_all_records():
    """Empty the records of all three loggers."""
    for logger in (user_log, system_log, user_system_log):
        logger.clear()
