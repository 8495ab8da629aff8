"""The learned pilot, examples/policy.py: a training of a few seconds writes a weights file
that evaluate reads back and flies, printing a line per seed and the median last, with
recordings that the simulator replays to their scores; the shipped pilot and the
controller give the README's medians in the tunnels it measures them in; the page's C++
pilot flies exactly as policy.py does; and what is no pilot or no range of seeds is
refused."""

import os
import re
import statistics
import subprocess
import sys
import tempfile
import unittest

from support import recording_header, replay

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
POLICY = os.path.join(SOURCE, "examples", "policy.py")
SHIPPED = os.path.join(SOURCE, "examples", "pilot", "pilot.txt")
# The pilot of the view before the steady thrusts were in it, and what it scored in the
# tunnels of seeds 20 to 27 when that was the view.
EARLIER = os.path.join(SOURCE, "examples", "pilot", "second-stage.txt")
EARLIER_SCORES = [5886, 4958, 6976, 6846, 10357, 6881, 3496, 4646]
PILOT_FLY = os.environ.get("SKARVOLT_PILOT_FLY")
# Tunnels the README measures the shipped pilot in (no training ever flew them, nor chose
# among pilots there), and the medians it gives there for the pilot and the hand-made
# reactive controller.
MEASURED = "4000000000-4000000099"
SHIPPED_MEDIAN = 9237
CONTROLLER_MEDIAN = 2371


def policy(*args, check=True):
    return subprocess.run([sys.executable, POLICY, *args], capture_output=True, text=True,
                          check=check)


def scores_of(stdout):
    """The (seed, score) of each line and the median of the last, checking the form."""
    lines = stdout.splitlines()
    pairs = [tuple(int(x) for x in re.fullmatch(r"seed (\d+) score (\d+)", line).groups())
             for line in lines[:-1]]
    median = float(re.fullmatch(r"median (\d+(?:\.\d+)?)", lines[-1]).group(1))
    return pairs, median


