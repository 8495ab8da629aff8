#!/usr/bin/env python3
"""How long skarvolt-verify takes over a large log, and what bounds it: a server of its own
on 127.0.0.1 (its SQLite file in a scratch folder under $TMPDIR, or /tmp) is sent RUNS runs
of 1,000 to 1,199 ticks (the long run's first part, then let fall with two taps, each run
one of its own), 500 to a submission; then skarvolt-verify checks it all, and the log alone
(every entry downloaded and hashed into the root, here in Python) is timed beside it.

    bench/verify_bench.py build-dev/skarvolt-server build-dev/skarvolt-verify [RUNS]
"""

import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
LONG = os.path.join(HERE, "..", "tests", "sim", "long.script")
PER_SUBMISSION = 500
VARIANTS = 200


def cut(lines, ticks):
    """The long run flown for ticks ticks."""
    out, flown = [], 0
    for line in lines:
        if flown >= ticks:
            break
        if not line or line.startswith("#"):
            continue
        if line.startswith("tick "):
            take = min(int(line[5:]), ticks - flown)
            flown += take
            out.append(f"tick {take}")
        else:
            out.append(line)
    return "\n".join(out) + "\n"


def run(cuts, n):
    """The n-th run: a cut, then let fall with two taps, at moments and of lengths of its own."""
    first, second = 1 + n // VARIANTS % 5, 1 + n // (VARIANTS * 5) % 10
    held = 1 + n // (VARIANTS * 50) % 10
    return (cuts[n % VARIANTS] + f"release\ntick {first}\npress\ntick {held}\n"
            f"release\ntick {second}\npress\ntick 1\nrelease\ntick 1000\nframe\n")


def main():
    server, verify = sys.argv[1], sys.argv[2]
    runs = int(sys.argv[3]) if len(sys.argv) > 3 else 100_000
    with open(LONG) as f:
        lines = f.read().splitlines()
    # Cuts 5 ticks apart, and the first tap within 5 ticks of the cut: no two runs are one
    # (a cut that ends with the button let go runs on into the fall that follows).
    cuts = [cut(lines, 1000 + 5 * v) for v in range(VARIANTS)]
    scratch = tempfile.mkdtemp(prefix="skarvolt-verify-bench-", dir=os.environ.get("TMPDIR"))
    process = subprocess.Popen([server, "--listen", "127.0.0.1:0", "--data", scratch, "--quiet",
                                "--max-per-minute", "0"], stdout=subprocess.PIPE)
    try:
        first = process.stdout.readline().decode()
        url = "http://" + first.split("http://")[1].split(",")[0]
        started = time.monotonic()
        entered = 0
        for at in range(0, runs, PER_SUBMISSION):
            body = "# Skarvolt 1.1 recording\n" + "".join(
                run(cuts, n) for n in range(at, min(runs, at + PER_SUBMISSION)))
            request = urllib.request.Request(f"{url}/api/runs?name=bench{at // PER_SUBMISSION}",
                                             data=body.encode(), method="POST",
                                             headers={"Content-Type": "text/plain"})
            with urllib.request.urlopen(request, timeout=600) as answer:
                entered += sum(1 for r in json.load(answer)["runs"])
        print(f"{entered} runs sent in {time.monotonic() - started:.1f} s")

        started = time.monotonic()
        done = subprocess.run([verify, url], capture_output=True, text=True)
        took = time.monotonic() - started
        print(f"skarvolt-verify: {took:.1f} s: {done.stdout.strip() or done.stderr.strip()}")

        started = time.monotonic()
        with urllib.request.urlopen(f"{url}/api/log/checkpoint") as answer:
            size = int(answer.read().decode().split("\n")[1])
        hashes = []
        while len(hashes) < size:
            with urllib.request.urlopen(f"{url}/api/log/entries?start={len(hashes)}&end={size - 1}") as answer:
                for entry in json.load(answer)["entries"]:
                    hashes.append(hashlib.sha256(b"\0" + base64.b64decode(entry["leaf"])).digest())
        while len(hashes) > 1:
            hashes = [hashlib.sha256(b"\1" + hashes[i] + hashes[i + 1]).digest()
                      if i + 1 < len(hashes) else hashes[i] for i in range(0, len(hashes), 2)]
        print(f"the log alone (every entry downloaded and hashed): {time.monotonic() - started:.1f} s")
    finally:
        process.terminate()
        process.wait()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
