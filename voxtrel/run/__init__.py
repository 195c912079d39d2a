"""The run entry point: ``python -m voxtrel.run`` (or the ``voxtrel-run`` command of an installed
package) runs a strategy file over a data bundle; ``voxtrel.run.backtest`` holds the run itself.

Kept light: nothing is imported here, so that importing the package costs nothing."""
