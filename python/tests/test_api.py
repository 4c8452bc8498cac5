"""The package against the program: every kind of input gives the verdicts of `pelidor run`,
a live Monitor detects at the step that detects, exact dates come back as written, and every
kind of bad input raises with its place."""

import gzip
import os
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest

import pelidor
from conftest import program, program_verdicts


def same_as_program(result, expected):
    """Compares a Result with the program's JSON verdicts, dates exactly as written."""
    assert [h.name for h in result.hazards] == list(expected)
    for h in result.hazards:
        e = expected[h.name]
        assert h.verdict == e["verdict"], h.name
        assert (None if h.pending_from is None else str(h.pending_from)) == (
            e["pending_from"] and e["pending_from"]["exact"]), h.name
        for ours, theirs in ((h.first_occurrence, e["first_occurrence"]),
                             (h.detection_date, e["detection_date"])):
            assert (None if ours is None else str(ours)) == (theirs and theirs["exact"]), h.name
        assert [(str(i.lower), i.lower_closed, str(i.upper), i.upper_closed)
                for i in h.intervals] == [
            (i["lower"]["exact"], i["lower_closed"], i["upper"]["exact"], i["upper_closed"])
            for i in e["intervals"]], h.name


def tram_inputs(folder):
    """The tram trace as each kind of input the package takes."""
    df = pd.read_csv(folder / "trace.csv")
    jsonl = folder / "trace.jsonl.gz"
    with gzip.open(jsonl, "wt") as f:
        f.write(df.to_json(orient="records", lines=True))
    indexed = df.set_index("time")
    indexed["door_open"] = indexed["door_open"].astype(bool)  # booleans read as 0/1
    return {
        "csv path": "trace.csv",
        "jsonl.gz path": str(jsonl),
        "DataFrame, time column": df,
        "DataFrame, time index, extra column": indexed.assign(comment="x"),
        "dict of arrays": {c: df[c].to_numpy() for c in df.columns},
        "dict of lists, event without ^": {c: df[c].tolist() for c in df.columns},
    }


@pytest.mark.parametrize("spec_as", ["path", "text"])
def test_every_input_gives_the_programs_verdicts(tram, spec_as):
    expected = program_verdicts(tram, "tram", "trace.csv")
    assert any(e["verdict"] == "detected" for e in expected.values())
    spec = "tram.spec" if spec_as == "path" else (tram / "tram.spec").read_text()
    for what, trace in tram_inputs(tram).items():
        result = pelidor.run(spec, trace, model="tram", reports=False)
        assert result.complete and result.steps == 6000, what
        same_as_program(result, expected)
        assert result.exit_status == 1


def test_reports_and_dataframe(tram):
    out = tram / "out"
    first = pelidor.run("tram.spec", "trace.csv", out_dir=out)
    second = pelidor.run("tram.spec", "trace.csv", out_dir=out)
    for r in (first, second):
        for key in ("full_report", "summary", "dated_full_report", "dated_summary"):
            assert os.path.dirname(r.reports[key]) == str(out)
            assert os.path.exists(r.reports[key])
    # Two runs in one second keep both dated copies.
    assert first.reports["dated_summary"] != second.reports["dated_summary"]
    assert "alarm_too_late" in (out / "tram_report_full.html").read_text(
        errors="replace")
    df = first.to_dataframe()
    assert list(df.columns[:4]) == ["hazard", "verdict", "first_occurrence", "detection_date"]
    row = df.set_index("hazard").loc["alarm_too_late"]
    assert row.verdict == "detected" and row.detection_date == Decimal("32.4")
    assert row.detection_date_value == 32.4
    assert not any(f.endswith(".html") for f in os.listdir(tram))  # nothing left beside


