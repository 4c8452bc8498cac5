"""Runs of the monitor from Python: checks, whole traces, live monitors and their results.

Every run goes through the PELIDOR block module loaded in this process, exactly as the
``pelidor`` program drives it. The monitor keeps its state for the whole process, so one run
(or open :class:`Monitor`) exists at a time; a second one raises :class:`MonitorBusyError`.
A run works in a private folder holding its configuration record and a copy of the
specification; its reports are moved to ``out_dir`` when it closes.
"""

from __future__ import annotations

import math
import os
import re
import shutil
import tempfile
import threading
from dataclasses import dataclass, field
from decimal import Decimal
from fractions import Fraction
from typing import Any, Dict, List, Mapping, Optional, Sequence, Tuple, Union

from . import _pelidor

__all__ = [
    "Exact",
    "Interval",
    "Hazard",
    "Result",
    "PelidorError",
    "SpecificationError",
    "StartError",
    "TraceError",
    "MonitorBusyError",
    "check",
    "run",
    "Monitor",
    "block_module",
]

_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))

#: An exact date: ``decimal.Decimal`` as written in the trace (the default reading of dates),
#: ``fractions.Fraction`` with ``binary_time=True``; ``math.inf`` for an unbounded end.
Exact = Union[Decimal, Fraction, float]

Spec = Union[str, "os.PathLike[str]"]


# ---- Errors -------------------------------------------------------------------------------


class PelidorError(Exception):
    """A run could not be made or finished.

    ``messages`` holds the lines of the explanation (file, line and column where known);
    ``result`` the :class:`Result` of the part of the run that was made, when there is one
    (its reports are closed and marked incomplete).
    """

    def __init__(self, message: str, messages: Optional[Sequence[str]] = None,
                 result: Optional["Result"] = None) -> None:
        super().__init__(message)
        self.messages: List[str] = list(messages) if messages else message.splitlines()
        self.result: Optional[Result] = result


class SpecificationError(PelidorError):
    """The specification does not parse, or a time bound cannot be read exactly."""


class StartError(PelidorError):
    """The monitor could not start (block module, configuration, installation folder)."""


class TraceError(PelidorError, ValueError):
    """A trace was refused: a missing column, a bad value or a date that does not increase.

    The message names the file and line, or the row of a table. When the run had started,
    ``result`` holds what it decided up to the refused row.
    """


class MonitorBusyError(PelidorError):
    """Another monitor is open in this process (the monitor's state is process-wide)."""


# ---- Results ------------------------------------------------------------------------------


_HEX = re.compile(r"^([+-]?)0x([0-9a-fA-F]+)(?:\.([0-9a-fA-F]*))?p([+-]?\d+)$")


def _exact(text: str, decimal: bool) -> Exact:
    """The exact value of a bound as the module writes it."""
    if text in ("+oo", "oo", "inf", "+inf"):
        return math.inf
    if text in ("-oo", "-inf"):
        return -math.inf
    if decimal:
        return Decimal(text)
    m = _HEX.match(text)
    if m is None:
        return Fraction(text)
    sign, whole, frac, exp = m.groups()
    frac = frac or ""
    value = Fraction(int(whole + frac, 16), 16 ** len(frac)) * Fraction(2) ** int(exp)
    return -value if sign == "-" else value


@dataclass(frozen=True)
class Interval:
    """A span of dates, exact (``lower``/``upper``) and as floats (``*_value``)."""

    lower: Exact
    upper: Exact
    lower_closed: bool
    upper_closed: bool
    lower_value: float
    upper_value: float

    def __contains__(self, date: Any) -> bool:
        above = self.lower <= date if self.lower_closed else self.lower < date
        below = date <= self.upper if self.upper_closed else date < self.upper
        return above and below

    def __str__(self) -> str:
        def text(v: Exact) -> str:
            return "+oo" if v == math.inf else "-oo" if v == -math.inf else str(v)

        return "%s%s, %s%s" % ("[" if self.lower_closed else "]", text(self.lower),
                               text(self.upper), "]" if self.upper_closed else "[")


