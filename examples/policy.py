#!/usr/bin/python3
"""A learned pilot for Skarvolt: trains a small policy with NumPy alone and flies it in
tunnels it has never seen.

    PYTHONPATH=build/python /usr/bin/python3 examples/policy.py train [--minutes 20] [--out FILE]
    PYTHONPATH=build/python /usr/bin/python3 examples/policy.py evaluate --seeds A-B [--record DIR]
    PYTHONPATH=build/python /usr/bin/python3 examples/policy.py controller --seeds A-B

The policy holds the button while one number is positive: a linear term plus a layer of
tanh units over the pilot's view of the tunnel (`view` below), made from the environment's
observation. Training is a cross-entropy search: each generation flies every candidate
through the same fresh tunnels, side by side in one VectorEnv, and moves the search's mean
and spread towards the best candidates. `evaluate` flies the saved policy once in each
tunnel of a range of seeds and can write each episode's recording; `controller` flies the
hand-made reactive controller the policy is measured against.
"""

import argparse
import math
import os
import sys
import time

import numpy as np

import skarvolt

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_WEIGHTS = os.path.join(HERE, "pilot", "pilot.txt")
MAGIC = "skarvolt-pilot 1"

THRUST = 0.001          # the game's change of speed per tick, screen units
VELOCITY_SCALE = 20.0   # the observation's speed is the game's times this
BLOCK_SPACING = 50      # ticks between two blocks; the observation's block distance is in these
LOOKAHEAD = 8           # wall samples in the observation, every STEP columns from the ship's own
STEP = 8
SIGHT = STEP * (LOOKAHEAD - 1)  # the farthest column ahead the observation shows
HIDDEN = 8
THRUSTS = 3.0  # the steady thrusts the view tells apart, either way (the ship has one)
# The longest episode evaluate flies, as the page's pilot: far beyond any run flown yet, and
# an end for a pilot that would never crash.
MAX_TICKS = 1000000


