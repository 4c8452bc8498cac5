"""Pelidor from Python: monitor simulation traces against a temporal-logic specification.

- :func:`check` parses a specification and returns the parser's messages;
- :func:`run` monitors a whole trace (a pandas DataFrame, a dict of arrays or a trace file)
  and returns a :class:`Result` with one :class:`Hazard` per declared hazard, exact dates
  as ``decimal.Decimal`` (or ``fractions.Fraction`` with ``binary_time=True``);
- :class:`Monitor` takes the steps of a live simulation one at a time;
- :func:`campaign` runs many traces as tasks on Dask distributed and returns one table.

The monitor's state is process-wide: one run or open monitor per process at a time.
"""

from ._core import (
    Exact,
    Hazard,
    Interval,
    Monitor,
    MonitorBusyError,
    PelidorError,
    Result,
    SpecificationError,
    StartError,
    TraceError,
    block_module,
    check,
    run,
)
from ._campaign import campaign

__all__ = [
    "Exact",
    "Hazard",
    "Interval",
    "Monitor",
    "MonitorBusyError",
    "PelidorError",
    "Result",
    "SpecificationError",
    "StartError",
    "TraceError",
    "block_module",
    "campaign",
    "check",
    "run",
]