class Policy(unittest.TestCase):
    def setUp(self):
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        self.scratch = scratch.name

    def test_a_short_training_writes_a_pilot_that_evaluate_flies_and_records(self):
        weights = os.path.join(self.scratch, "pilot.txt")
        curve = os.path.join(self.scratch, "curve.txt")
        done = policy("train", "--minutes", "0", "--population", "4", "--tunnels", "2",
                      "--max-ticks", "300", "--check-every", "1", "--check-tunnels", "3",
                      "--check-ticks", "300", "--out", weights, "--curve", curve)
        self.assertIn("generation    1", done.stdout)
        with open(weights, encoding="ascii") as f:
            text = f.read()
        self.assertIn("# Made by: examples/policy.py train --minutes 0", text)
        self.assertRegex(text, r"# after [\d.]+ minutes of training on \d+ cores, \d+ steps")
        with open(curve, encoding="ascii") as f:
            self.assertEqual(f.readline().split(), ["seconds", "steps", "median"])
            self.assertEqual(len(f.readlines()), 1)

        folder = os.path.join(self.scratch, "runs")
        pairs, median = scores_of(policy("evaluate", "--weights", weights, "--seeds", "10-14",
                                         "--record", folder).stdout)
        self.assertEqual([seed for seed, _ in pairs], [10, 11, 12, 13, 14])
        self.assertEqual(median, statistics.median(score for _, score in pairs))
        self.assertEqual(sorted(os.listdir(folder)), [f"seed-{s}.txt" for s in range(10, 15)])
        header = recording_header()
        for seed, score in pairs:
            with self.subTest(seed=seed):
                with open(os.path.join(folder, f"seed-{seed}.txt"), encoding="ascii") as f:
                    recording = f.read()
                self.assertTrue(recording.startswith(header + f"seed {seed}\n"))
                ticks, crash = replay(recording)
                self.assertEqual((len(ticks), crash), (score, score))

    def test_a_pilot_of_the_earlier_view_flies_as_it_did_and_trains_on(self):
        sys.path.insert(0, os.path.dirname(POLICY))
        self.addCleanup(sys.path.remove, os.path.dirname(POLICY))
        import policy as module
        theta, seen = module.load(EARLIER, widen=True)
        self.assertEqual(seen, module.VIEW - 2)
        seeds = list(range(20, 28))
        scores, _, _ = module.fly(lambda x, rows: module.decide(theta[None, :], x, len(seeds), rows),
                                  seeds, max_ticks=module.MAX_TICKS)
        self.assertEqual(scores.tolist(), EARLIER_SCORES)

        refused = policy("evaluate", "--weights", EARLIER, "--seeds", "1-2", check=False)
        self.assertNotEqual(refused.returncode, 0)
        self.assertIn("not a pilot for this view", refused.stderr)
        weights = os.path.join(self.scratch, "pilot.txt")
        policy("train", "--minutes", "0", "--start", EARLIER, "--new-spread", "0.3",
               "--population", "4", "--tunnels", "2", "--max-ticks", "300", "--check-every", "1",
               "--check-tunnels", "2", "--check-ticks", "300", "--out", weights)
        self.assertEqual(module.load(weights)[0].shape, theta.shape)

    def test_the_shipped_pilot_flies_the_measured_tunnels_as_the_readme_says(self):
        pairs, median = scores_of(policy("evaluate", "--seeds", MEASURED).stdout)
        self.assertEqual(len(pairs), 100)
        self.assertEqual(median, SHIPPED_MEDIAN)
        _, controller = scores_of(policy("controller", "--seeds", MEASURED).stdout)
        self.assertEqual(controller, CONTROLLER_MEDIAN)
        self.assertGreater(median, 3 * controller)

    @unittest.skipUnless(PILOT_FLY, "the page's pilot is built by the CMake build")
    def test_the_pages_pilot_flies_as_policy_py_does(self):
        folder = os.path.join(self.scratch, "runs")
        pairs, _ = scores_of(policy("evaluate", "--seeds", "20-27", "--record", folder).stdout)
        done = subprocess.run([PILOT_FLY, SHIPPED, "20", "27"], capture_output=True, text=True,
                              check=True)
        lines = done.stdout.splitlines(keepends=True)
        self.assertEqual("".join(lines[:8]), "".join(f"seed {s} score {n}\n" for s, n in pairs))
        with open(os.path.join(folder, "seed-27.txt"), encoding="ascii") as f:
            self.assertEqual(recording_header() + "".join(lines[8:]), f.read())

    def test_what_is_no_pilot_or_no_range_of_seeds_is_refused(self):
        with open(SHIPPED, encoding="ascii") as f:
            good = f.read()
        cut = good[:good.rindex("w2")]
        bad_files = {"cut short": cut, "another view": good.replace(" view 34 ", " view 33 "),
                     "a word among the numbers": good.replace("\nb1 8\n", "\nb1 8\nx ")}
        for name, text in bad_files.items():
            with self.subTest(weights=name):
                path = os.path.join(self.scratch, "bad.txt")
                with open(path, "w", encoding="ascii") as f:
                    f.write(text)
                done = policy("evaluate", "--weights", path, "--seeds", "1-2", check=False)
                self.assertNotEqual(done.returncode, 0)
                self.assertEqual(done.stdout, "")
                self.assertIn(path, done.stderr.strip().splitlines()[-1])
                if PILOT_FLY:
                    flown = subprocess.run([PILOT_FLY, path, "1", "1"], capture_output=True,
                                           text=True)
                    self.assertEqual((flown.returncode, flown.stdout), (1, ""))
        for seeds in ("5-3", "1", "a-b", "0-4294967296"):
            with self.subTest(seeds=seeds):
                done = policy("evaluate", "--seeds", seeds, check=False)
                self.assertEqual(done.returncode, 2)
                self.assertIn("--seeds", done.stderr)


if __name__ == "__main__":
    unittest.main()