def test_live_monitor_detects_at_the_programs_step(tram):
    expected = program_verdicts(tram, "tram", "trace.csv")
    df = pd.read_csv("trace.csv")
    inputs = [c for c in df.columns if c != "time"]
    seen = {}
    with pelidor.Monitor("tram.spec") as m:
        assert m.inputs == ["door_open", "moving", "alarm", "button", "speed", "cabin_temp"]
        for row in df.itertuples(index=False):
            values = row._asdict()
            t = values.pop("time")
            for name in m.step(t, **{k: values[k] for k in inputs}):
                seen[name] = Decimal(repr(t))
    same_as_program(m.result, expected)
    assert seen == {n: Decimal(e["detection_date"]["exact"])
                    for n, e in expected.items() if e["verdict"] == "detected"}


LATE = "over\nalarm\n*\n*\n*\nlate = (Top over) & (! (F[0,0.4[ alarm)) %late alarm%\n"


def late_trace(shift, scale=1):
    """Sampled every 0.1 s (exact decimal dates), over rising at 13.4, the alarm at 13.8."""
    ticks = np.arange(0, 200)
    t = [Decimal(int(k)) / 10 * scale + shift for k in ticks]
    return pd.DataFrame({"time": [str(v) for v in t],
                         "over": (ticks >= 134).astype(int), "alarm": (ticks >= 138).astype(int)})


@pytest.mark.parametrize("shift", [Decimal(0), Decimal("0.1"), Decimal("1000.37")])
def test_exact_dates_round_trip(tram, shift):
    df = late_trace(shift)
    h = pelidor.run(LATE, df, reports=False)["late"]
    assert h.verdict == "detected"
    assert (h.first_occurrence, h.detection_date) == (Decimal("13.4") + shift,
                                                      Decimal("13.8") + shift)
    assert type(h.first_occurrence) is Decimal
    # The dates handed back are the dates of the trace, whatever type they were given in.
    with pelidor.Monitor(LATE, reports=False) as m:
        for k, row in enumerate(df.itertuples(index=False)):
            t = Decimal(row.time)
            given = [t, Fraction(t), str(t), float(t)][k % 4]
            if m.step(given, over=row.over, alarm=row.alarm):
                assert t == h.detection_date
    assert m.result["late"] == h
    # Read as doubles, the dates are the exact binary values of the doubles.
    held = "over\nalarm\n*\n*\n*\nheld = over %over%\n"
    b = pelidor.run(held, df.assign(time=df.time.astype(float)), binary_time=True,
                    reports=False)["held"]
    assert type(b.first_occurrence) is Fraction
    assert b.first_occurrence == Fraction(float(Decimal("13.4") + shift))
    assert b.first_occurrence_value == float(Decimal("13.4") + shift)


def test_unbounded_ends_and_pending(tram):
    spec = "p\n*\n*\n*\nopen_end = F[0,5] p %p within 5%\nheld = p %p held%\n"
    df = pd.DataFrame({"time": [0, 1, 2, 3], "p": [0, 0, 0, 1]})
    r = pelidor.run(spec, df, reports=False)
    assert r["held"].verdict == "detected" and r["held"].first_occurrence == Decimal(3)
    assert r["held"].intervals[0].lower == Decimal(3)
    expected = program_verdicts_for(tram, spec, df)
    same_as_program(r, expected)


def program_verdicts_for(folder, spec, df):
    (folder / "own.spec").write_text(spec)
    with open(folder / "pelidor.conf", "a") as f:
        f.write("\nown 0 none garb own.spec own_report quiet VS 0 0.01 0\n")
    df.to_csv(folder / "own.csv", index=False)
    return program_verdicts(folder, "own", "own.csv")