@dataclass(frozen=True)
class Hazard:
    """The verdict on one hazard.

    ``verdict`` is ``"detected"`` (the formula held at some date), ``"clean"`` (it never
    held), ``"pending"`` (not decided on the dates the run saw) or ``"none"`` (no date reached
    the start date). Dates are exact (:data:`Exact`) with their floats beside them.
    """

    name: str
    description: Optional[str]
    verdict: str
    first_occurrence: Optional[Exact] = None
    detection_date: Optional[Exact] = None
    first_occurrence_value: Optional[float] = None
    detection_date_value: Optional[float] = None
    intervals: Tuple[Interval, ...] = ()
    calculus_interval: Optional[Interval] = None
    decided_until: Optional[Exact] = None
    pending_from: Optional[Exact] = None
    detected_at_end: bool = False

    @property
    def detected(self) -> bool:
        return self.verdict == "detected"


@dataclass
class Result:
    """What a run decided: one :class:`Hazard` per declared hazard, in declaration order.

    ``complete`` and ``end`` say how the run ended, in the words of the program's JSON:
    ``end_of_trace``, ``stop_date``, ``all_detected``, ``invalid_date``; for an incomplete run
    ``bad_trace``, ``interrupted`` or ``write_failure``, with the reason in ``error``.
    ``reports`` maps ``full_report``, ``summary``, ``dated_full_report``, ``dated_summary`` and
    ``descriptions`` to the files kept.
    """

    hazards: List[Hazard]
    steps: int = 0
    minor_steps: int = 0
    complete: bool = True
    end: str = "end_of_trace"
    error: Optional[str] = None
    reports: Dict[str, str] = field(default_factory=dict)

    def __getitem__(self, name: str) -> Hazard:
        for h in self.hazards:
            if h.name == name:
                return h
        raise KeyError(name)

    @property
    def detected(self) -> List[Hazard]:
        return [h for h in self.hazards if h.detected]

    @property
    def exit_status(self) -> int:
        """The status ``pelidor run`` exits with for this outcome (0 clean, 1 detected, 2
        incomplete, 4 pending or without verdict)."""
        if not self.complete:
            return 2
        if any(h.detected for h in self.hazards):
            return 1
        if any(h.verdict in ("pending", "none") for h in self.hazards):
            return 4
        return 0

    def to_dataframe(self) -> "Any":
        """One row per hazard: name, verdict, exact dates (object columns), their floats, the
        first undecided date of a pending hazard and the description."""
        import pandas as pd

        return pd.DataFrame(
            {
                "hazard": [h.name for h in self.hazards],
                "verdict": [h.verdict for h in self.hazards],
                "first_occurrence": pd.Series([h.first_occurrence for h in self.hazards],
                                              dtype=object),
                "detection_date": pd.Series([h.detection_date for h in self.hazards],
                                            dtype=object),
                "first_occurrence_value": [math.nan if h.first_occurrence_value is None
                                           else h.first_occurrence_value for h in self.hazards],
                "detection_date_value": [math.nan if h.detection_date_value is None
                                         else h.detection_date_value for h in self.hazards],
                "pending_from": pd.Series([h.pending_from for h in self.hazards], dtype=object),
                "description": [h.description for h in self.hazards],
            }
        )


def _interval(raw: Any, decimal: bool) -> Optional[Interval]:
    if raw is None:
        return None
    (lv, lx), lc, (uv, ux), uc = raw
    return Interval(_exact(lx, decimal), _exact(ux, decimal), bool(lc), bool(uc), lv, uv)


