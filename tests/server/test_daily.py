"""Names claimed by a key, and the boards of the days, against a real store:
SKARVOLT_STORE=sqlite or postgres, as test_api. The day's end is met with a faked clock
(Debian's faketime, preloaded into the server alone)."""

import datetime
import glob
import hashlib
import json
import os
import sqlite3
import time
import unittest

from support import STORE, Server, Stores, recording

FAKETIME = (glob.glob("/usr/lib/*/faketime/libfaketime.so.1") + [None])[0]
stores = Stores()
setUpModule, tearDownModule = stores.start, stores.stop


def held(seed):
    return recording(f"seed {seed}\npress\ntick 100\nframe\n")


def released(seed):
    return recording(f"seed {seed}\npress\ntick 25\nrelease\ntick 300\nframe\n")


# Runs of other inputs that crash at the same ticks as held's and released's: a run is
# entered once, whoever sends it, so each name here flies its own.
def held_twin(seed):
    return recording(f"seed {seed}\npress\ntick 30\nrelease\ntick 1\npress\ntick 100\nframe\n")


def released_twin(seed):
    return recording(f"seed {seed}\npress\ntick 25\nrelease\ntick 80\npress\ntick 1\nrelease\n"
                     "tick 300\nframe\n")


def names(board):
    return [(e["name"], e["score"]) for e in board["entries"]]


