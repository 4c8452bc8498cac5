#!/usr/bin/python3
"""A water tank simulated in NumPy, monitored from a pandas DataFrame.

The tank fills from a varying, noisy inflow; a controller starts the drain pump above 70 % and stops
it below 30 %, and raises an alarm above 90 %. Half-way through the run the alarm wire breaks
and the pump's level switch sticks. The specification says what must never happen; the script
prints the verdict table (exact dates, as the trace writes them) and where the reports went.

    python3 examples/python/tank.py [OUT_DIR]
"""

import sys

import numpy as np
import pandas as pd

import pelidor

SPEC = """\
pump
alarm
*
level
inflow
*
*
overflow_unannounced = (level > 90) & (! (F[0,0.5] alarm)) %Level above 90 and no alarm within 0.5 s%
dry_running = pump & (P[0,2] (level < 5)) %Pump running with the tank nearly empty in the last 2 s%
overflow = level >= 100 %Tank full%
false_alarm = alarm & (level < 80) %Alarm raised below 80%
"""


def simulate(seconds: float = 120.0, step: float = 0.01, seed: int = 7) -> pd.DataFrame:
    rng = np.random.default_rng(seed)
    n = int(round(seconds / step))
    time = np.arange(n) / round(1 / step)  # 0.01 steps read back as written: 0.35, not 0.35000000000000003
    inflow = np.clip(6 + 5.5 * np.sin(2 * np.pi * time / 30) + rng.normal(0, 0.3, n), 0, None)
    level = np.empty(n)
    pump = np.zeros(n, dtype=bool)
    alarm = np.zeros(n, dtype=bool)
    h, on = 50.0, False
    for k in range(n):
        broken = time[k] >= seconds / 2
        if h > 70:
            on = True
        elif h < (2 if broken else 30):  # the level switch sticks: the pump runs nearly dry
            on = False
        h = min(100.0, max(0.0, h + step * (inflow[k] - (7.5 if on else 0.0))))
        level[k], pump[k] = h, on
        alarm[k] = h > 90 and not broken
    return pd.DataFrame({"time": time, "pump": pump, "alarm": alarm,
                         "level": level.round(4), "inflow": inflow.round(4)})


def main() -> None:
    trace = simulate()
    out_dir = sys.argv[1] if len(sys.argv) > 1 else None
    result = pelidor.run(SPEC, trace, model="tank", out_dir=out_dir, reports=out_dir is not None)
    table = result.to_dataframe()[["hazard", "verdict", "first_occurrence", "detection_date"]]
    print(table.to_string(index=False))
    print("%d steps, exit status %d" % (result.steps, result.exit_status))
    for kind, path in result.reports.items():
        print("%s: %s" % (kind, path))


if __name__ == "__main__":
    main()
