"""Campaigns: many traces monitored as tasks on Dask distributed, one table of verdicts.

Each trace is one task that runs :func:`pelidor.run` inside a worker process. The monitor's
state is process-wide, so a worker runs one trace at a time (tasks on a worker with several
threads wait for each other). A trace that fails gives rows with its error, never a lost
result: a refused row keeps the verdicts decided before it, a trace that could not be read at
all gives one row without a hazard, and a worker that died gives its task's error.
"""

from __future__ import annotations

import os
import re
import threading
from typing import Any, Dict, Iterable, List, Mapping, Optional, Tuple, Union

from ._core import PelidorError, run

__all__ = ["campaign", "COLUMNS"]

#: Columns of the campaign table, in order.
COLUMNS = ["trace", "hazard", "verdict", "first_occurrence", "detection_date", "pending_from",
           "error"]

_TASK_LOCK = threading.Lock()  # one run at a time in a worker process


def _rows(name: str, result: Any, error: Optional[str]) -> List[Dict[str, Any]]:
    if result is None:
        return [dict(trace=name, hazard=None, verdict=None, first_occurrence=None,
                     detection_date=None, pending_from=None, error=error)]
    return [dict(trace=name, hazard=h.name, verdict=h.verdict,
                 first_occurrence=h.first_occurrence, detection_date=h.detection_date,
                 pending_from=h.pending_from, error=error) for h in result.hazards]


def _task(name: str, trace: Any, spec: str, options: Dict[str, Any],
          out_dir: Optional[str]) -> List[Dict[str, Any]]:
    """One trace in a worker: its verdict rows, or its error."""
    options = dict(options)
    if out_dir is None:
        options["reports"] = False
    else:
        options["out_dir"] = os.path.join(out_dir, re.sub(r"[^A-Za-z0-9_.-]", "_", name))
    with _TASK_LOCK:
        try:
            return _rows(name, run(spec, trace, **options), None)
        except PelidorError as e:
            return _rows(name, e.result, str(e))
        except Exception as e:  # a trace the run could not even take
            return _rows(name, None, "%s: %s" % (type(e).__name__, e))


def _named(traces: Union[Mapping[str, Any], Iterable[Any]]) -> List[Tuple[str, Any]]:
    if isinstance(traces, Mapping):
        return [(str(k), v) for k, v in traces.items()]
    named = []
    for k, t in enumerate(traces):
        if isinstance(t, (str, os.PathLike)):
            # Workers may run elsewhere: they get the path in full (a shared file system).
            named.append((os.fspath(t), os.path.abspath(os.fspath(t))))
        else:
            named.append(("trace_%d" % k, t))
    return named


def campaign(spec: Union[str, "os.PathLike[str]"],
             traces: Union[Mapping[str, Any], Iterable[Any]], client: Any = None, *,
             n_workers: Optional[int] = None, out_dir: Optional[str] = None,
             **options: Any) -> Any:
    """Monitors every trace as a task on Dask distributed and returns one DataFrame.

    ``spec`` is a specification file or its text (it is sent to the workers as text).
    ``traces`` is a list of traces as :func:`pelidor.run` takes them (paths, DataFrames,
    dicts of arrays), or a mapping from a name to a trace; a path names its own trace, a
    table is named ``trace_<k>``. Paths are sent in full: on a cluster, the workers must see
    the same files.

    ``client`` is a ``distributed.Client`` (for a running cluster:
    ``Client("tcp://scheduler:8786")``). Without one, a ``LocalCluster`` of ``n_workers``
    worker processes (default: one per processor) with one thread each is started and closed.
    With ``out_dir`` each trace's reports go to ``out_dir/<trace name>``; without, none are
    written. Other keyword arguments are options of :func:`pelidor.run`.

    Returns one row per trace and hazard, in the order of the traces, with the columns
    ``trace``, ``hazard``, ``verdict``, ``first_occurrence``, ``detection_date``,
    ``pending_from`` and ``error`` (None when the run went through).
    """
    import pandas as pd
    from distributed import Client, LocalCluster

    if isinstance(spec, (str, os.PathLike)) and not (isinstance(spec, str) and
                                                      ("\n" in spec or "*" in spec)):
        path = os.fspath(spec)
        with open(path) as f:
            text = f.read()
        options.setdefault("model", re.sub(r"[^A-Za-z0-9_]", "_",
                                           os.path.splitext(os.path.basename(path))[0]))
    else:
        text = str(spec)
    named = _named(traces)
    if out_dir is not None:
        out_dir = os.path.abspath(out_dir)

    own = None
    if client is None:
        cluster = LocalCluster(n_workers=n_workers or os.cpu_count() or 1, threads_per_worker=1,
                               processes=True, dashboard_address=None)
        own = Client(cluster)
        client = own
    try:
        futures = client.map(_task, [n for n, _ in named], [t for _, t in named], spec=text,
                             options=options, out_dir=out_dir, pure=False)
        rows: List[Dict[str, Any]] = []
        for (name, _), future in zip(named, futures):
            try:
                rows.extend(future.result())
            except Exception as e:  # the task never finished (a worker died)
                rows.extend(_rows(name, None, "%s: %s" % (type(e).__name__, e)))
    finally:
        if own is not None:
            cluster = own.cluster
            own.close()
            cluster.close()
    return pd.DataFrame(rows, columns=COLUMNS)
