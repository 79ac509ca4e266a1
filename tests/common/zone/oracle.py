#!/usr/bin/env python3
"""Writes the expected results of the zone tests into data/<Zone>.txt.

The oracle knows nothing of the C++ code: Python's zoneinfo and datetime do all
the calendar work. Both the oracle and the tests read the zone files copied
into tzdata/ (the tests set TZ to them), so the tables hold on any machine,
whatever its own tz database. The tests read the committed tables and need no
Python.

    python3 tests/common/zone/oracle.py             # tables from tzdata/
    python3 tests/common/zone/oracle.py --refresh   # copy the system's zone files first

Conventions, matching the service's reading of wall-clock times:
- "summer" is the higher of a zone's two offsets (never the tz database's
  own summer flag: Europe/Dublin has a negative one there).
- A wall time that the clock skips and one that it shows twice both take the
  summer offset (fold=1 in a gap, fold=0 in a fold).
- Rounding down onto a grid of n seconds counted in wall-clock time from
  1970-01-01 00:00: the start of the cell is the latest instant at or before t
  at which the wall clock read the cell's first value (either reading of a
  repeated one), or jumped over it. A week is Monday 00:00 of t's local date.
"""

import argparse
import calendar
import os
import shutil
import sys
import zoneinfo
from datetime import datetime, timedelta, timezone

ZONES = [
    "UTC",
    "Europe/Berlin",
    "Europe/Dublin",
    "America/New_York",
    "America/St_Johns",
    "America/Havana",
    "America/Santiago",
    "Australia/Sydney",
    "Australia/Lord_Howe",
    "Pacific/Auckland",
    "Asia/Kolkata",
    "Africa/Cairo",
]

# Zones beyond what the zone record can hold, copied for the tests that show
# the service copes with them (no tables).
LIMIT_ZONES = ["Europe/Moscow", "Africa/Casablanca", "Asia/Jerusalem"]

FIRST = 2026
LAST = 2028
# The year whose transitions the service's scan reads when the tests' clock
# stands in FIRST: the local year after the current one.
SCAN_YEAR = FIRST + 1

UTC = timezone.utc
EPOCH = datetime(1970, 1, 1)
HOUR, DAY, WEEK = 3600, 86400, 604800


def ts(year, month=1, day=1):
    return int(datetime(year, month, day, tzinfo=UTC).timestamp())


class Zone:
    def __init__(self, name):
        self.name = name
        self.z = zoneinfo.ZoneInfo(name)
        self.begin = ts(FIRST)
        self.end = ts(LAST + 1)
        self.transitions = self._transitions(self.begin - WEEK, self.end + WEEK)
        offsets = {self.offset(self.begin)} | {t[2] for t in self.transitions}
        if len(offsets) > 2:
            sys.exit(f"{name}: more than two offsets in {FIRST}-{LAST}")
        self.summer = max(offsets) if len(offsets) == 2 else None

    def offset(self, t):
        return int(datetime.fromtimestamp(t, self.z).utcoffset().total_seconds())

    def _transitions(self, a, b):
        """(instant, old offset, new offset) of every change in [a, b)."""
        out = []
        t = a
        prev = self.offset(t)
        while t + HOUR <= b:
            cur = self.offset(t + HOUR)
            if cur != prev:
                lo, hi = t, t + HOUR  # offset(lo) == prev, offset(hi) == cur
                while hi - lo > 1:
                    mid = (lo + hi) // 2
                    if self.offset(mid) == prev:
                        lo = mid
                    else:
                        hi = mid
                out.append((hi, prev, cur))
            prev = cur
            t += HOUR
        return out

    def in_range(self):
        return [x for x in self.transitions if self.begin <= x[0] < self.end]

    def wall(self, t):
        """Wall-clock reading of instant t, as seconds since 1970 read as UTC."""
        return t + self.offset(t)

    def readings(self, w):
        """Instants whose wall-clock reading is w (two in a fold, none in a gap)."""
        naive = EPOCH + timedelta(seconds=w)
        found = set()
        for fold in (0, 1):
            u = int(naive.replace(tzinfo=self.z, fold=fold).timestamp())
            if self.wall(u) == w:
                found.add(u)
        return sorted(found)

    def from_wall(self, w):
        """The instant of wall time w by the summer convention."""
        naive = EPOCH + timedelta(seconds=w)
        offs = [
            int(naive.replace(tzinfo=self.z, fold=f).utcoffset().total_seconds()) for f in (0, 1)
        ]
        return w - max(offs)

    def round_down(self, t, n):
        w = self.wall(t)
        if n == WEEK:
            d = (EPOCH + timedelta(seconds=w)).date()
            monday = d - timedelta(days=d.weekday())
            return self.from_wall(int((datetime(monday.year, monday.month, monday.day) - EPOCH).total_seconds()))
        cell = w - w % n
        before = [u for u in self.readings(cell) if u <= t]
        if before:
            return max(before)
        # The clock jumped over the cell's first value: the cell starts at the jump.
        for when, old, new in self.transitions:
            if when + old <= cell < when + new:
                return when
        sys.exit(f"{self.name}: no start for the cell of {t} ({n})")

    def shown(self, t):
        return datetime.fromtimestamp(t, self.z).isoformat()

    def zone_text(self):
        """The zone record the service's year scan should find for SCAN_YEAR."""
        std = self.offset(ts(FIRST))
        year = [x for x in self.transitions if ts(SCAN_YEAR) <= x[0] < ts(SCAN_YEAR + 1)]
        if not year:
            return offset_text(std)
        up = [x for x in year if x[2] > x[1]]
        down = [x for x in year if x[2] < x[1]]
        if len(up) != 1 or len(down) != 1:
            sys.exit(f"{self.name}: {SCAN_YEAR} has no single pair of changes; the zone record cannot hold it")
        up, down = up[0], down[0]
        return "%s (%s %s-%s)" % (
            offset_text(up[1]),
            offset_text(up[2] - up[1]),
            rule_text(up),
            rule_text(down),
        )