def test_errors_raise_with_their_place(tram):
    df = pd.read_csv("trace.csv")
    bad_spec = "a\n*\nx\n*\n*\nh = a & & %d%\n"
    with pytest.raises(pelidor.SpecificationError, match="Line 6 Column 9"):
        pelidor.run(bad_spec, df)
    (tram / "bad.spec").write_text(bad_spec)
    with pytest.raises(pelidor.SpecificationError, match="bad.spec") as e:
        pelidor.check("bad.spec")
    assert any("Line 6 Column 9" in m for m in e.value.messages)
    assert isinstance(pelidor.check("tram.spec"), list)  # parses
    with pytest.raises(pelidor.SpecificationError, match="no such specification file"):
        pelidor.run("missing.spec", df)
    with pytest.raises(pelidor.SpecificationError, match=r"<specification>, line 5, column 9: time bound 0.0000000004 .*time_resolution=1e-10"):
        pelidor.run("p\n*\n*\n*\nh = F[0,0.0000000004] p %x%\n", {"t": [0], "p": [0]})

    with pytest.raises(pelidor.TraceError, match="no column for the declared input speed"):
        pelidor.run("tram.spec", df.drop(columns="speed"))
    with pytest.raises(pelidor.TraceError, match="no time column"):
        pelidor.run("tram.spec", df.drop(columns="time"))
    df.drop(columns="alarm").to_csv(tram / "no_alarm.csv", index=False)
    with pytest.raises(pelidor.TraceError, match="no_alarm.csv.*alarm"):
        pelidor.run("tram.spec", "no_alarm.csv")

    # A refused row ends the run as a termination would: the verdicts so far are kept.
    bad = df.copy()
    bad.loc[4000, "time"] = bad.loc[3999, "time"]
    with pytest.raises(pelidor.TraceError, match=r"DataFrame row 4000 .*does not increase") as e:
        pelidor.run("tram.spec", bad, reports=False)
    partial = e.value.result
    assert partial is not None and not partial.complete and partial.steps == 4000
    assert partial.end == "bad_trace" and partial.exit_status == 2
    assert partial["overspeed_without_alarm"].detected
    bad = df.copy()
    bad.loc[10, "speed"] = np.nan
    with pytest.raises(pelidor.TraceError, match="row 10 .*speed: nan is not a finite"):
        pelidor.run("tram.spec", bad, reports=False)
    lines = (tram / "trace.csv").read_text().splitlines()
    lines[3] = lines[3].replace("0.000", "fast", 1)
    (tram / "broken.csv").write_text("\n".join(lines) + "\n")
    status, _, err = program("run", "tram", "broken.csv", cwd=tram)
    with pytest.raises(pelidor.TraceError, match="broken.csv:4: ") as e:
        pelidor.run("tram.spec", "broken.csv", reports=False)
    assert status == 2 and str(e.value) in err

    # One monitor per process.
    with pelidor.Monitor("tram.spec", reports=False) as m:
        with pytest.raises(pelidor.MonitorBusyError):
            pelidor.Monitor("tram.spec")
        with pytest.raises(pelidor.MonitorBusyError):
            pelidor.run("tram.spec", df)
        with pytest.raises(pelidor.TraceError, match="no value for"):
            m.step(0, door_open=0)
        with pytest.raises(pelidor.TraceError, match="no input named sped"):
            m.step(0, sped=1)
        m.step(0, door_open=0, moving=0, alarm=0, button=0, speed=0, cabin_temp=20)
        with pytest.raises(pelidor.TraceError, match="does not increase"):
            m.step(0, speed=1)
        m.step(0.01, speed=1)  # still open after a refused step
    assert m.result.steps == 2 and m.result.complete
    pelidor.run("tram.spec", df.head(10), reports=False)  # the slot is free again


def test_spec_file_names_and_folders(tram, tmp_path):
    """A specification anywhere, under any name, is named as given in messages."""
    odd = tmp_path / "my specs" / "bad spec (v2).spec"
    odd.parent.mkdir()
    odd.write_text("a\n*\nx\n*\n*\nh = a & & %d%\n")
    with pytest.raises(pelidor.SpecificationError) as e:
        pelidor.run(odd, {"time": [0], "a": [1], "x": [0]})
    assert str(odd) in str(e.value) and "Line 6 Column 9" in str(e.value)
    good = tmp_path / "my specs" / "tram (copy).spec"
    good.write_text((tram / "tram.spec").read_text())
    os.chdir(tmp_path / "my specs")
    r = pelidor.run(good, tram / "trace.csv", out_dir="out")
    assert r["alarm_too_late"].detected and os.path.exists(r.reports["summary"])
    assert os.getcwd() == str(tmp_path / "my specs")  # the current folder is given back