def _result(raw: Dict[str, Any], error: Optional[str] = None) -> Result:
    decimal = bool(raw["decimal"])
    hazards = []
    for h in raw["hazards"]:
        fo, dd = h["first_occurrence"], h["detection_date"]
        du, pf = h["decided_until"], h["pending_from"]
        hazards.append(
            Hazard(
                name=h["name"],
                description=h["description"],
                verdict=h["verdict"],
                first_occurrence=_exact(fo[1], decimal) if fo else None,
                detection_date=_exact(dd[1], decimal) if dd else None,
                first_occurrence_value=fo[0] if fo else None,
                detection_date_value=dd[0] if dd else None,
                intervals=tuple(_interval(i, decimal) for i in h["intervals"] if i is not None),
                calculus_interval=_interval(h["calculus_interval"], decimal),
                decided_until=_exact(du[0][1], decimal) if du else None,
                pending_from=_exact(pf[0][1], decimal) if pf else None,
                detected_at_end=bool(h["detected_at_end"]),
            )
        )
    complete = error is None and not raw["incomplete"] and not raw["unwritten"]
    reports = {k: raw[k] for k in ("full_report", "summary", "dated_full_report",
                                   "dated_summary") if raw[k]}
    end = raw["end"]
    if error is None and raw["unwritten"]:
        error, end = "files not written whole: " + "; ".join(raw["unwritten"]), "write_failure"
    elif error is not None and end not in ("invalid_date", "monitor_failure"):
        # As the program words the end of an incomplete run.
        end = "interrupted" if error.startswith("stopped") else "bad_trace"
    return Result(hazards, raw["steps"], raw["minor_steps"], complete, end, error, reports)


# ---- The module and the run's folder ----------------------------------------------------------


def block_module() -> str:
    """Path of the PELIDOR block module the package runs (``PELIDOR_BLOCK_MODULE`` overrides
    the one shipped in the package)."""
    given = os.environ.get("PELIDOR_BLOCK_MODULE")
    return given if given else os.path.join(_PACKAGE_DIR, "PELIDOR.so")


def _installation_folder() -> None:
    # The reports reference the installation folder's image; without PELIDOR, the package's.
    if not os.environ.get("PELIDOR"):
        os.environ["PELIDOR"] = os.path.join(_PACKAGE_DIR, "data")


_SLOT = threading.Lock()  # held while a run or a Monitor is open in this process


def _is_text(spec: Spec) -> bool:
    return isinstance(spec, str) and ("\n" in spec or "*" in spec)


def _date_text(value: Any, what: str = "time") -> str:
    """A date or time quantity as the decimal text it is read from."""
    if isinstance(value, bool):
        raise TypeError("%s must be a number, not a bool" % what)
    if isinstance(value, str):
        return value.strip()
    if isinstance(value, Decimal):
        return str(value)
    if isinstance(value, Fraction):
        d, twos, fives = value.denominator, 0, 0
        while d % 2 == 0:
            d //= 2
            twos += 1
        while d % 5 == 0:
            d //= 5
            fives += 1
        if d != 1:
            raise ValueError("%s %s has no finite decimal expansion" % (what, value))
        places = max(twos, fives)
        scaled = value * 10 ** places
        return str(Decimal(int(scaled)).scaleb(-places))
    if isinstance(value, int) or (hasattr(value, "dtype") and value.dtype.kind in "iu"):
        return str(int(value))
    v = float(value)
    if not math.isfinite(v):
        raise ValueError("%s %r is not a finite number" % (what, value))
    return repr(v)


def _word(flag: bool, on: str, off: str) -> str:
    return on if flag else off


@dataclass
class _Options:
    start: Any = 0
    stop: Any = None
    garbage: bool = True
    solver: str = "variable"
    out_dir: Optional[str] = None
    reports: bool = True
    model: Optional[str] = None
    verbose: bool = False
    sampling_period: Any = "0.01"
    compact: int = 0
    time_resolution: Any = None
    binary_time: bool = False
    show_monitor_output: bool = False


