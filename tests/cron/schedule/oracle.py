#!/usr/bin/env python3
"""Writes the expected grid points and run times of scheduled jobs into data/<Zone>.txt.

An independent oracle: Python's zoneinfo and datetime do the calendar work and
the scheduling rules are written out below from the job's definition, not
from the C++ code. It reads the zone files that the zone tests carry
(tests/common/zone/tzdata), and the tests set TZ to the same files, so the
tables hold whatever the machine's own tz database says. The tests read the
committed tables and need no Python.

    python3 tests/cron/schedule/oracle.py

The rules:
- reset: the base is "now" rounded down onto the period grid of the local wall
  clock. A week goes to Monday 00:00 of the local date. Any other period n:
  the cell of the wall clock counted from 1970-01-01 00:00 wall time; its start
  is the latest instant at or before now at which the wall clock showed the
  cell's first value (the later of two readings in a repeated hour), or the
  instant the clock jumped over it.
- random part r = (drawn value mod spread) rounded down to whole minutes; a
  value is drawn only when the spread is above 0.
- next run: lead = offset + r - 30 s; after a run the base first moves one
  period; then whole periods while base + lead < now. Run time = base +
  offset + r. All of this in absolute seconds: the zone is not consulted after
  the reset, so a daily job keeps its distance in seconds across a change.
- Each row resets the job once and then runs it a few times, each run `late`
  seconds after the run time before.
"""

import argparse
import os
import random
import sys
import zoneinfo
from datetime import datetime, timedelta, timezone

ZONES = ["Europe/Berlin", "America/New_York", "Australia/Sydney"]
YEARS = (2026, 2027)

UTC = timezone.utc
EPOCH = datetime(1970, 1, 1)
MINUTE, HOUR, DAY, WEEK = 60, 3600, 86400, 604800
MARGIN = 30
RUNS = 5

# Period -> offsets that put the runs next to the changes (02:00, 02:30 and
# 03:00 local are where the three zones jump or repeat; the changes fall on
# Sundays, which is what the weekly offsets aim at).
OFFSETS = {
    HOUR: [0, 5 * MINUTE, 30 * MINUTE],
    2 * HOUR: [0, HOUR + 5 * MINUTE],
    DAY: [0, 2 * HOUR, 2 * HOUR + 30 * MINUTE, 3 * HOUR],
    WEEK: [0, 6 * DAY + 2 * HOUR, 6 * DAY + 2 * HOUR + 30 * MINUTE],
    2 * WEEK: [0, 2 * HOUR],
}
SPREADS = [0, 10 * MINUTE, 90000]
LATES = [0, 50]


class Zone:
    def __init__(self, name):
        self.name = name
        self.z = zoneinfo.ZoneInfo(name)

    def offset(self, t):
        return int(datetime.fromtimestamp(t, self.z).utcoffset().total_seconds())

    def wall(self, t):
        return t + self.offset(t)

    def changes(self, begin, end):
        """(instant, offset before, offset after) of every change in [begin, end)."""
        out = []
        t = begin
        while t < end:
            a, b = self.offset(t), self.offset(t + HOUR)
            if a != b:
                lo, hi = t, t + HOUR
                while hi - lo > 1:
                    mid = (lo + hi) // 2
                    if self.offset(mid) == a:
                        lo = mid
                    else:
                        hi = mid
                out.append((hi, a, b))
            t += HOUR
        return out

    def instant_of_wall(self, w):
        """The instants at which the wall clock shows w (0, 1 or 2 of them)."""
        naive = EPOCH + timedelta(seconds=w)
        seen = set()
        for fold in (0, 1):
            u = int(naive.replace(tzinfo=self.z, fold=fold).timestamp())
            if self.wall(u) == w:
                seen.add(u)
        return sorted(seen)

    def round_down(self, t, n):
        if n <= 1:
            return t
        w = self.wall(t)
        if n == WEEK:
            day = (EPOCH + timedelta(seconds=w)).date()
            monday = day - timedelta(days=day.weekday())
            start = int((datetime(monday.year, monday.month, monday.day) - EPOCH).total_seconds())
            shown = self.instant_of_wall(start)
            if not shown:
                sys.exit(f"{self.name}: Monday 00:00 skipped near {t}")
            return shown[0]
        cell = w - w % n
        shown = [u for u in self.instant_of_wall(cell) if u <= t]
        if shown:
            return max(shown)
        for when, old, new in self.changes(t - 2 * DAY, t + 1):
            if when + old <= cell < when + new:
                return when
        sys.exit(f"{self.name}: no start for the cell of {t} on a grid of {n}")

    def text(self, t):
        return datetime.fromtimestamp(t, self.z).isoformat()


