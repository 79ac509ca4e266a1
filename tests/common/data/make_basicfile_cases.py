#!/usr/bin/env python3
"""Builds basicfile_cases.txt: the results Python's buffered binary files give
for sequences of BasicFile operations on basicfile_fixture.bin.

BasicFile's own rules are applied on top of Python's: readLine drops the LF and
every CR; seek origin 1 is the end and 2 the current position (Python's whence
2 and 1); eof is tell() >= size. Run it from this folder after changing the
fixture or the case list, and commit both files.

Table lines (tab-separated): name, mode, operations (';'), results (';'),
final file content in hex. Operations: L readLine -> hex; R n read -> hex;
T tell -> number; E eof -> 0/1; S off origin seek -> ok/fail; W hex write -> ok.
"""
import io
import os
import random
import shutil
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURE = os.path.join(HERE, "basicfile_fixture.bin")
TABLE = os.path.join(HERE, "basicfile_cases.txt")

WHENCE = {0: 0, 1: 2, 2: 1}


def run(mode, ops):
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "f")
        shutil.copyfile(FIXTURE, path)
        results = []
        with open(path, mode) as f:
            for op in ops:
                parts = op.split(" ")
                kind = parts[0]
                if kind == "L":
                    line = f.readline()
                    if line.endswith(b"\n"):
                        line = line[:-1]
                    results.append(line.replace(b"\r", b"").hex())
                elif kind == "R":
                    results.append(f.read(int(parts[1])).hex())
                elif kind == "T":
                    results.append(str(f.tell()))
                elif kind == "E":
                    pos = f.tell()
                    f.flush()
                    size = os.fstat(f.fileno()).st_size
                    results.append("1" if pos >= size else "0")
                elif kind == "S":
                    try:
                        f.seek(int(parts[1]), WHENCE[int(parts[2])])
                        results.append("ok")
                    except (OSError, ValueError):
                        results.append("fail")
                elif kind == "W":
                    f.write(bytes.fromhex(parts[1]))
                    results.append("ok")
                else:
                    raise ValueError(op)
        with open(path, "rb") as f:
            final = f.read().hex()
    return results, final


HAND = [
    ("lines-to-end", "rb", ["L"] * 14 + ["E", "T"]),
    ("read-ahead-hidden-from-tell", "rb", ["R 2", "T", "R 3", "T", "E"]),
    ("short-read-at-end", "rb", ["S -5 1", "R 100", "T", "E", "R 4", "L"]),
    ("seek-from-end", "rb", ["S -4 1", "T", "L", "E"]),
    ("seek-current-after-readline", "rb", ["L", "S 0 2", "T", "S 3 2", "T", "L", "S -2 2", "L"]),
    ("seek-current-backwards-into-read-ahead", "rb", ["L", "L", "S -6 2", "R 6", "T"]),
    ("negative-seek-fails-and-keeps-position", "rb", ["L", "S -1 0", "T", "S -100000 1", "T", "S -100000 2", "T", "L"]),
    ("seek-past-end", "rb", ["S 10 1", "T", "E", "L", "R 5", "T"]),
    ("mixed-read-and-readline", "rb", ["R 7", "L", "R 1", "L", "T", "L", "L"]),
    ("cr-at-line-end-and-alone", "rb", ["S 0 0"] + ["L", "T"] * 8),
    ("write-after-buffered-read", "r+b", ["L", "W 58595a", "T", "L", "S 0 0", "L", "L"]),
    ("write-after-read-count", "r+b", ["R 3", "W 2d", "T", "R 2", "T"]),
    ("read-after-write", "r+b", ["W 41424344", "T", "L", "T"]),
    ("seek-current-after-write", "r+b", ["W 3132", "S 1 2", "W 33", "T", "S 0 0", "R 5"]),
    ("write-past-end-fills-gap", "r+b", ["S 3 1", "W 5a", "T", "E", "S -5 1", "R 10"]),
    ("write-then-eof", "w+b", ["E", "W 610d0a62", "E", "T", "S 0 0", "E", "L", "L", "E", "L"]),
    ("truncated-by-wplus", "w+b", ["T", "L", "R 4", "E", "W 78", "S 0 0", "R 4"]),
]


def random_ops(rng, mode, size):
    ops = []
    for _ in range(rng.randint(6, 16)):
        k = rng.random()
        if k < 0.3:
            ops.append("L")
        elif k < 0.5:
            ops.append("R %d" % rng.choice([0, 1, 2, 5, 17, 40, 1000]))
        elif k < 0.6:
            ops.append("T")
        elif k < 0.68:
            ops.append("E")
        elif k < 0.88 or mode == "rb":
            origin = rng.choice([0, 1, 2])
            if origin == 0:
                off = rng.randint(0, size + 5)
            elif origin == 1:
                off = rng.randint(-size, 3)
            else:
                off = rng.randint(-20, 20)
            ops.append("S %d %d" % (off, origin))
        else:
            ops.append("W " + bytes(rng.choice(b"ab\r\n") for _ in range(rng.randint(1, 4))).hex())
    return ops


def main():
    size = os.path.getsize(FIXTURE)
    cases = list(HAND)
    rng = random.Random(20260107)
    for i in range(60):
        mode = ("rb", "r+b", "w+b")[i % 3]
        cases.append(("random-%02d" % i, mode, random_ops(rng, mode, size)))
    with open(TABLE, "w") as out:
        for name, mode, ops in cases:
            results, final = run(mode, ops)
            out.write("\t".join([name, mode, ";".join(ops), ";".join(results), final]) + "\n")


if __name__ == "__main__":
    main()