def _tick_exponent(resolution: Any) -> int:
    if resolution is None:
        return -9
    d = Decimal(_date_text(resolution, "time_resolution"))
    if d <= 0 or d.normalize().as_tuple().digits != (1,):
        raise ValueError("time_resolution takes a power of ten from 1e-18 to 1e9, not %s"
                         % resolution)
    e = d.normalize().as_tuple().exponent
    if not -18 <= e <= 9:
        raise ValueError("time_resolution takes a power of ten from 1e-18 to 1e9, not %s"
                         % resolution)
    return int(e)


class _Run:
    """One run's private folder, configuration record and session. Holds the process slot."""

    def __init__(self, spec: Spec, o: _Options) -> None:
        if o.solver not in ("variable", "fixed"):
            raise ValueError("solver takes 'variable' or 'fixed', not %r" % (o.solver,))
        tick = _tick_exponent(o.time_resolution)
        if not _SLOT.acquire(blocking=False):
            raise MonitorBusyError(
                "a monitor is already open in this process: close it first (the monitor's "
                "state is process-wide, one run at a time)")
        self.options = o
        self.session: Optional[Any] = None
        self.folder = tempfile.mkdtemp(prefix="pelidor-")
        try:
            self._prepare(spec, o)
            _installation_folder()
            with self.inside():
                try:
                    self.session = _pelidor.Session(self.model, block_module(),
                                                    o.solver == "variable", not o.binary_time,
                                                    tick, o.show_monitor_output)
                except _pelidor.Failure as f:
                    raise self._failure(f) from None
        except BaseException:
            self._release()
            raise

    def _prepare(self, spec: Spec, o: _Options) -> None:
        if _is_text(spec):
            text, self.spec_path = str(spec), None
            name = o.model or "pelidor"
            self.spec_copy = name + ".spec"
        else:
            self.spec_path = os.fspath(spec)
            if not os.path.isfile(self.spec_path):
                raise SpecificationError("%s: no such specification file" % self.spec_path)
            with open(self.spec_path, "rb") as f:
                text = f.read()
            stem = os.path.splitext(os.path.basename(self.spec_path))[0]
            name = o.model or re.sub(r"[^A-Za-z0-9_]", "_", stem) or "pelidor"
            # The record is split at white space and its fields are at most 255 characters.
            self.spec_copy = re.sub(r"[^A-Za-z0-9_.+-]", "_", os.path.basename(self.spec_path))
            if len(self.spec_copy) > 100 or self.spec_copy in ("pelidor.conf", ".", ".."):
                self.spec_copy = "specification"
        if not re.fullmatch(r"[A-Za-z0-9_.+-]{1,131}", name):
            raise ValueError("model name %r: letters, digits and _ . + - only" % name)
        self.model = name
        self.report = name + "_report"
        mode = "wb" if isinstance(text, bytes) else "w"
        with open(os.path.join(self.folder, self.spec_copy), mode) as f:
            f.write(text)
        record = [name, _date_text(o.start, "start"),
                  "none" if o.stop is None else _date_text(o.stop, "stop"),
                  _word(o.garbage, "garb", "nogarb"), self.spec_copy, self.report,
                  _word(o.verbose, "Verbose", "quiet"), _word(o.solver == "fixed", "FS", "VS"),
                  "0", _date_text(o.sampling_period, "sampling_period"), str(int(o.compact))]
        with open(os.path.join(self.folder, "pelidor.conf"), "w") as f:
            f.write(" ".join(record) + "\n")

    class _Inside:
        def __init__(self, folder: str) -> None:
            self.folder = folder

        def __enter__(self) -> None:
            self.back = os.getcwd()
            os.chdir(self.folder)

        def __exit__(self, *exc: Any) -> None:
            os.chdir(self.back)

    def inside(self) -> "_Run._Inside":
        # The monitor names its files relative to the current folder.
        return _Run._Inside(self.folder)

    def _user_text(self, message: str) -> str:
        shown = self.spec_path if self.spec_path else "<specification>"
        message = message.replace("--time-resolution ", "time_resolution=")
        message = message.replace("--binary-time", "binary_time=True")
        return message.replace("./" + self.spec_copy, shown)

    def _failure(self, f: Any, result: Optional[Result] = None) -> PelidorError:
        status, message = f.args
        message = self._user_text(message)
        if status == _pelidor.EXIT_INIT_FAILED and "0x100" in message:
            ok, lines = _pelidor.check(self.spec_copy, block_module())
            lines = [self._user_text(l.replace(self.spec_copy, "./" + self.spec_copy))
                     for l in lines]
            return SpecificationError("\n".join(lines) or message, lines)
        if status == _pelidor.EXIT_INIT_FAILED:
            details = self._error_log()
            return StartError(message + ("\n" + details if details else ""))
        if self.session is None:
            return SpecificationError(message)
        return TraceError(message, result=result)

    def _error_log(self) -> str:
        path = os.path.join(self.folder, "pelidor_error_log.html")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            text = re.sub(r"<[^>]*>", " ", f.read())
        return " ".join(text.split())

    def close(self, error: Optional[str] = None) -> Result:
        """Ends the run (marked incomplete with ``error``), moves the reports, frees the slot."""
        try:
            assert self.session is not None
            with self.inside():
                raw = self.session.close(error or "")
            result = _result(raw, error)
            result.reports = self._keep_reports(raw)
            return result
        finally:
            self._release()

    def _keep_reports(self, raw: Dict[str, Any]) -> Dict[str, str]:
        if not self.options.reports:
            return {}
        out = os.path.abspath(self.options.out_dir or os.getcwd())
        os.makedirs(out, exist_ok=True)
        kept = {}
        for key in ("full_report", "summary", "dated_full_report", "dated_summary"):
            if not raw[key]:
                continue
            source = os.path.join(self.folder, raw[key])
            if not os.path.exists(source):
                continue
            name = os.path.basename(source)
            target = os.path.join(out, name)
            if key.startswith("dated"):
                # Two runs never overwrite each other's dated copies.
                stem, ext = name.split(".", 1) if "." in name else (name, "")
                n = 1
                while os.path.exists(target):
                    target = os.path.join(out, "%s_%d.%s" % (stem, n, ext))
                    n += 1
            shutil.move(source, target)
            kept[key] = target
        descriptions = os.path.join(self.folder, "alias_description_map.txt")
        if os.path.exists(descriptions):
            target = os.path.join(out, "alias_description_map.txt")
            shutil.move(descriptions, target)
            kept["descriptions"] = target
        return kept

    def _release(self) -> None:
        if self.folder:
            shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = ""
            self.session = None
            _SLOT.release()


