#!/usr/bin/env python3
"""Writes calendar.txt, the expected calendar of the core library's dates.

Python's datetime does all the calendar work; the C++ tests read the committed
table and need no Python. Run from anywhere:

    python3 tests/corelib/data/calendar_oracle.py

Each line: year month day hour minute second millisecond count weekday
yearday week, where
- count is milliseconds with 1900-01-01T00:00:00.000 at one whole day
  (day number 1), so 1899-12-31 is day 0;
- weekday is 0 for Monday to 6 for Sunday;
- week is the ISO week, except that 29-31 December in ISO week 1 of the next
  year are week 53.
"""

import os
import random
from datetime import date, datetime, timedelta

BASE = date(1900, 1, 1).toordinal() - 1  # day number 0


def row(dt):
    d = dt.date()
    days = d.toordinal() - BASE
    count = (((days * 24 + dt.hour) * 60 + dt.minute) * 60 + dt.second) * 1000 + dt.microsecond // 1000
    iso_year, iso_week, _ = d.isocalendar()
    week = iso_week
    if d.month == 12 and iso_week == 1:
        week = 53
    yday = d.timetuple().tm_yday
    return "%d %d %d %d %d %d %d %d %d %d %d" % (
        d.year, d.month, d.day, dt.hour, dt.minute, dt.second, dt.microsecond // 1000,
        count, d.weekday(), yday, week)


def main():
    rng = random.Random(20240611)
    stamps = set()
    # The turn of every year from 1900 to 2100, where the week numbers change.
    for year in range(1900, 2101):
        for offset in range(-4, 4):
            d = date(year, 1, 1) + timedelta(days=offset)
            if d.year >= 1900:
                stamps.add(datetime(d.year, d.month, d.day))
    # The days around the end of February in century and other years.
    for year in (1900, 1904, 2000, 2001, 2004, 2096, 2100, 2400, 9996, 9999):
        for offset in range(-1, 3):
            d = date(year, 2, 28) + timedelta(days=offset)
            stamps.add(datetime(d.year, d.month, d.day, 12, 30, 15, 250000))
    stamps.add(datetime(2096, 12, 30, 23, 59, 59, 999000))
    stamps.add(datetime(9999, 12, 31, 23, 59, 59, 999000))
    stamps.add(datetime(1899, 12, 31, 0, 0, 0, 1000))  # count 1
    # Anywhere from 1900 to 9999, at any millisecond.
    first = datetime(1900, 1, 1)
    span = (datetime(9999, 12, 31) - first).days
    for _ in range(600):
        stamps.add(first + timedelta(days=rng.randrange(span), milliseconds=rng.randrange(86400000)))
    out = os.path.join(os.path.dirname(os.path.abspath(__file__)), "calendar.txt")
    with open(out, "w") as f:
        for dt in sorted(stamps):
            f.write(row(dt) + "\n")


if __name__ == "__main__":
    main()
