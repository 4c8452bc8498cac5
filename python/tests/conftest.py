"""Shared fixtures: a scratch copy of the tram example and the pelidor program beside it."""

import json
import os
import shutil
import subprocess

import pytest

EXAMPLES = os.environ.get(
    "PELIDOR_EXAMPLES",
    os.path.join(os.path.dirname(__file__), "..", "..", "examples"))
PROGRAM = os.environ.get("PELIDOR_PROGRAM", "pelidor")


@pytest.fixture
def tram(tmp_path, monkeypatch):
    """A folder holding the tram example (pelidor.conf, tram.spec, trace.csv), entered."""
    for f in ("pelidor.conf", "tram.spec", "trace.csv"):
        shutil.copy(os.path.join(EXAMPLES, "tram", f), tmp_path / f)
    monkeypatch.chdir(tmp_path)
    return tmp_path


def program(*args, cwd):
    """Runs the pelidor program; returns (exit status, stdout, stderr)."""
    p = subprocess.run([PROGRAM, *args], cwd=cwd, capture_output=True, text=True)
    return p.returncode, p.stdout, p.stderr


def program_verdicts(folder, model, trace):
    """The verdicts `pelidor run MODEL TRACE --json` writes, by hazard name."""
    status, out, err = program("run", model, str(trace), "--json", "v.json", "--no-timeline",
                               cwd=folder)
    assert status in (0, 1, 4), err
    with open(os.path.join(folder, "v.json")) as f:
        return {h["name"]: h for h in json.load(f)["hazards"]}