# ---- Inputs of a table ------------------------------------------------------------------------

_TIME_NAMES = ("time", "t", "timestamp", "ts")


def _find_time(names: Sequence[Any], given: Optional[str]) -> Optional[Any]:
    if given is not None:
        return given if given in names else None
    for n in names:
        if isinstance(n, str) and n.lower() in _TIME_NAMES:
            return n
    return None


def _column_for(declared: str, names: Sequence[Any]) -> Optional[Any]:
    bare = declared[:-1] if declared.endswith("^") else declared
    for candidate in (declared, bare):
        if candidate in names:
            return candidate
    return None


def _times_array(values: Any, where: str) -> Any:
    import numpy as np

    a = np.asarray(values)
    if a.dtype.kind in "fiu":
        return a
    if a.dtype.kind in "mM":
        raise TraceError("%s: dates are %s; give them as numbers of a unit (such as seconds)"
                         % (where, a.dtype))
    return [_date_text(v) for v in a.tolist()]


def _table(trace: Any, session: Any, time_column: Optional[str], strict: bool
           ) -> Tuple[Any, List[Any], List[str], Any, str]:
    """The dates, the input columns in block order, their names and the minor marks."""
    import numpy as np

    try:
        import pandas as pd
    except ImportError:  # pragma: no cover - pandas is a dependency of the package
        pd = None
    declared = list(session.inputs)
    if pd is not None and isinstance(trace, pd.DataFrame):
        kind = "DataFrame"
        names = list(trace.columns)
        tname = _find_time(names, time_column)
        if tname is not None:
            times = _times_array(trace[tname].to_numpy(), "DataFrame column %s" % tname)
        elif time_column is None and not (isinstance(trace.index, pd.RangeIndex)
                                          and trace.index.name is None):
            times = _times_array(trace.index.to_numpy(), "DataFrame index")
        else:
            raise TraceError("DataFrame: no time column (%s) and no time index"
                             % (time_column or "time, t, timestamp or ts"))

        def column(n: Any) -> Any:
            return trace[n].to_numpy()
    else:
        kind = "dict"
        names = list(trace.keys())
        tname = _find_time(names, time_column)
        if tname is None:
            raise TraceError("dict: no time key (%s)" % (time_column or "time, t, timestamp or ts"))
        times = _times_array(trace[tname], "dict key %s" % tname)

        def column(n: Any) -> Any:
            return trace[n]

    columns: List[Any] = []
    used = {tname}
    for d in declared:
        if not d:
            columns.append(None)
            continue
        n = _column_for(d, names)
        if n is None:
            raise TraceError("%s: no column for the declared input %s" % (kind, d.rstrip("^")))
        used.add(n)
        try:
            columns.append(np.ascontiguousarray(np.asarray(column(n), dtype=np.float64)))
        except (TypeError, ValueError) as e:
            raise TraceError("%s: column %s cannot be read as numbers (%s)" % (kind, n, e)) \
                from None
    minor = None
    if "minor" in names and "minor" not in used:
        m = np.asarray(column("minor"), dtype=np.float64)
        if not np.isin(m, (0.0, 1.0)).all():
            raise TraceError("%s: column minor holds values other than 0 and 1" % kind)
        minor = np.ascontiguousarray(m.astype(np.uint8))
        used.add("minor")
    other = [str(n) for n in names if n not in used]
    if strict and other:
        raise TraceError("%s: columns that name no declared input: %s" % (kind, ", ".join(other)))
    return times, columns, [d or "" for d in declared], minor, kind