def random_part(spread, drawn):
    return drawn % spread // 60 * 60 if spread > 0 else 0


def next_run(base, period, offset, r, now, keep_base):
    lead = offset + r - MARGIN
    if not keep_base:
        base += period
    while base + lead < now:
        base += period
    return base, base + offset + r


def ts(year, month=1, day=1):
    return int(datetime(year, month, day, tzinfo=UTC).timestamp())


def reset_points(change, period):
    """Reset instants before and around a change, at odd seconds so that the
    rounding has something to do."""
    if period <= 2 * HOUR:
        rel = [-3 * HOUR - 10 * MINUTE + 17, -40 * MINUTE, 10, 50 * MINUTE + 41]
    elif period == DAY:
        rel = [-2 * DAY + 9 * HOUR + 5, -20 * HOUR - 7, -50 * MINUTE]
    else:
        rel = [-8 * DAY + 11 * HOUR + 3, -3 * DAY - 13]
    return [change + x for x in rel]


def write_table(zone, out, rng):
    out.write(f"# Scheduled runs in {zone.name} around the changes of {YEARS[0]} and {YEARS[-1]}.\n")
    out.write("# Written by oracle.py; every instant in seconds since 1970 (UTC), then as local text.\n")
    out.write("# row <period> <offset> <spread> <late> <reset> <draws: - or v,v,...>\n")
    out.write("# then RUNS+1 lines: at <now> | base <utc> <text> | run <utc> <text>\n")
    changes = zone.changes(ts(YEARS[0]), ts(YEARS[-1] + 1))
    count = 0
    for when, _, _ in changes:
        for period, offsets in OFFSETS.items():
            for offset in offsets:
                for spread in SPREADS:
                    for reset in reset_points(when, period):
                        late = LATES[count % len(LATES)]
                        count += 1
                        draws = []
                        if spread > 0:
                            # Edge values first now and then, else anything the generator can give.
                            pool = [0, 59, 32767, 600 * 53 + 599]
                            draws = [rng.choice(pool) if rng.random() < 0.3 else rng.randint(0, 32767)
                                     for _ in range(RUNS + 1)]
                        out.write("row %d %d %d %d %d %s\n" % (
                            period, offset, spread, late, reset, ",".join(map(str, draws)) or "-"))
                        base = zone.round_down(reset, period)
                        now = reset
                        for i in range(RUNS + 1):
                            r = random_part(spread, draws[i] if draws else 0)
                            base, run = next_run(base, period, offset, r, now, keep_base=(i == 0))
                            out.write("at %d | base %d %s | run %d %s\n" % (
                                now, base, zone.text(base), run, zone.text(run)))
                            now = run + late
    return count


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--tzpath", default=os.path.join(here, "..", "..", "common", "zone", "tzdata"))
    ap.add_argument("--out", default=os.path.join(here, "data"))
    args = ap.parse_args()
    zoneinfo.reset_tzpath(to=[os.path.abspath(args.tzpath)])
    os.makedirs(args.out, exist_ok=True)
    for name in ZONES:
        rng = random.Random(name)
        path = os.path.join(args.out, name.replace("/", "_") + ".txt")
        with open(path, "w") as out:
            n = write_table(Zone(name), out, rng)
        print(f"{path}: {n} rows")


if __name__ == "__main__":
    main()