class Sight:
    """What the pilot sees of N games: the walls of every column from the ship's own to 56
    ahead, kept from one step to the next, and its view of them (`see`).

    The environment gives the walls of every 8th column only (0, 8, ..., 56 ahead), and a
    block's gap can be narrower than the walls move between two samples. But the tunnel
    moves one column a tick, so every column in sight passes each sampled distance in turn:
    keeping the walls it has been shown (as heights in the window, which stay put while the
    ship moves), the pilot knows them all after a few ticks, exactly where it needs them."""

    def __init__(self, n):
        self.ceiling = np.zeros((n, SIGHT + 1))
        self.floor = np.zeros((n, SIGHT + 1))
        self.fresh = np.ones(n, dtype=bool)
        self.rows = np.arange(n)  # the games whose walls are kept, in order

    def see(self, obs, rows=None):
        """The pilot's view of games rows (all of them by default), from the observations
        of all (N, 22): (len(rows), VIEW). A game left out of a look is never looked at
        again (its episode is over)."""
        if rows is not None and len(rows) < len(self.rows):
            keep = np.searchsorted(self.rows, rows)
            self.ceiling, self.floor = self.ceiling[keep], self.floor[keep]
            self.fresh, self.rows = self.fresh[keep], self.rows[keep]
        if len(self.rows) < len(obs):
            obs = obs[self.rows]
        y = obs[:, 0].astype(np.float64)
        walls = obs[:, 6:6 + 2 * LOOKAHEAD].astype(np.float64) + y[:, None]
        # A step brings every column one nearer; the sampled ones are written anew.
        self.ceiling[:, :-1] = self.ceiling[:, 1:]
        self.floor[:, :-1] = self.floor[:, 1:]
        self.ceiling[:, ::STEP] = walls[:, 0::2]
        self.floor[:, ::STEP] = walls[:, 1::2]
        if self.fresh.any():
            # A new episode: between the samples, a straight line.
            fresh = np.flatnonzero(self.fresh)
            for d in range(SIGHT + 1):
                k = min(d // STEP, LOOKAHEAD - 2)
                t = (d - k * STEP) / STEP
                for mine, theirs in ((self.ceiling, walls[:, 0::2]), (self.floor, walls[:, 1::2])):
                    mine[fresh, d] = theirs[fresh, k] * (1 - t) + theirs[fresh, k + 1] * t
            self.fresh[:] = False
        return view(obs, self.ceiling, self.floor)


def view(obs, ceiling_map, floor_map):
    """The pilot's view, from the observations (N, 22) and the walls of every column in
    sight (N, 57 each, heights in the window): (N, VIEW) floats.

    What decides a press is how far the ship is from where it should be and whether it can
    still get there. With a fixed thrust either way, the ship stops from a speed v within
    v * |v| / (2 * THRUST), so the view gives, for each aim, the aim's offset beside the
    speed at which the ship should be closing in on it, sign(e) * sqrt(2 * THRUST * |e|),
    less its own. The aims: the middle of the passage around each 8th column (between the
    lowest ceiling and the highest floor from 4 columns before it to 3 after, the window's edges being
    walls too), and past the next block, the middle of the wider way round it. Last, the
    most and the least steady thrust that would take the ship past every column in sight:
    they tell at once of a wall the aims' middles pass over, and of how hard it presses."""
    n = len(obs)
    y = obs[:, 0].astype(np.float64)
    v = obs[:, 1].astype(np.float64) / VELOCITY_SCALE
    ceiling_all = np.minimum(ceiling_map, 1.0) - y[:, None]
    floor_all = np.maximum(floor_map, -1.0) - y[:, None]
    # Around each 8th column k * 8: the columns k * 8 - 4 to k * 8 + 3 that are in sight.
    edge = STEP // 2
    around = np.r_[[0] * edge, np.arange(SIGHT + 1), [SIGHT] * (STEP * LOOKAHEAD - SIGHT - 1 - edge)]
    ceiling = ceiling_all[:, around].reshape(n, LOOKAHEAD, STEP).min(axis=2)
    floor = floor_all[:, around].reshape(n, LOOKAHEAD, STEP).max(axis=2)
    middle = (ceiling + floor) / 2
    half = (ceiling - floor) / 2
    # The block covers its own column and the two after it; while the ship is in it, the
    # columns still to come.
    own = np.rint(obs[:, 3].astype(np.float64) * BLOCK_SPACING).astype(int)
    columns = np.clip(own[:, None] + np.arange(3), 0, SIGHT)
    ceil_b = np.take_along_axis(ceiling_all, columns, axis=1).min(axis=1)
    floor_b = np.take_along_axis(floor_all, columns, axis=1).max(axis=1)
    low, high = obs[:, 4].astype(np.float64), obs[:, 5].astype(np.float64)
    above, below = ceil_b - high, low - floor_b
    # The wider way, less how far off it is: so that with two ways alike the ship keeps to
    # the one it has begun to take, not turning back and forth between them.
    aim_above, aim_below = (high + ceil_b) / 2, (low + floor_b) / 2
    go_above = above - np.abs(aim_above) > below - np.abs(aim_below)
    block_aim = np.where(go_above, aim_above, aim_below)
    aims = np.concatenate([middle, block_aim[:, None]], axis=1)
    # The speed to be closing in at, for each aim, less the speed the ship has.
    closing = np.sign(aims) * np.sqrt(2 * THRUST * np.abs(aims)) - v[:, None]
    near = np.clip(1 - obs[:, 3:4].astype(np.float64), 0, 1)  # 1 at the block, 0 a spacing away
    # The thrust the ship may keep to, at most and at least, so as to pass every column in
    # sight: column d is the ship's own after d ticks, where a steady thrust a has moved it
    # d * v + a * d * (d + 1) / 2. In the block's columns the wall on the side it leaves
    # closes down onto the block. In thrusts, and as far as they matter: the ship has
    # one thrust either way.
    d = np.arange(1, SIGHT + 1)
    in_block = (d >= own[:, None]) & (d <= own[:, None] + 2)
    ceiling_d = np.where(in_block & ~go_above[:, None], np.minimum(ceiling_all[:, 1:], low[:, None]),
                         ceiling_all[:, 1:])
    floor_d = np.where(in_block & go_above[:, None], np.maximum(floor_all[:, 1:], high[:, None]),
                       floor_all[:, 1:])
    ticks = d * (d + 1) / 2
    most = ((ceiling_d - v[:, None] * d) / ticks).min(axis=1) / THRUST
    least = ((floor_d - v[:, None] * d) / ticks).max(axis=1) / THRUST
    return np.concatenate([
        aims * 4,
        closing * 40,
        closing[:, -1:] * 40 * near,
        half * 4,
        np.maximum(above, below)[:, None] * 4,
        v[:, None] * 40,
        y[:, None],                                 # the ship's height in the window
        obs[:, 2:3].astype(np.float64) * 2 - 1,     # holding or not
        near,
        np.clip(most, -THRUSTS, THRUSTS)[:, None],
        np.clip(least, -THRUSTS, THRUSTS)[:, None],
    ], axis=1)


def _view_size():
    return Sight(1).see(np.zeros((1, skarvolt.OBS_SIZE), dtype=np.float32)).shape[1]


VIEW = _view_size()
NEAR = VIEW - 3  # the block's nearness in the view, before the two thrusts
EARLIER_VIEW = VIEW - 2  # the view before the thrusts, which train --start can widen
# The policy's parameters, in the order the weights file lists them: the linear term and its
# bias, then the tanh layer (weights by input row, biases) and its output weights.
SHAPES = [("linear", (VIEW,)), ("bias", ()), ("w1", (VIEW, HIDDEN)), ("b1", (HIDDEN,)),
          ("w2", (HIDDEN,))]
PARAMS = sum(int(np.prod(s)) for _, s in SHAPES)


def unpack(theta):
    """The parameters of a batch of flat vectors theta (P, PARAMS), by name."""
    out, at = {}, 0
    for name, shape in SHAPES:
        size = int(np.prod(shape))
        out[name] = theta[:, at:at + size].reshape((len(theta),) + shape)
        at += size
    return out


def decide(theta, x, per, rows):
    """Actions of the P networks of theta for the views x of games rows, each network
    flying `per` consecutive games of the batch: game i is flown by network i // per."""
    layers = unpack(theta)
    net = rows // per
    hidden = np.tanh(np.einsum("nv,nvh->nh", x, layers["w1"][net]) + layers["b1"][net])
    out = (np.einsum("nv,nv->n", x, layers["linear"][net]) + layers["bias"][net]
           + np.einsum("nh,nh->n", hidden, layers["w2"][net]))
    return (out > 0).astype(np.uint8)


def fly(act, seeds, max_ticks=None, games_per_seed=1, record=False, num_threads=0):
    """Flies act(views, rows) -> actions of those games once in each game: games_per_seed games for each seed,
    laid out candidate by candidate (game c * len(seeds) + i flies seeds[i]). Returns the
    scores (games,), the steps taken, and with record the recordings of the episodes."""
    seeds = [int(s) for s in seeds]
    n = len(seeds) * games_per_seed
    env = skarvolt.VectorEnv(n, max_episode_ticks=max_ticks, record=record,
                             num_threads=num_threads)
    try:
        obs, _ = env.reset(seed=seeds * games_per_seed)
        sight = Sight(n)
        scores = np.zeros(n)
        running = np.ones(n, dtype=bool)
        recordings = [None] * n
        steps = 0
        while running.any():
            rows = np.flatnonzero(running)
            actions = np.zeros(n, dtype=np.uint8)
            actions[rows] = act(sight.see(obs, rows), rows)
            obs, rewards, terminated, truncated, _ = env.step(actions)
            steps += int(running.sum())
            scores += rewards * running
            ended = running & (terminated | truncated)
            if record:
                for i in np.flatnonzero(ended):
                    recordings[i] = env.recording(int(i))
            running &= ~ended
    finally:
        env.close()
    return scores, steps, recordings


def controller(x, rows=None):
    """The hand-made reactive controller: aim at the middle of the passage 16 columns ahead,
    or within a block's spacing, at the middle of the wider way past the block; hold while
    the ship's speed is below the speed at which it could still brake onto the aim."""
    closing = x[:, LOOKAHEAD + 1: 2 * (LOOKAHEAD + 1)] / 40
    near = x[:, NEAR] > 0.4
    return (np.where(near, closing[:, -1], closing[:, 2]) > 0).astype(np.uint8)


def save(path, theta, note):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    layers = unpack(theta[None, :])
    with open(path, "w", encoding="ascii") as f:
        for line in note:
            f.write(f"# {line}\n")
        f.write(f"{MAGIC} view {VIEW} hidden {HIDDEN}\n")
        for name, shape in SHAPES:
            values = layers[name][0].reshape(-1)
            f.write(f"{name} {len(values)}\n")
            for start in range(0, len(values), 8):
                f.write(" ".join(f"{x:.9g}" for x in values[start:start + 8]) + "\n")


def load(path, widen=False):
    """The flat parameter vector of a weights file written by save, and the size of the view
    it was trained for. With widen, a pilot of an earlier, narrower view (the same numbers
    first, fewer after) is read as one of this view that gives the numbers it did not see
    no weight: it flies as it did."""
    words = []
    with open(path, encoding="ascii") as f:
        for line in f:
            if not line.startswith("#"):
                words.extend(line.split())
    header = " ".join(words[:6])
    view = VIEW
    if widen and words[:3] == f"{MAGIC} view".split() and words[3:4] == [str(EARLIER_VIEW)]:
        view = EARLIER_VIEW
    if header != f"{MAGIC} view {view} hidden {HIDDEN}":
        raise ValueError(f"{path}: not a pilot for this view ({header!r})")
    layers, at = {}, 6
    for name, shape in SHAPES:
        shape = tuple(view if size == VIEW else size for size in shape)
        size = int(np.prod(shape))
        if words[at:at + 2] != [name, str(size)]:
            raise ValueError(f"{path}: expected '{name} {size}', found {' '.join(words[at:at + 2])!r}")
        values = []
        for word in words[at + 2:at + 2 + size]:
            try:
                values.append(float(word))
                if not math.isfinite(values[-1]):
                    raise ValueError
            except ValueError:
                raise ValueError(f"{path}: {word!r} is not a number") from None
        if len(values) != size:
            raise ValueError(f"{path}: the layer {name} ends early")
        layers[name] = np.array(values).reshape(shape)
        at += 2 + size
    if at != len(words):
        raise ValueError(f"{path}: {' '.join(words[at:at + 2])!r} after the last layer")
    theta = []
    for name, shape in SHAPES:
        full = np.zeros(shape)
        full[tuple(slice(0, n) for n in layers[name].shape)] = layers[name]
        theta.append(full.reshape(-1))
    return np.concatenate(theta), view


def seed_range(text):
    try:
        a, b = (int(x) for x in text.split("-"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a range A-B of seeds") from None
    if not 0 <= a <= b < 2**32:
        raise argparse.ArgumentTypeError(f"{text!r}: seeds run from 0 to {2**32 - 1}, A before B")
    return range(a, b + 1)


def report(scores, seeds, recordings=None, record_dir=None):
    for i, seed in enumerate(seeds):
        print(f"seed {seed} score {int(scores[i])}")
        if record_dir:
            with open(os.path.join(record_dir, f"seed-{seed}.txt"), "w", encoding="ascii") as f:
                f.write(recordings[i])
    print(f"median {float(np.median(scores)):g}")


def evaluate(args):
    try:
        theta, _ = load(args.weights)
    except (OSError, ValueError) as error:
        sys.exit(f"policy.py: {error}")
    seeds = list(args.seeds)
    if args.record:
        os.makedirs(args.record, exist_ok=True)
    scores, _, recordings = fly(lambda x, rows: decide(theta[None, :], x, len(seeds), rows), seeds,
                                max_ticks=MAX_TICKS, record=bool(args.record))
    report(scores, seeds, recordings, args.record)


def run_controller(args):
    seeds = list(args.seeds)
    scores, _, _ = fly(controller, seeds, max_ticks=MAX_TICKS)
    report(scores, seeds)


def note(start, steps, median):
    """The comment lines of a weights file: what made it and how long it took."""
    minutes = (time.monotonic() - start) / 60
    return ["A Skarvolt pilot: examples/policy.py reads it, src/platform/web/pilot.cpp flies it.",
            "Made by: " + " ".join(["examples/policy.py"] + sys.argv[1:]),
            f"after {minutes:.1f} minutes of training on {os.cpu_count()} cores, {steps} steps; "
            f"median {median:.0f} in the 100 tunnels it was checked in"]


def train(args):
    rng = np.random.default_rng(args.seed)
    # It learns in tunnels below 2**31 and is checked in a hundred above: the seeds
    # `evaluate` is measured with lie elsewhere again.
    check_seeds = rng.integers(2**31, 2**31 + 2**30, args.check_tunnels)
    # From nothing, or on from a pilot trained before.
    mean, seen = load(args.start, widen=True) if args.start else (np.zeros(PARAMS), VIEW)
    spread = np.full(PARAMS, args.spread)
    if args.new_spread is not None:
        # The weights of the view's numbers that the pilot started from did not see.
        index = unpack(np.arange(PARAMS)[None, :])
        spread[index["linear"][0, seen:]] = args.new_spread
        spread[index["w1"][0, seen:].reshape(-1)] = args.new_spread
    elite = max(2, args.population // 8)
    start = time.monotonic()
    steps = 0
    curve = []
    best_median, best_theta = -1.0, mean.copy()
    for generation in range(1, 10**9):
        seeds = rng.integers(0, 2**31, args.tunnels)
        theta = mean + spread * rng.standard_normal((args.population, PARAMS))
        theta[0] = mean
        scores, taken, _ = fly(lambda x, rows: decide(theta, x, len(seeds), rows), seeds,
                               max_ticks=args.max_ticks, games_per_seed=args.population)
        steps += taken
        fitness = scores.reshape(args.population, len(seeds)).mean(axis=1)
        chosen = theta[np.argsort(fitness)[-elite:]]
        # A little extra spread keeps the search from settling too soon.
        mean, spread = chosen.mean(axis=0), chosen.std(axis=0) + args.noise
        elapsed = time.monotonic() - start
        line = (f"generation {generation:4d}  {elapsed:6.0f} s  {steps / elapsed:9.0f} steps/s  "
                f"best {fitness.max():7.0f}  elite mean {np.sort(fitness)[-elite:].mean():7.0f}")
        last = elapsed > args.minutes * 60
        if generation % args.check_every == 0 or last:
            test, taken, _ = fly(lambda x, rows: decide(mean[None, :], x, len(check_seeds), rows),
                                 check_seeds, max_ticks=args.check_ticks)
            steps += taken
            median = float(np.median(test))
            curve.append((time.monotonic() - start, steps, median))
            line += f"  median of {len(check_seeds)} other tunnels {median:7.0f}"
            if median > best_median:
                # Written at once, so that a training stopped early keeps its best.
                best_median, best_theta = median, mean.copy()
                save(args.out, best_theta, note(start, steps, best_median))
        print(line, flush=True)
        if last:
            break
    minutes = (time.monotonic() - start) / 60
    if args.curve:
        with open(args.curve, "w", encoding="ascii") as f:
            f.write("seconds steps median\n")
            for point in curve:
                f.write(f"{point[0]:.1f} {point[1]} {point[2]:g}\n")
    print(f"{minutes * 60:.0f} s, {steps} steps ({steps / (minutes * 60):.0f} a second); "
          f"the best mean's median {best_median:.0f}; written to {args.out}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    t = commands.add_parser("train", help="train a policy and write its weights")
    t.add_argument("--minutes", type=float, default=20.0, help="time to train")
    t.add_argument("--out", default=DEFAULT_WEIGHTS, help="the weights file to write")
    t.add_argument("--population", type=int, default=48)
    t.add_argument("--tunnels", type=int, default=16, help="tunnels per generation")
    t.add_argument("--max-ticks", type=int, default=15000, help="longest episode while searching")
    t.add_argument("--noise", type=float, default=0.02, help="spread added each generation")
    t.add_argument("--spread", type=float, default=0.5, help="the search's first spread")
    t.add_argument("--start", help="a weights file to start the search from")
    t.add_argument("--new-spread", type=float,
                   help="the first spread of the weights of what the --start pilot did not see")
    t.add_argument("--check-every", type=int, default=5, help="generations between checks")
    t.add_argument("--check-tunnels", type=int, default=100)
    t.add_argument("--check-ticks", type=int, default=30000)
    t.add_argument("--curve", help="write the checks' medians over time to this file")
    t.add_argument("--seed", type=int, default=0)
    e = commands.add_parser("evaluate", help="fly the saved policy once in each tunnel")
    e.add_argument("--seeds", type=seed_range, required=True, help="A-B, both included")
    e.add_argument("--record", help="write each episode's recording into this folder")
    e.add_argument("--weights", default=DEFAULT_WEIGHTS)
    c = commands.add_parser("controller", help="fly the hand-made reactive controller")
    c.add_argument("--seeds", type=seed_range, required=True, help="A-B, both included")
    args = parser.parse_args()
    {"train": train, "evaluate": evaluate, "controller": run_controller}[args.command](args)


if __name__ == "__main__":
    main()