def _row_label(trace: Any, kind: str, row: int) -> str:
    if kind == "DataFrame":
        return "DataFrame row %d (index %r)" % (row, trace.index[row])
    return "dict row %d" % row


# ---- The functions ----------------------------------------------------------------------------


def check(spec: Spec) -> List[str]:
    """Parses a specification (a path, or the text itself) with the monitor's own parser.

    Returns the parser's messages (it says where the file ended); raises
    :class:`SpecificationError` with the messages (line and column) when it does not parse.
    """
    if _is_text(spec):
        with tempfile.TemporaryDirectory(prefix="pelidor-") as folder:
            path = os.path.join(folder, "specification")
            with open(path, "w") as f:
                f.write(str(spec))
            ok, lines = _check(path)
            lines = [l.replace(path, "<specification>") for l in lines]
    else:
        path = os.fspath(spec)
        if not os.path.isfile(path):
            raise SpecificationError("%s: no such specification file" % path)
        ok, lines = _check(path)
    if not ok:
        raise SpecificationError("\n".join(lines) or "the specification does not parse", lines)
    return list(lines)


def _check(path: str) -> Tuple[bool, List[str]]:
    if not _SLOT.acquire(blocking=False):
        raise MonitorBusyError("a monitor is open in this process: close it first")
    try:
        _installation_folder()
        return _pelidor.check(path, block_module())
    except _pelidor.Failure as f:
        raise StartError(f.args[1]) from None
    finally:
        _SLOT.release()


