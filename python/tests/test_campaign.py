"""A campaign on a real LocalCluster of two worker processes gives, trace by trace and hazard
by hazard, the verdicts of `pelidor batch` on the same 50 traces; a trace with a bad row is
reported as failed by both, with the verdicts decided before the row."""

import json
import os
import shutil
import xml.etree.ElementTree as ET

import numpy as np
import pandas as pd
import pytest

import pelidor
from conftest import EXAMPLES, program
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


def test_campaign_matches_batch(traces):
    folder, paths = traces
    status, out, err = program("batch", "tram", "--from-dir", "traces", "--out-dir", "batch",
                               "-j", "2", "--no-timeline", cwd=folder)
    assert status == 2, err  # the worst run: the bad trace
    with open(folder / "batch" / "index.json") as f:
        index = json.load(f)
    runs = {r["folder"]: r for r in index["runs"]}
    assert len(runs) == TRACES
    # The merged JUnit file parses: one suite per trace.
    suites = ET.parse(folder / "batch" / "junit.xml").getroot().findall("testsuite")
    assert sorted(s.get("name") for s in suites) == sorted(runs)

    table = pelidor.campaign(folder / "tram.spec", paths, n_workers=2)
    assert list(table.columns) == COLUMNS
    assert list(dict.fromkeys(table.trace)) == paths  # in the order of the traces
    outcomes = set()
    for k, path in enumerate(paths):
        run = runs["run%02d" % k]
        rows = table[table.trace == path].set_index("hazard")
        expected = {h["name"]: h for h in run["hazards"]}
        assert sorted(rows.index) == sorted(expected), path
        for name, h in expected.items():
            row = rows.loc[name]
            assert row.verdict == h["verdict"], (path, name)
            for ours, theirs in ((row.first_occurrence, h["first_occurrence"]),
                                 (row.detection_date, h["detection_date"]),
                                 (row.pending_from, h["pending_from"])):
                assert (None if ours is None else str(ours)) == theirs, (path, name)
        outcomes.add(run["outcome"])
        if k == BAD:
            assert run["outcome"] == "incomplete" and run["exit_status"] == 2
            assert rows.error.str.contains("run17.csv:252: ").all(), rows.error.iloc[0]
        else:
            assert rows.error.isna().all(), rows.error.dropna().iloc[0]
    assert {"detected", "incomplete"} <= outcomes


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
