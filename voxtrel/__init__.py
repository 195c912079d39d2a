"""voxtrel: the engine core of an event-driven backtesting platform.

The package initialisers stay light on purpose: the extension modules import
their siblings through these packages, so nothing here may import one of them
at load (that would form an import cycle).
"""