def run(spec: Spec, trace: Any, *, start: Any = 0, stop: Any = None, garbage: bool = True,
        solver: str = "variable", out_dir: Optional[Union[str, "os.PathLike[str]"]] = None,
        reports: bool = True, model: Optional[str] = None, verbose: bool = False,
        sampling_period: Any = "0.01", compact: int = 0, time_column: Optional[str] = None,
        strict_columns: bool = False, time_resolution: Any = None, binary_time: bool = False,
        format: Optional[str] = None, sep: Optional[str] = None, same_date: str = "error",
        mat_var: Optional[str] = None, show_monitor_output: bool = False) -> Result:
    """Monitors a whole trace and returns the verdicts.

    ``spec`` is a specification file or its text. ``trace`` is a pandas DataFrame (a time
    column named time, t, timestamp or ts, or ``time_column``, else a time index), a dict of
    arrays (a time key and one array per input), or the path of a trace in any format the
    ``pelidor`` program reads (CSV, JSON Lines, MAT-file, VCD, plain or gzip). Table columns
    name the declared inputs (an event proposition with or without its ``^``); other columns
    are ignored unless ``strict_columns``; an optional ``minor`` column marks minor steps.

    Dates are read exactly as the decimal numbers they are written as (a float as its
    shortest text, as a CSV writer prints it), in whole ticks of ``time_resolution`` (default
    1e-9); ``binary_time=True`` reads the doubles instead. The configuration record is made
    from ``start``, ``stop`` (None: never), ``garbage``, ``solver`` (``"variable"`` or
    ``"fixed"``), ``verbose``, ``sampling_period`` and ``compact``. With ``reports`` the HTML
    reports go to ``out_dir`` (default: the current folder).

    Raises :class:`SpecificationError`, :class:`StartError`, :class:`TraceError` (a refused row
    ends the run: ``error.result`` holds its verdicts) or :class:`MonitorBusyError`.
    """
    o = _Options(start, stop, garbage, solver,
                 None if out_dir is None else os.fspath(out_dir), reports, model, verbose,
                 sampling_period, compact, time_resolution, binary_time, show_monitor_output)
    if same_date not in ("error", "last"):
        raise ValueError("same_date takes 'error' or 'last', not %r" % (same_date,))
    is_path = isinstance(trace, (str, bytes, os.PathLike))
    if is_path and not os.path.exists(os.fspath(trace)) and os.fspath(trace) != "-":
        raise TraceError("%s: no such trace file" % os.fspath(trace))
    if not is_path and not isinstance(trace, Mapping) and not hasattr(trace, "columns"):
        raise TypeError("trace must be a DataFrame, a dict of arrays or a path, not %s"
                        % type(trace).__name__)
    r = _Run(spec, o)
    try:
        if is_path:
            path = os.path.abspath(os.fspath(trace)) if os.fspath(trace) != "-" else "-"
            with r.inside():
                problem = r.session.run_file(path, format or "", time_column or "", sep or "",
                                             strict_columns, same_date == "last", mat_var or "")
            if problem is not None:
                problem = problem.replace(path, os.fspath(trace))
        else:
            times, columns, names, minor, kind = _table(trace, r.session, time_column,
                                                        strict_columns)
            with r.inside():
                refused = r.session.run_table(times, columns, names, minor)
            problem = None
            if refused is not None:
                row, why = refused
                problem = "%s: %s" % (_row_label(trace, kind, row), why)
    except _pelidor.Failure as f:
        result = r.close(r._user_text(f.args[1]))
        raise TraceError(r._user_text(f.args[1]), result=result) from None
    except BaseException:
        r.close("stopped")
        raise
    result = r.close(problem)
    if problem is not None:
        raise TraceError(problem, result=result)
    return result


