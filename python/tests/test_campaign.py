"""Campaigns on a real LocalCluster: failures are rows with their errors, tasks on a worker
with two threads run one at a time."""

import os
import shutil

import numpy as np
import pandas as pd
import pytest

import pelidor
from conftest import EXAMPLES
from distributed import Client, LocalCluster
from pelidor._campaign import COLUMNS

TRACES = 50
BAD = 17  # this trace holds a date that does not increase


def tram_like(seed, rows=400):
    """A random tram run sampled every 0.1 s: doors, motion, alarm, button, speed, heat."""
    rng = np.random.default_rng(seed)
    toggles = lambda p: (np.cumsum(rng.random(rows) < p) % 2).astype(int)
    moving = toggles(0.03)
    speed = np.clip(np.cumsum(rng.normal(0, 4, rows)) + 60, 0, 120).round(3) * moving
    return pd.DataFrame({
        "time": np.arange(rows) / 10,
        "door_open": toggles(0.02) * (1 - moving),
        "moving": moving,
        "alarm": (speed > 85).astype(int) * (rng.random(rows) < 0.7),
        "button": (rng.random(rows) < 0.004).astype(int),
        "speed": speed,
        "cabin_temp": (40 + np.cumsum(rng.normal(0, 0.3, rows))).round(3),
    })


@pytest.fixture(scope="module")
def traces(tmp_path_factory):
    folder = tmp_path_factory.mktemp("campaign")
    for f in ("pelidor.conf", "tram.spec"):
        shutil.copy(os.path.join(EXAMPLES, "tram", f), folder / f)
    (folder / "traces").mkdir()
    paths = []
    for k in range(TRACES):
        df = tram_like(k)
        if k == BAD:
            df.loc[250, "time"] = df.loc[249, "time"]
        path = folder / "traces" / ("run%02d.csv" % k)
        df.to_csv(path, index=False)
        paths.append(str(path))
    return folder, paths


def test_failures_are_rows(traces):
    folder, paths = traces
    good = pd.read_csv(paths[0])
    # A client of one's own: tasks on a worker with two threads still run one at a time.
    with LocalCluster(n_workers=1, threads_per_worker=2, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        table = pelidor.campaign(
            (folder / "tram.spec").read_text(),
            {"good": good, "good again": good, "no speed": good.drop(columns="speed"),
             "missing": str(folder / "none.csv")}, client, model="tram")
    assert table[table.trace.str.startswith("good")].error.isna().all()
    assert (table[table.trace == "good"].verdict.tolist()
            == table[table.trace == "good again"].verdict.tolist())
    assert table[table.trace == "good"].error.isna().all()
    failed = table[~table.trace.str.startswith("good")].set_index("trace")
    assert failed.hazard.isna().all()
    assert "no column for the declared input speed" in failed.loc["no speed", "error"]
    assert "none.csv: no such trace file" in failed.loc["missing", "error"]