class Claims(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.store = stores.new()
        cls.server = Server("--max-per-minute", "0", store_args=cls.store)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def send(self, text, name, key=None):
        headers = {"X-Skarvolt-Key": key} if key is not None else {}
        status, _, body = self.server.request("POST", f"/api/runs?name={name}", text, headers)
        return status, json.loads(body)

    def test_the_first_run_claims_the_name_and_only_its_key_sends_more(self):
        status, body = self.send(held(10), "ann")
        self.assertEqual(status, 201, body)
        key = body["key"]
        self.assertRegex(key, "^[0-9a-f]{64}$")
        before = self.server.json("GET", "/api/boards/11")[1]
        refusals = [("no key", None), ("a wrong key", "0" * 64), ("a key cut short", key[:32]),
                    ("the key in capitals", key.upper()), ("an empty key", ""),
                    ("the key with more", key + "0")]
        for what, sent in refusals:
            for spelling in ("ann", "ANN", "%20ann"):  # names that are one share the claim
                status, body = self.send(released(11), spelling, sent)
                self.assertEqual((status, body["error"].lower()), (403, "the name ann is taken"),
                                 (what, spelling))
        self.assertEqual(self.server.json("GET", "/api/boards/11")[1], before)
        status, body = self.send(released(11), "Ann", key)
        self.assertEqual(status, 201, body)
        self.assertNotIn("key", body)
        self.assertEqual(names(self.server.json("GET", "/api/boards/11")[1]),
                         [("ann", body["runs"][0]["score"])])
        # A refused submission claims nothing: the name stays free for its next sender.
        self.assertEqual(self.send(recording("seed 12\n"), "bea")[0], 400)
        self.assertEqual(self.send(held(12), "bea")[0], 201)

    def test_a_key_the_client_made_claims_the_name_and_is_kept(self):
        # Sent again after an answer that was lost, the same run and key find it claimed
        # by themselves.
        key = hashlib.sha256(b"carl's own").hexdigest()
        for _ in range(2):
            status, body = self.send(held(20), "carl", key)
            self.assertEqual(status, 201, body)
        self.assertEqual(self.send(released(20), "carl")[0], 403)
        self.assertEqual(self.send(released(20), "carl", key)[0], 201)
        # A key of another shape is none of the client's: the server makes one.
        status, body = self.send(held(21), "dora", "not a key")
        self.assertEqual(status, 201)
        self.assertNotEqual(body["key"], "not a key")

    @unittest.skipIf(STORE != "sqlite", "the file is SQLite's")
    def test_the_store_keeps_only_a_hash_of_the_key(self):
        status, body = self.send(held(30), "eve")
        key = body["key"]
        path = os.path.join(self.store[1], "skarvolt-server.sqlite")
        with open(path, "rb") as f:
            self.assertNotIn(key.encode(), f.read())
        db = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
        try:
            claim = db.execute("SELECT claim FROM names WHERE shown = 'eve'").fetchone()[0]
        finally:
            db.close()
        self.assertEqual(claim, hashlib.sha256(key.encode()).hexdigest())


@unittest.skipIf(FAKETIME is None, "faketime is not installed (package faketime)")
class Days(unittest.TestCase):
    """A server whose clock starts 3 seconds before a day ends."""

    def start(self, at):
        environment = dict(os.environ, LD_PRELOAD=FAKETIME, FAKETIME="@" + at,
                           DONT_FAKE_MONOTONIC="1")
        return Server("--max-per-minute", "0", store_args=stores.new(), environment=environment)

    def test_a_days_board_holds_the_runs_of_its_tunnel_opened_that_day(self):
        server = self.start("2026-03-01 23:59:57")
        try:
            day = server.json("GET", "/api/daily")[1]
            self.assertEqual(day["day"], "2026-03-01")
            attempt = server.json("POST", "/api/attempts", f'{{"seed":{day["seed"]}}}')[1]["attempt"]
            # Sent untimed the same day, under another name: on that day's board.
            status, body = server.submit(released(day["seed"]), name="bob")
            self.assertEqual(body["runs"][0]["today"], {"day": "2026-03-01", "rank": 1, "of": 1})
            bob = body["runs"][0]["score"]
            while server.json("GET", "/api/daily")[1]["day"] == "2026-03-01":
                time.sleep(0.2)
            # After midnight: the run whose attempt was opened yesterday counts for
            # yesterday, and is on no board of today.
            status, body = server.submit(held(day["seed"]), name="ann", attempt=attempt)
            self.assertEqual(status, 201, body)
            run = body["runs"][0]
            self.assertTrue(run["timed"])
            self.assertNotIn("today", run)
            self.assertGreater(bob, run["score"])
            self.assertEqual(run["place"], {"rank": 2, "of": 2})
            board = server.json("GET", "/api/days/2026-03-01")[1]
            self.assertEqual((board["day"], board["seed"]), ("2026-03-01", day["seed"]))
            self.assertEqual(names(board), [("bob", bob), ("ann", run["score"])])
            # Yesterday's tunnel sent untimed today: its seed's board takes it, no day's does.
            status, body = server.submit(held_twin(day["seed"] + 2**32), name="cy")
            self.assertNotIn("today", body["runs"][0])
            self.assertEqual(len(server.json("GET", f"/api/boards/{day['seed']}")[1]["entries"]), 3)
            self.assertEqual(len(server.json("GET", "/api/days/2026-03-01")[1]["entries"]), 2)

            today = server.json("GET", "/api/daily")[1]
            self.assertEqual(today["day"], "2026-03-02")
            self.assertEqual(server.json("GET", "/api/daily?day=2026-03-01")[1], day)
            self.assertEqual(server.json("GET", "/api/days/2026-03-02")[1],
                             {"day": "2026-03-02", "seed": today["seed"], "entries": []})
            # Today's board: the place of each run as the board shows it, R of N.
            runs = [("dan", held), ("eva", released), ("dan", released_twin), ("fay", held_twin)]
            said = []
            for name, flown in runs:
                status, body = server.submit(flown(today["seed"]), name=name)
                self.assertEqual(status, 201, body)
                said.append(body["runs"][0]["today"])
            # dan's second run ties eva's best, sent later: after it.
            self.assertEqual([(t["rank"], t["of"]) for t in said], [(1, 1), (1, 2), (2, 2), (3, 3)])
            board = server.json("GET", "/api/days/2026-03-02?limit=1&name=FAY")[1]
            self.assertEqual([e["name"] for e in board["entries"]], ["eva"])
            self.assertEqual((board["own"]["name"], board["own"]["rank"]), ("fay", 3))
            self.assertIsNone(server.json("GET", "/api/days/2026-03-02?name=zed")[1]["own"])
            self.assertEqual(
                names(server.json("GET", "/api/days/2026-03-02?category=assisted")[1]), [])

            # A day ahead: its commitment, never its seed nor its board.
            ahead = server.json("GET", "/api/daily?day=2026-03-03")
            self.assertEqual(ahead[0], 200)
            self.assertEqual(sorted(ahead[1]), ["commitment", "day"])
            self.assertEqual(server.json("GET", "/api/days/2026-03-03")[0], 404)
            for asked, status in [("2026-03-10", 404), ("2026-02-30", 400), ("2026-3-01", 400),
                                  ("1969-12-31", 400), ("yesterday", 400), ("", 400)]:
                self.assertEqual(server.json("GET", f"/api/daily?day={asked}")[0], status, asked)
                if asked:
                    self.assertEqual(server.json("GET", f"/api/days/{asked}")[0],
                                     400 if status == 400 else 404, asked)
            self.assertEqual(server.json("GET", "/api/daily?day=2025-12-31")[0], 200)
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
