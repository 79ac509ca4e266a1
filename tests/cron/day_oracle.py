#!/usr/bin/env python3
"""Writes data/day.txt: a day of the scheduler's main loop and when it starts each job.

An independent oracle of the loop, built on the scheduling oracle of
schedule/oracle.py (its zone arithmetic, grid reset and next-run rule), with
the loop's own rules written out below from the scheduler's definition, not
from the C++ code. The test reads the committed table and needs no Python.

    python3 tests/cron/day_oracle.py

The day runs on a simulated clock in which only the loop's sleeps move time,
and job threads run for whole simulated seconds:
- The jobs are reset when the day begins; then the loop makes a pass at once
  and after each sleep.
- A pass: the check time is now. Every active job is checked: an ended
  instance of a failed run moves the job's run time by the retry delay while
  retries are left; a running instance whose deadline (its start plus the
  time-out) lies before now is stopped politely, which the overrunning job
  ignores, so it is terminated after the 10 s grace; ended instances leave
  the job. Then every job whose run time is not after the check time is run,
  the earliest first, each once: it starts an instance unless it is at its
  concurrency limit (ended instances not yet collected count), and moves to
  its next grid point in either case.
- The sleep: 60 s after the previous wake-up, 30 s when that fell after
  second 30, in steps of 500 ms.
The day ends when the next step would pass the hold instant.
"""

import os
import sys
import zoneinfo

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "schedule"))
import oracle  # noqa: E402

ZONE = "Europe/Berlin"
# Sunday 2026-03-29 00:00:05 local time, the day clocks go forward.
START_MS = 1774738805 * 1000
DAY_MS = 86400 * 1000
HOLD_MS = START_MS + DAY_MS - 500
TIMEOUT_GRACE_MS = 10000
FOREVER = -1

# name, period, offset, spread, timeout, retry delay, retries, concurrency,
# run seconds (FOREVER: until killed, ignoring the stop message), exit code,
# draws of the random generator (only one job has a spread, so the draws of
# the process come in the order of its runs).
JOBS = [
    ("hourly", 3600, 300, 0, 0, 0, 0, 0, 0, 0, []),
    ("every2", 120, 0, 0, 0, 0, 0, 0, 0, 0, []),
    ("daily", 86400, 6 * 3600, 600, 0, 0, 0, 0, 0, 0, [4321, 32767]),
    ("retry", 3600, 600, 0, 0, 3000, 3, 0, 0, 1, []),
    ("overrun", 3600, 21 * 60, 0, 600, 0, 0, 0, FOREVER, 0, []),
    ("long", 3600, 40 * 60, 0, 0, 0, 0, 1, 9000, 0, []),
]


class Job:
    def __init__(self, row):
        (self.name, self.period, self.offset, self.spread, self.timeout, self.retry_delay,
         self.retries, self.max_concurrent, self.run_seconds, self.exit_code, self.draws) = row
        self.draw_list = list(row[10])
        self.instances = []
        self.base = self.run = None

    def random_part(self):
        if self.spread <= 0:
            return 0
        return oracle.random_part(self.spread, self.draw_list.pop(0))


class Instance:
    def __init__(self, job, wall):
        self.start = wall
        self.end = None if job.run_seconds == FOREVER else wall + job.run_seconds * 1000
        self.deadline = wall // 1000 + job.timeout if job.timeout > 0 else None

    def ended(self, wall):
        return self.end is not None and self.end <= wall


def simulate(zone, jobs):
    events = []
    wall = START_MS
    now = wall // 1000
    for job in jobs:
        job.base = zone.round_down(now, job.period)
        job.base, job.run = oracle.next_run(job.base, job.period, job.offset, job.random_part(), now, True)
    last_wake = sleep_clock = now
    while True:
        check = wall // 1000
        for job in sorted(jobs, key=lambda j: -j.run):
            now = wall // 1000
            for inst in list(job.instances):
                if inst.ended(wall):
                    if job.exit_code != 0 and job.retry_delay > 0 and job.retries != 0:
                        job.run += job.retry_delay
                        job.retries -= 1
                elif inst.deadline is not None and inst.deadline < now:
                    wall += TIMEOUT_GRACE_MS
                    job.instances.remove(inst)
                    events.append(("kill", job.name, wall // 1000))
            job.instances = [i for i in job.instances if not i.ended(wall)]
        handled = set()
        while True:
            due = [j for j in jobs if j.run <= check and j.name not in handled]
            if not due:
                break
            job = min(due, key=lambda j: j.run)
            handled.add(job.name)
            if job.max_concurrent and len(job.instances) >= job.max_concurrent:
                events.append(("refuse", job.name, wall // 1000))
            else:
                job.instances.append(Instance(job, wall))
                events.append(("start", job.name, wall // 1000))
            job.base, job.run = oracle.next_run(job.base, job.period, job.offset, job.random_part(),
                                                wall // 1000, False)
        span = 60 if sleep_clock % 60 <= 30 else 30
        until = last_wake + span
        sleep_clock = wall // 1000
        while until > sleep_clock:
            if wall + 500 > HOLD_MS:
                return events
            wall += 500
            sleep_clock = wall // 1000
        last_wake = wall // 1000


def main():
    zoneinfo.reset_tzpath(to=[os.path.abspath(os.path.join(HERE, "..", "common", "zone", "tzdata"))])
    zone = oracle.Zone(ZONE)
    jobs = [Job(row) for row in JOBS]
    events = simulate(zone, jobs)
    path = os.path.join(HERE, "data", "day.txt")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(f"# A day of the main loop in {ZONE}, written by day_oracle.py.\n")
        out.write("# day <start ms> <hold ms>: the clock starts at <start ms>; the loop is held\n")
        out.write("#   at the step that would pass <hold ms>.\n")
        out.write("# job <name> <period> <offset> <spread> <timeout> <retry delay> <retries>\n")
        out.write("#   <concurrency> <run seconds, -1 until killed> <exit code> <draws: - or v,v,...>\n")
        out.write("# start|refuse|kill <name> <instant, seconds since 1970> <local text>\n")
        out.write(f"day {START_MS} {HOLD_MS}\n")
        for row in JOBS:
            out.write("job %s %d %d %d %d %d %d %d %d %d %s\n" % (
                row[0], *row[1:10], ",".join(map(str, row[10])) or "-"))
        for kind, name, t in events:
            out.write(f"{kind} {name} {t} {zone.text(t)}\n")
    print(f"{path}: {len(events)} events")


if __name__ == "__main__":
    main()