def offset_text(s, compact=False):
    sign = "-" if s < 0 else "+"
    s = abs(s)
    sep = "" if compact else ":"
    return "%s%02d%s%02d" % (sign, s // 3600, sep, s % 3600 // 60)


def rule_text(transition):
    when, old, _ = transition
    w = EPOCH + timedelta(seconds=when + old)
    days = calendar.monthrange(w.year, w.month)[1]
    week = 5 if w.day + 7 > days else (w.day - 1) // 7 + 1
    return "%dM%dW%dD%dH" % (w.month, week, w.weekday(), w.hour)


def iso(w, compact=False):
    d = EPOCH + timedelta(seconds=w)
    return d.strftime("%Y%m%dT%H%M%S" if compact else "%Y-%m-%dT%H:%M:%S")


def write_table(zone, out):
    def row(*fields):
        out.write(" ".join(str(f) for f in fields) + "\n")

    row("zone", zone.name)
    row("text", zone.zone_text())

    # Offset and summer-time state: the state at the start, then every change.
    row("offset", zone.begin, zone.offset(zone.begin), int(zone.offset(zone.begin) == zone.summer))
    for when, _, new in zone.in_range():
        row("offset", when, new, int(new == zone.summer))
    row("end", zone.end)

    trans = zone.in_range()
    # A few ordinary days beside the transitions.
    plain = [ts(y, m, d) + 13 * HOUR for y in range(FIRST, LAST + 1) for m, d in ((1, 15), (7, 1), (12, 31))]

    # Wall clock to instant around each change, and the text the instant shows.
    walls = set()
    for when, old, new in trans:
        a, b = sorted((when + old, when + new))
        for w in range(a - 90 * 60, b + 91 * 60, 15 * 60):
            walls.add(w)
        for w in (a - 1, a, a + 1, b - 1, b, b + 1):
            walls.add(w)
    for t in plain:
        walls.add(zone.wall(t))
    for w in sorted(walls):
        u = zone.from_wall(w)
        row("local", iso(w), u, zone.shown(u))

    # Texts with an explicit offset name an instant, whatever the local rules say.
    foreign = (0, -12600, 20700)
    for when, old, new in trans:
        for t in range(when - 2 * HOUR, when + 2 * HOUR + 1, 30 * 60):
            for t2 in (t, t - 1) if t == when else (t,):
                for off in sorted({old, new, *foreign}):
                    for compact in (False, True):
                        text = iso(t2 + off, compact) + offset_text(off, compact)
                        expect = int(datetime.fromisoformat(text).timestamp())
                        assert expect == t2, text
                        row("parse", text, expect)
                text = iso(t2, False) + "Z"
                row("parse", text, int(datetime.fromisoformat(text).timestamp()))
    for t in plain:
        off = zone.offset(t)
        text = iso(t + off) + offset_text(off)
        row("parse", text, int(datetime.fromisoformat(text).timestamp()))

    # Rounding down onto hour, day and week grids of the wall clock.
    instants = set(plain)
    for when, _, _ in trans:
        instants.update(range(when - 26 * HOUR, when + 26 * HOUR + 1, 30 * 60))
        instants.update((when - 1, when, when + 1))
        instants.update(range(when - 8 * DAY, when + 8 * DAY + 1, 5 * HOUR))
    for t in sorted(instants):
        for n in (HOUR, DAY, WEEK):
            row("round", t, n, zone.round_down(t, n))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--refresh", action="store_true", help="copy the zone files from the system's tz database")
    ap.add_argument("--system", default="/usr/share/zoneinfo", help="the system's tz database")
    ap.add_argument("--tzpath", default=os.path.join(here, "tzdata"), help="zone files to read")
    ap.add_argument("--out", default=os.path.join(here, "data"))
    args = ap.parse_args()
    if args.refresh:
        with open(os.path.join(args.system, "tzdata.zi")) as f:
            version = f.readline().split()[-1]
        for name in ZONES + LIMIT_ZONES:
            target = os.path.join(args.tzpath, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copyfile(os.path.realpath(os.path.join(args.system, name)), target)
        with open(os.path.join(args.tzpath, "VERSION"), "w") as f:
            f.write(version + "\n")
    zoneinfo.reset_tzpath(to=[os.path.abspath(args.tzpath)])
    with open(os.path.join(args.tzpath, "VERSION")) as f:
        version = f.read().strip()
    os.makedirs(args.out, exist_ok=True)
    for name in ZONES:
        zone = Zone(name)
        path = os.path.join(args.out, name.replace("/", "_") + ".txt")
        with open(path, "w") as out:
            out.write(f"# Written by oracle.py from tz database {version}; do not edit.\n")
            out.write("# zone <name> | text <zone record> | offset <from utc> <seconds> <summer>\n")
            out.write("# end <utc> | local <wall> <utc> <shown> | parse <text> <utc> | round <utc> <span> <utc>\n")
            write_table(zone, out)


if __name__ == "__main__":
    main()
