#!/usr/bin/python3
"""Draws the pilot's learning curve for the README from the logs of its training stages
(what `examples/policy.py train` prints, each stage going on from the last): the median
score of the search's mean policy in the 100 tunnels it is checked in, against the minutes
of training, beside the marks it is measured against. Needs matplotlib (Debian's
python3-matplotlib).

    /usr/bin/python3 examples/pilot/plot_curve.py docs/pilot-curve.png examples/pilot/first-stage.log \
        examples/pilot/second-stage.log examples/pilot/third-stage.log examples/pilot/fourth-stage.log
"""

import re
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

CONTROLLER = 2371   # examples/policy.py controller --seeds 4000000000-4000000099
MARK = 8175         # the best hand-made controller's median the pilot must beat


def main():
    picture, logs = sys.argv[1], sys.argv[2:]
    minutes, medians, stages = [], [], []
    offset = 0.0
    for log in logs:
        seconds = 0.0
        with open(log, encoding="ascii") as f:
            for line in f:
                found = re.match(r"generation +\d+ +(\d+) s .*", line)
                if not found:
                    continue
                seconds = float(found.group(1))
                median = re.search(r"median of \d+ other tunnels +(\d+)", line)
                if median:
                    minutes.append((offset + seconds) / 60)
                    medians.append(float(median.group(1)))
        offset += seconds
        stages.append(offset / 60)
    fig, ax = plt.subplots(figsize=(6.4, 3.6), dpi=100)
    ax.plot(minutes, medians, marker="o", markersize=3, color="#1a7f37",
            label="learned pilot (median of 100 new tunnels)")
    ax.axhline(MARK, color="#cf222e", linestyle="--", label=f"mark to beat ({MARK:,})")
    ax.axhline(CONTROLLER, color="#6e7781", linestyle=":",
               label=f"reactive controller ({CONTROLLER:,})")
    for end in stages[:-1]:
        ax.axvline(end, color="#8c959f", linewidth=0.8)
    ax.set_xlabel("minutes of training (2 shared cores; a line where a stage goes on)")
    ax.set_ylabel("median score")
    ax.set_ylim(0, max(medians + [MARK]) * 1.1)
    ax.grid(alpha=0.3)
    ax.legend(loc="lower right", fontsize=8)
    fig.tight_layout()
    fig.savefig(picture)


if __name__ == "__main__":
    main()
