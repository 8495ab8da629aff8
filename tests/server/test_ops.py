"""What an operator runs the server by: /healthz and /metrics, the access log, a backup
taken under load, a copy between stores, and moderation from the command line.
SKARVOLT_STORE=sqlite or postgres, as for the API suite; what does not depend on the store
runs with SQLite only."""

import os
import shutil
import subprocess
import threading
import time
import unittest

from support import BLOCKS, SERVER, STORE, Server, Stores, recording

stores = Stores()
setUpModule, tearDownModule = stores.start, stores.stop


def held(seed, ticks=100):
    """A run of the tunnel that crashes on tick 45 when ticks is at least that."""
    return recording(f"seed {seed}\npress\ntick {ticks}\nframe\n")


def twin(seed):
    """Other inputs than held's that crash on the same tick: another run, as high."""
    return recording(f"seed {seed}\npress\ntick 30\nrelease\ntick 1\npress\ntick 100\nframe\n")


def command(*args):
    return subprocess.run([SERVER, *args], capture_output=True, text=True, timeout=60)


def wait_for(predicate, seconds=10):
    """Whether predicate came true within seconds: the log is written by a thread of its
    own, a moment after the answer."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


@unittest.skipIf(STORE != "sqlite", "does not depend on the store")
class Watching(unittest.TestCase):
    def test_metrics_parse_and_count_what_was_done(self):
        try:
            from prometheus_client.parser import text_string_to_metric_families
        except ImportError:
            self.skipTest("prometheus_client is not installed (package python3-prometheus-client)")
        server = Server("--max-per-minute", "0", "--quiet", store_args=stores.new())
        try:
            self.assertEqual(server.submit(recording(BLOCKS))[0], 201)
            self.assertEqual(server.submit(recording(BLOCKS))[0], 201)  # entered once
            self.assertEqual(server.submit(held(7), name="   ")[0], 400)
            self.assertEqual(server.submit(b"no recording")[0], 400)
            # A path of the client's own is counted under one route, whatever it holds.
            self.assertEqual(server.request("GET", '/x"y\\z')[0], 404)
            self.assertEqual(server.json("GET", "/api/runs/1")[0], 200)
            self.assertEqual(server.json("GET", "/api/runs/2")[0], 404)
            status, headers, body = server.request("GET", "/healthz")
            self.assertEqual(status, 200, body)
            status, headers, body = server.request("GET", "/metrics")
            self.assertEqual(status, 200)
            self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
            text = body.decode()
            families = {f.name: f for f in text_string_to_metric_families(text)}
        finally:
            server.stop()

        def samples(name):
            return {tuple(sorted(s.labels.items())): s.value for s in families[name].samples
                    if s.name == name}

        self.assertEqual(families["skarvolt_requests"].type, "counter")
        requests = {(labels["route"], labels["status"]): s.value
                    for s in families["skarvolt_requests"].samples
                    if s.name == "skarvolt_requests_total" for labels in [s.labels]}
        self.assertEqual(requests[("/api/runs", "201")], 2)
        self.assertEqual(requests[("/api/runs", "400")], 2)
        self.assertEqual(requests[("other", "404")], 1)
        self.assertEqual(requests[("/api/runs/{id}", "200")], 1)
        self.assertEqual(requests[("/api/runs/{id}", "404")], 1)
        self.assertEqual(requests[("/healthz", "200")], 1)
        entered = {s.labels["category"]: s.value for s in families["skarvolt_runs_entered"].samples
                   if s.name == "skarvolt_runs_entered_total"}
        self.assertEqual(entered, {"standard": 1, "assisted": 0, "agent": 0})
        refused = {s.labels["reason"]: s.value for s in families["skarvolt_runs_refused"].samples
                   if s.name == "skarvolt_runs_refused_total"}
        self.assertEqual((refused["bad_name"], refused["not_a_recording"], refused["banned"]),
                         (1, 1, 0))
        for name, observed in (("skarvolt_verify_seconds", 3), ("skarvolt_store_seconds", None)):
            family = families[name]
            self.assertEqual(family.type, "histogram")
            buckets = [(s.labels["le"], s.value) for s in family.samples
                       if s.name == name + "_bucket"]
            count = [s.value for s in family.samples if s.name == name + "_count"][0]
            self.assertEqual(buckets[-1], ("+Inf", count))
            self.assertEqual([v for _, v in buckets], sorted(v for _, v in buckets))
            if observed is not None:
                self.assertEqual(count, observed)
            else:
                self.assertGreater(count, 0)
        self.assertEqual(families["skarvolt_open_connections"].type, "gauge")
        self.assertGreaterEqual(families["skarvolt_open_connections"].samples[0].value, 1)

    def test_the_access_log_a_line_a_request_without_query_or_body(self):
        server = Server("--max-per-minute", "0", "--proxy", "127.0.0.1", store_args=stores.new())
        try:
            text = recording(BLOCKS)
            query = "/api/runs?name=secretive&attempt=0123456789abcdef0123456789abcdef"
            status, _, body = server.request("POST", query, text)
            self.assertEqual(status, 400)  # no such attempt
            status, _, body = server.request("GET", "/api/daily",
                                             headers={"X-Forwarded-For": "203.0.113.7",
                                                      "X-Skarvolt-Key": "k3y-of-a-name"})
            self.assertEqual(status, 200)
            self.assertTrue(wait_for(lambda: len(server.log) >= 2), server.log)
            posted, daily = server.log[:2]
            when, client, method, path, status, size, took = posted.split(" ")
            self.assertRegex(when, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")
            self.assertEqual((client, method, path, status), ("127.0.0.1", "POST", "/api/runs", "400"))
            self.assertRegex(took, r"^\d+us$")
            self.assertGreater(int(size), 0)
            fields = daily.split(" ")
            self.assertEqual(fields[1:5], ["203.0.113.7", "GET", "/api/daily", "200"])
            self.assertEqual(int(fields[5]), len(body))
            for line in server.log:
                for secret in ("secretive", "attempt", "k3y", "recording", "seed"):
                    self.assertNotIn(secret, line)
        finally:
            server.stop()
        self.assertIn("listening on", server.first_line)

    def test_quiet_keeps_standard_output_to_the_start_line(self):
        server = Server("--quiet", store_args=stores.new())
        try:
            for _ in range(3):
                self.assertEqual(server.request("GET", "/healthz")[0], 200)
        finally:
            server.stop()
        self.assertEqual(server.log, [])


class Moderation(unittest.TestCase):
    def test_hide_ban_and_the_record_of_both(self):
        store = stores.new()
        server = Server("--max-per-minute", "0", "--quiet", store_args=store)
        try:
            # ann: 249 (standard) and 45; bob: 45 on the same tunnel.
            [high] = server.submit(recording(BLOCKS), name="ann")[1]["runs"]
            [low] = server.submit(held(1), name="ann")[1]["runs"]
            self.assertEqual(server.submit(twin(1), name="bob")[0], 201)

            def board():
                status, body = server.json("GET", "/api/boards/1")
                self.assertEqual(status, 200)
                return [(e["name"], e["score"]) for e in body["entries"]]

            def standard():
                status, body = server.json("GET", "/api/boards/1?category=standard")
                return [(e["name"], e["score"]) for e in body["entries"]]

            self.assertEqual(board(), [("ann", 249), ("bob", 45)])
            done = command("hide", str(high["id"]), "--reason", "a forged run", *store)
            self.assertEqual(done.returncode, 0, done.stderr)
            # ann's next best takes the place, earlier than bob's equal score.
            self.assertEqual(board(), [("ann", 45), ("bob", 45)])
            self.assertEqual(standard(), [("ann", 45), ("bob", 45)])
            for path in (f"/api/runs/{high['id']}", f"/api/runs/{high['id']}/recording"):
                status, body = server.json("GET", path)
                self.assertEqual(status, 410, path)
                self.assertIn("a forged run", body["error"])
            self.assertEqual(command("hide", str(high["id"]), "--reason", "again", *store)
                             .returncode, 0)
            missing = command("hide", "999", "--reason", "x", *store)
            self.assertEqual(missing.returncode, 1)
            self.assertIn("no run 999", missing.stderr)
            self.assertEqual(command("unhide", str(high["id"]), *store).returncode, 0)
            self.assertEqual(board(), [("ann", 249), ("bob", 45)])

            # A ban is by the name's key: every name that looks like it.
            done = command("ban", "ANN", "--reason", "an insult", *store)
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(board(), [("bob", 45)])
            status, body = server.submit(held(1, 102), name="Ann ")
            self.assertEqual(status, 403)
            self.assertIn("an insult", body["error"])
            self.assertEqual(server.json("GET", f"/api/runs/{low['id']}")[0], 410)
            # A run hidden while its name is banned stays off when the ban is lifted.
            self.assertEqual(command("hide", str(low["id"]), "--reason", "also", *store)
                             .returncode, 0)
            self.assertEqual(command("unban", "ann", "--reason", "apologised", *store)
                             .returncode, 0)
            self.assertEqual(board(), [("ann", 249), ("bob", 45)])
            self.assertEqual(server.submit(held(1, 102), name="ann")[0], 201)

            audit = command("audit", *store)
            self.assertEqual(audit.returncode, 0, audit.stderr)
            lines = [line.split("\t") for line in audit.stdout.splitlines()]
            self.assertEqual([line[1:] for line in lines],
                             [["hide", str(high["id"]), "a forged run"],
                              ["unhide", str(high["id"]), ""],
                              ["ban", "ANN", "an insult"],
                              ["hide", str(low["id"]), "also"],
                              ["unban", "ann", "apologised"]])
            for line in lines:
                self.assertRegex(line[0], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        finally:
            server.stop()

    def test_refusals_are_one_line_and_change_nothing(self):
        store = stores.new()
        Server("--quiet", store_args=store).stop()  # the store made
        for args, status, said in (
                (["hide", "1"], 2, "--reason"),
                (["hide", "x", "--reason", "r"], 2, "a run is its number"),
                (["ban", "a\tb", "--reason", "r"], 2, "no name"),
                (["ban", "ann", "--reason", "two\nlines"], 2, "one line"),
                (["ban", "ann", "--reason", "r" * 501], 2, "1 to 500"),
                (["audit", "--reasno", "x"], 2, "--reason"),
                (["hid", "1"], 2, "hide")):
            done = command(*args, *store)
            self.assertEqual(done.returncode, status, (args, done.stderr))
            self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
            self.assertIn(said, done.stderr)
        self.assertEqual(command("audit", *store).stdout, "")
        # Moderation never makes a store where there was none.
        nowhere = stores.fresh_dir()
        self.assertEqual(command("audit", "--data", nowhere).returncode, 1)
        self.assertFalse(os.path.exists(nowhere))


@unittest.skipIf(STORE != "sqlite", "a backup of a SQLite store")
class Backup(unittest.TestCase):
    def test_a_backup_under_load_keeps_every_run_answered_before_it(self):
        folder = stores.fresh_dir()
        server = Server("--max-per-minute", "0", "--quiet", store_args=["--data", folder])
        acknowledged = {}  # run id: score
        failures = []
        lock = threading.Lock()
        stop = threading.Event()

        def load(first):
            client = Server.__new__(Server)
            client.port, client.connection, client.keys = server.port, None, {}
            seed = first
            while not stop.is_set():
                seed += 4
                try:
                    status, body = client.submit(held(seed, 100 + seed % 50), name=f"p{first}")
                except Exception as failure:  # noqa: BLE001 - any failure is the test's
                    failures.append(repr(failure))
                    break
                if status != 201:
                    failures.append((status, body))
                    break
                with lock:
                    for run in body["runs"]:
                        acknowledged[run["id"]] = run["score"]
            if client.connection is not None:
                client.connection.close()

        threads = [threading.Thread(target=load, args=(n,)) for n in range(4)]
        for thread in threads:
            thread.start()
        try:
            self.assertTrue(wait_for(lambda: len(acknowledged) >= 200 or failures, 60))
            self.assertEqual(failures, [])
            with lock:
                before = dict(acknowledged)
            copy = os.path.join(stores.scratch.dir, "backup.sqlite")
            done = command("backup", copy, "--data", folder)
            self.assertEqual(done.returncode, 0, done.stderr)
            count = len(acknowledged)
            self.assertTrue(wait_for(lambda: len(acknowledged) >= count + 50, 60))
        finally:
            stop.set()
            for thread in threads:
                thread.join()
            server.stop()
        self.assertEqual(failures, [])
        self.assertEqual(os.stat(copy).st_mode & 0o777, 0o600)
        restored = stores.fresh_dir()
        os.makedirs(restored, mode=0o700)
        shutil.copy(copy, os.path.join(restored, "skarvolt-server.sqlite"))
        server = Server("--quiet", store_args=["--data", restored])
        try:
            for run, score in before.items():
                status, body = server.json("GET", f"/api/runs/{run}")
                self.assertEqual((status, body.get("score")), (200, score), run)
        finally:
            server.stop()

    def test_a_backup_never_writes_over_its_store(self):
        folder = stores.fresh_dir()
        server = Server("--quiet", store_args=["--data", folder])
        try:
            self.assertEqual(server.submit(recording(BLOCKS))[0], 201)
            own = os.path.join(folder, "skarvolt-server.sqlite")
            done = command("backup", own, "--data", folder)
            self.assertEqual(done.returncode, 1)
            self.assertIn("the store itself", done.stderr)
            self.assertEqual(server.json("GET", "/api/runs/1")[0], 200)
            done = command("backup", os.path.join(folder, "x"), "--database",
                           "postgresql://nobody@127.0.0.1/none")
            self.assertEqual(done.returncode, 2)
            self.assertIn("pg_dump", done.stderr)
            self.assertEqual(command("backup", os.path.join(stores.scratch.dir, "none.sqlite"),
                                     "--data", stores.fresh_dir()).returncode, 1)
        finally:
            server.stop()


@unittest.skipIf(STORE != "postgres", "a move between SQLite and PostgreSQL")
class Copy(unittest.TestCase):
    def state(self, server):
        """What a move must keep: the day's tunnel, the boards, each run, moderation."""
        daily = server.json("GET", "/api/daily")[1]
        boards = [server.json("GET", f"/api/boards/{seed}")[1] for seed in (1, 5, daily["seed"])]
        runs = [server.json("GET", f"/api/runs/{n}") for n in range(1, 6)]
        return daily, boards, runs

    def test_there_and_back_keeps_the_boards_the_day_and_moderation(self):
        folder = stores.fresh_dir()
        server = Server("--max-per-minute", "0", "--quiet", store_args=["--data", folder])
        try:
            seed = server.json("GET", "/api/daily")[1]["seed"]
            for text, name in ((recording(BLOCKS), "ann"), (held(5), "bob"), (held(seed), "cy"),
                               (held(1, 120), "dee")):
                self.assertEqual(server.submit(text, name=name)[0], 201)
            self.assertEqual(server.json("POST", "/api/attempts", '{"seed": 5}')[0], 201)
            self.assertEqual(command("hide", "2", "--reason", "forged", "--data", folder)
                             .returncode, 0)
            self.assertEqual(command("ban", "dee", "--reason", "rude", "--data", folder)
                             .returncode, 0)
            before = self.state(server)
            audit = command("audit", "--data", folder).stdout
        finally:
            server.stop()
        uri = stores.postgres.new_database()
        done = command("copy", "--data", folder, "--database", uri)
        self.assertEqual(done.returncode, 0, done.stderr)
        # Into a store that holds runs, never.
        again = command("copy", "--data", folder, "--database", uri)
        self.assertEqual(again.returncode, 1)
        self.assertIn("holds runs already", again.stderr)

        server = Server("--max-per-minute", "0", "--quiet", store_args=["--database", uri])
        try:
            self.assertEqual(self.state(server), before)
            self.assertEqual(server.submit(held(1), name="dee")[0], 403)
            # New runs are numbered after the copied ones.
            status, body = server.submit(twin(5), name="eve")
            self.assertEqual(status, 201, body)
            self.assertEqual(body["runs"][0]["id"], 5)
        finally:
            server.stop()
        self.assertEqual(command("audit", "--database", uri).stdout, audit)

        back = stores.fresh_dir()
        done = command("copy", "--database", uri, "--data", back)
        self.assertEqual(done.returncode, 0, done.stderr)
        server = Server("--quiet", store_args=["--data", back])
        try:
            daily, boards, runs = self.state(server)
            self.assertEqual(daily, before[0])
            self.assertEqual(runs[:4], before[2][:4])
            self.assertEqual(runs[4][1]["name"], "eve")
        finally:
            server.stop()


@unittest.skipIf(STORE != "postgres", "a PostgreSQL database of the test's own")
class Health(unittest.TestCase):
    def test_health_follows_the_database(self):
        server = Server("--quiet", store_args=["--database", stores.postgres.new_database()])
        try:
            self.assertEqual(server.request("GET", "/healthz")[0], 200)
            stores.postgres.halt()
            try:
                status, headers, _ = server.request("GET", "/healthz")
                self.assertEqual(status, 503)
                self.assertIn("Retry-After", headers)
            finally:
                stores.postgres.start()
            self.assertTrue(wait_for(lambda: server.request("GET", "/healthz")[0] == 200, 20))
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