class Monitor:
    """A live monitor: hand it one step at a time.

    >>> with pelidor.Monitor("tram.spec") as m:          # doctest: +SKIP
    ...     for t, row in feed():
    ...         for name in m.step(t, **row):
    ...             print("detected", name, "at", t)
    >>> m.result                                         # doctest: +SKIP

    Takes the options of :func:`run` that concern the run. One monitor is open per process
    at a time: opening a second raises :class:`MonitorBusyError`. ``close()`` (or leaving the
    ``with`` block) ends the run and returns the :class:`Result`; leaving it by an exception
    marks the run incomplete.
    """

    def __init__(self, spec: Spec, *, start: Any = 0, stop: Any = None, garbage: bool = True,
                 solver: str = "variable", out_dir: Optional[str] = None, reports: bool = True,
                 model: Optional[str] = None, verbose: bool = False,
                 sampling_period: Any = "0.01", compact: int = 0,
                 time_resolution: Any = None, binary_time: bool = False,
                 show_monitor_output: bool = False) -> None:
        o = _Options(start, stop, garbage, solver, out_dir, reports, model, verbose,
                     sampling_period, compact, time_resolution, binary_time,
                     show_monitor_output)
        self._run: Optional[_Run] = None
        self.result: Optional[Result] = None
        self._run = _Run(spec, o)
        s = self._run.session
        self.inputs: List[str] = [n.rstrip("^") for n in s.inputs if n]
        self.hazards: List[str] = list(s.hazard_names)
        self._slot: Dict[str, int] = {}
        for k, n in enumerate(s.inputs):
            if n:
                self._slot[n.rstrip("^")] = k
                self._slot[n] = k
        self._values = [0.0] * len(s.inputs)
        self._given = [not n for n in s.inputs]
        self._steps = 0

    @property
    def closed(self) -> bool:
        return self._run is None

    def step(self, time: Any, /, **values: Any) -> List[str]:
        """One simulation step at ``time`` with the inputs by name; returns the names of the
        hazards detected at this step. The first step gives every input; later steps keep
        the value of an input they leave out."""
        if self._run is None:
            raise PelidorError("the monitor is closed")
        for name, v in values.items():
            k = self._slot.get(name)
            if k is None:
                raise TraceError("step %d: no input named %s (inputs: %s)"
                                 % (self._steps, name, ", ".join(self.inputs)))
            f = float(v)
            if not math.isfinite(f):
                raise TraceError("step %d: input %s: %r is not a finite number"
                                 % (self._steps, name, v))
            self._values[k] = f
            self._given[k] = True
        if self._steps == 0 and not all(self._given):
            missing = [n for n, g in zip(self._run.session.inputs, self._given) if not g]
            raise TraceError("step 0: no value for %s" % ", ".join(m.rstrip("^") for m in missing))
        text = _date_text(time)
        try:
            with self._run.inside():
                detected = self._run.session.step(text, float(text) if self._is_number(text)
                                                  else math.nan, self._values, False)
        except _pelidor.Failure as f:
            raise TraceError("step %d: time %s: %s" % (self._steps, text,
                                                     self._run._user_text(f.args[1]))) from None
        self._steps += 1
        names = self.hazards
        return [names[k] for k in detected]

    @staticmethod
    def _is_number(text: str) -> bool:
        try:
            float(text)
            return True
        except ValueError:
            return False

    def close(self, incomplete_reason: Optional[str] = None) -> Result:
        """Ends the run and returns its :class:`Result` (again on later calls)."""
        if self._run is not None:
            run, self._run = self._run, None
            self.result = run.close(incomplete_reason)
        assert self.result is not None
        return self.result

    def __enter__(self) -> "Monitor":
        return self

    def __exit__(self, kind: Any, value: Any, tb: Any) -> None:
        self.close(None if kind is None else "stopped by %s" % kind.__name__)

    def __del__(self) -> None:
        try:
            if getattr(self, "_run", None) is not None:
                self.close("the monitor was dropped without close()")
        except Exception:
            pass
