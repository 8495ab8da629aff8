"""The public log against a real store (SKARVOLT_STORE=sqlite or postgres, as test_api),
checked by an implementation of its own: RFC 6962's tree and RFC 9162's proofs written
here from their definitions, the signed note and its key read with Python's cryptography,
each leaf's recording flown by the simulator; then skarvolt-verify against a store edited
behind the server's back, and a day's commitment kept across a faked midnight."""

import base64
import glob
import hashlib
import json
import os
import shutil
import sqlite3
import subprocess
import tempfile
import unittest

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat

from support import SERVER, STORE, Server, Stores, recording, sim_crashes

VERIFY = os.environ.get("SKARVOLT_VERIFY")
FAKETIME = (glob.glob("/usr/lib/*/faketime/libfaketime.so.1") + [None])[0]
stores = Stores()
setUpModule, tearDownModule = stores.start, stores.stop


def leaf_hash(leaf):
    return hashlib.sha256(b"\0" + leaf).digest()


def node_hash(left, right):
    return hashlib.sha256(b"\1" + left + right).digest()


def split(n):
    k = 1
    while k * 2 < n:
        k *= 2
    return k


def mth(hashes):
    if len(hashes) == 1:
        return hashes[0]
    k = split(len(hashes))
    return node_hash(mth(hashes[:k]), mth(hashes[k:]))


def path(m, hashes):
    if len(hashes) == 1:
        return []
    k = split(len(hashes))
    if m < k:
        return path(m, hashes[:k]) + [mth(hashes[k:])]
    return path(m - k, hashes[k:]) + [mth(hashes[:k])]


def subproof(m, hashes, whole):
    n = len(hashes)
    if m == n:
        return [] if whole else [mth(hashes)]
    k = split(n)
    if m <= k:
        return subproof(m, hashes[:k], whole) + [mth(hashes[k:])]
    return subproof(m - k, hashes[k:], False) + [mth(hashes[:k])]


def verify_consistency(first, second, first_root, second_root, proof):
    """RFC 9162, section 2.1.4.2."""
    if first == second:
        return not proof and first_root == second_root
    if first & (first - 1) == 0:
        proof = [first_root] + proof
    fn, sn = first - 1, second - 1
    while fn & 1:
        fn, sn = fn >> 1, sn >> 1
    fr = sr = proof[0]
    for c in proof[1:]:
        if sn == 0:
            return False
        if fn & 1 or fn == sn:
            fr, sr = node_hash(c, fr), node_hash(c, sr)
            while not fn & 1 and fn:
                fn, sn = fn >> 1, sn >> 1
        else:
            sr = node_hash(sr, c)
        fn, sn = fn >> 1, sn >> 1
    return fr == first_root and sr == second_root and sn == 0


def read_key(text):
    """NAME+HASH+BASE64 as signed notes write a verifier key: (name, public key)."""
    name, key_hash, encoded = text.strip().split("+", 2)
    raw = base64.b64decode(encoded, validate=True)
    assert raw[0] == 1 and len(raw) == 33, text
    public = raw[1:]
    assert hashlib.sha256(name.encode() + b"\n\x01" + public).digest()[:4].hex() == key_hash
    return name, public


def open_note(note, name, public):
    """The checkpoint of a signed note: (origin, size, root), its signature checked."""
    body, _, signatures = note.partition(b"\n\n")
    body += b"\n"
    key_id = hashlib.sha256(name.encode() + b"\n\x01" + public).digest()[:4]
    good = False
    for line in signatures.decode().splitlines():
        dash, signer, encoded = line.split(" ")
        raw = base64.b64decode(encoded, validate=True)
        if dash == "\u2014" and signer == name and raw[:4] == key_id:
            Ed25519PublicKey.from_public_bytes(public).verify(raw[4:], body)
            good = True
    assert good, note
    origin, size, root = body.decode().splitlines()
    return origin, int(size), base64.b64decode(root, validate=True)


def flown(seed, i):
    """A run of its own for each i: held a little longer each time, then let fall."""
    return recording(f"seed {seed}\npress\ntick {10 + i}\nrelease\ntick 400\nframe\n")


def held(seed):
    return recording(f"seed {seed}\npress\ntick 100\nframe\n")


class Log(unittest.TestCase):
    def setUp(self):
        self.store = stores.new()
        self.server = Server("--max-per-minute", "0", store_args=self.store)

    def tearDown(self):
        self.server.stop()

    def get(self, path):
        status, _, body = self.server.request("GET", path)
        self.assertEqual(status, 200, (path, body))
        return body

    def checkpoint(self):
        name, public = read_key(self.get("/api/log/key").decode())
        return open_note(self.get("/api/log/checkpoint"), name, public)

    def leaves(self, size):
        found = []
        while len(found) < size:
            entries = json.loads(self.get(f"/api/log/entries?start={len(found)}&end={size - 1}"))
            for entry in entries["entries"]:
                self.assertEqual(entry["index"], len(found))
                found.append(base64.b64decode(entry["leaf"], validate=True))
        return found

    def sql(self, statements):
        """Statements run on the store behind the server's back."""
        if STORE == "postgres":
            return stores.postgres.psql(self.store[1], statements)
        db = sqlite3.connect(os.path.join(self.store[1], "skarvolt-server.sqlite"))
        try:
            db.executescript(statements)
        finally:
            db.close()

    def test_the_log_holds_every_run_and_its_proofs_are_the_definitions(self):
        sent = {}
        for i, (seed, name) in enumerate([(1, "ann"), (2, "bob"), (1, "cy"), (3, "ann")]):
            status, body = self.server.submit(flown(seed, i), name=name)
            self.assertEqual(status, 201, body)
            sent[body["runs"][0]["id"]] = body["runs"][0]
        recordings = {run_id: self.get(f"/api/runs/{run_id}/recording") for run_id in sent}
        self.assertEqual(len(recordings), 4)
        origin, first_size, first_root = self.checkpoint()
        self.assertTrue(origin.startswith("skarvolt-server/"), origin)
        # The same run sent again is the same leaf.
        again = self.server.submit(flown(1, 0), name="ann")[1]["runs"][0]
        self.assertEqual(again["log_index"], sent[again["id"]]["log_index"])
        hide = subprocess.run([SERVER, "hide", str(again["id"]), "--reason", "cheat",
                               *self.store], capture_output=True, timeout=60)
        self.assertEqual(hide.returncode, 0, hide.stderr)
        subprocess.run([SERVER, "ban", "bob", "--reason", "rude", *self.store], check=True,
                       capture_output=True, timeout=60)

        origin, size, root = self.checkpoint()
        leaves = self.leaves(size)
        hashes = [leaf_hash(leaf) for leaf in leaves]
        self.assertEqual(mth(hashes), root)
        # Today and the 7 days after are committed first, each once.
        kinds = [leaf.split(b"\n")[0] for leaf in leaves]
        self.assertEqual(kinds.count(b"skarvolt day 1"), 8)
        self.assertEqual(kinds[-2:], [b"skarvolt hide 1", b"skarvolt ban 1"])
        self.assertIn(b"\nfiled bob\n", leaves[-1])
        for run_id, run in sent.items():
            leaf = leaves[run["log_index"]]
            head, _, text = leaf.partition(b"\n\n")
            fields = dict(line.split(" ", 1) for line in head.decode().splitlines()[1:])
            self.assertEqual(head.split(b"\n")[0], b"skarvolt run 1")
            self.assertEqual((int(fields["id"]), int(fields["score"]), int(fields["seed"])),
                             (run_id, run["score"], run["seed"]))
            # The recording as the server gives it, flown by the simulator to the score.
            self.assertEqual(text, recordings[run_id])
            self.assertEqual(sim_crashes(text), [run["score"]])

        for index in range(size):
            for n in (index + 1, size):
                proof = json.loads(self.get(f"/api/log/proof?index={index}&size={n}"))["proof"]
                self.assertEqual([base64.b64decode(p) for p in proof], path(index, hashes[:n]),
                                 (index, n))
        for m in range(1, size + 1):
            proof = json.loads(self.get(f"/api/log/consistency?first={m}&second={size}"))["proof"]
            proof = [base64.b64decode(p) for p in proof]
            self.assertEqual(proof, subproof(m, hashes, True) if m < size else [], m)
            self.assertTrue(verify_consistency(m, size, mth(hashes[:m]), root, proof), m)
        self.assertTrue(verify_consistency(
            first_size, size, first_root, root,
            [base64.b64decode(p) for p in json.loads(self.get(
                f"/api/log/consistency?first={first_size}&second={size}"))["proof"]]))

        refused = [f"/api/log/proof?index={size}&size={size}", f"/api/log/proof?index=0&size={size + 1}",
                   "/api/log/proof?index=0", "/api/log/proof?index=-1&size=2",
                   "/api/log/proof?index=x&size=2", f"/api/log/consistency?first=0&second={size}",
                   f"/api/log/consistency?first=3&second=2",
                   f"/api/log/consistency?first=1&second={size + 1}",
                   f"/api/log/entries?start={size}&end={size}", "/api/log/entries?start=2&end=1",
                   "/api/log/entries?start=0", "/api/log/entries?start=0&end=99999999999999999999"]
        for asked in refused:
            status, body = self.server.json("GET", asked)
            self.assertEqual(status, 400, asked)
            self.assertIn("error", body)
        # Past the end, or more than a thousand: as many as there are, from start.
        entries = json.loads(self.get(f"/api/log/entries?start=1&end={10**6}"))["entries"]
        self.assertEqual(len(entries), size - 1)

    def test_a_copy_carries_the_log_and_its_key(self):
        self.server.submit(held(7), name="ann")
        before = self.get("/api/log/checkpoint")
        key = self.get("/api/log/key")
        self.server.stop()
        copy = stores.new()
        done = subprocess.run([SERVER, "copy", *self.store, *copy], capture_output=True,
                              timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.server = Server("--max-per-minute", "0", store_args=copy)
        self.assertEqual(self.get("/api/log/key"), key)
        self.assertEqual(self.get("/api/log/checkpoint"), before)
        self.assertEqual(self.server.submit(held(8), name="bob")[0], 201)
        if STORE != "sqlite":
            return
        # A backup restored is the same log, signed with the same key.
        after = self.get("/api/log/checkpoint")
        restored = stores.new()
        os.makedirs(restored[1])
        done = subprocess.run([SERVER, "backup", os.path.join(restored[1], "skarvolt-server.sqlite"),
                               *copy], capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.server.stop()
        self.server = Server("--max-per-minute", "0", store_args=restored)
        self.assertEqual(self.get("/api/log/key"), key)
        self.assertEqual(self.get("/api/log/checkpoint"), after)

    def test_a_key_file_and_a_name_given_sign_the_checkpoints(self):
        self.server.stop()
        folder = tempfile.mkdtemp(prefix="skarvolt-key-")
        key_file = os.path.join(folder, "log.key")
        try:
            keys = []
            for _ in range(2):  # made at the first start, read at the next
                self.server = Server("--log-key", key_file, "--log-origin", "board.example.org/x",
                                     store_args=self.store)
                keys.append(self.get("/api/log/key"))
                self.assertEqual(self.checkpoint()[0], "board.example.org/x")
                self.server.stop()
            self.assertEqual(keys[0], keys[1])
            self.assertEqual(os.stat(key_file).st_mode & 0o777, 0o600)
            with open(key_file) as f:
                seed = bytes.fromhex(f.read().strip())
            public = Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
                Encoding.Raw, PublicFormat.Raw)
            self.assertEqual(read_key(keys[0].decode()), ("board.example.org/x", public))
            with open(key_file, "w") as f:
                f.write("not a key\n")
            for args, status in [(["--log-key", key_file], 1), (["--log-origin", "a b"], 2),
                                 (["--log-origin", "a+b"], 2), (["--log-key", folder], 1)]:
                done = subprocess.run([SERVER, "--listen", "127.0.0.1:0", *self.store, *args],
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, status, (args, done.stderr))
                self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
            self.server = Server(store_args=self.store)

    @unittest.skipIf(VERIFY is None, "skarvolt-verify is not built (package libcurl4-openssl-dev)")
    def test_skarvolt_verify_names_what_was_changed_behind_the_log(self):
        cases = [
            ("a score edited", "UPDATE runs SET score = 9999 WHERE id = 1;"
             " UPDATE bests SET score = 9999 WHERE run_id = 1;"
             " UPDATE bests_all SET score = 9999 WHERE run_id = 1",
             "the board of seed 1, row 1: the server shows run 1 of ann scoring 9999; the log has"
             " run 1 of ann scoring"),
            ("a run deleted", "DELETE FROM runs WHERE id = 2",
             "(run 2): it is not the entry the signed tree holds"),
            ("a hidden run shown", "DELETE FROM hidden WHERE run_id = 5;"
             " INSERT INTO bests_all (seed, name, score, run_id) VALUES (1, 'dee', 45, 5)",
             "run 5 of dee scoring 45, which the log has taken off"),
            ("a leaf rewritten", "UPDATE log_leaves SET leaf = REPLACE(leaf, 'name cy', 'name cz')",
             "(run 4): it is not the entry the signed tree holds"),
            # A log that lost its last leaves cannot prove the checkpoint saved before.
            ("a leaf removed", "DELETE FROM log_leaves WHERE idx = (SELECT MAX(idx) FROM log_leaves)",
             "the log has shrunk"),
        ]
        for what, statements, said in cases:
            with self.subTest(what):
                if what != cases[0][0]:
                    self.server.stop()
                    self.store = stores.new()
                    self.server = Server("--max-per-minute", "0", store_args=self.store)
                self.check_verify(statements, said, first=what == cases[0][0])

    def check_verify(self, statements, said, first):
        # Runs 1 to 5: two names on each of two tunnels, and one hidden.
        for i, (seed, name) in enumerate([(1, "ann"), (1, "bob"), (2, "ann"), (2, "cy")]):
            self.assertEqual(self.server.submit(flown(seed, i), name=name)[0], 201)
        self.assertEqual(self.server.submit(held(1), name="dee")[1]["runs"][0]["id"], 5)
        subprocess.run([SERVER, "hide", "5", "--reason", "cheat", *self.store],
                       check=True, capture_output=True, timeout=60)
        url = f"http://127.0.0.1:{self.server.port}"
        folder = tempfile.mkdtemp(prefix="skarvolt-verify-")
        saved = os.path.join(folder, "board.checkpoint")

        def verify(*extra):
            return subprocess.run([VERIFY, url, "--checkpoint", saved, *extra],
                                  capture_output=True, text=True, timeout=120)

        try:
            done = verify()
            size = self.checkpoint()[1]
            # Both tunnels' boards of every category and of the standard one, and today's.
            self.assertEqual((done.returncode, done.stdout, done.stderr),
                             (0, f"5 runs re-flown, 5 boards checked, tree of size {size}\n", ""))
            with open(saved, "rb") as f:
                self.assertEqual(f.read(), self.get("/api/log/checkpoint"))
            if first:
                # Pinned to another key of the same name, nothing is believed.
                key = self.get("/api/log/key").decode().strip()
                name = key.split("+")[0]
                public = Ed25519PrivateKey.generate().public_key().public_bytes(
                    Encoding.Raw, PublicFormat.Raw)
                other = "+".join([name, hashlib.sha256(name.encode() + b"\n\x01" + public)
                                  .digest()[:4].hex(), base64.b64encode(b"\x01" + public).decode()])
                refused = verify("--key", other)
                self.assertEqual(refused.returncode, 1)
                self.assertIn("no good signature", refused.stderr)
                self.assertEqual(verify("--key", key).returncode, 0)
            self.sql(statements)
            done = verify()
            self.assertEqual(done.returncode, 1, done.stdout)
            self.assertIn(said, done.stderr)
            self.assertEqual(done.stderr.count("\n"), 1, done.stderr)
        finally:
            shutil.rmtree(folder, ignore_errors=True)


@unittest.skipIf(FAKETIME is None, "faketime is not installed (package faketime)")
class Days(unittest.TestCase):
    def start(self, store, at):
        environment = dict(os.environ, LD_PRELOAD=FAKETIME, FAKETIME="@" + at,
                           DONT_FAKE_MONOTONIC="1")
        return Server("--max-per-minute", "0", store_args=store, environment=environment)

    def test_tomorrows_commitment_is_the_reveal_of_the_day(self):
        store = stores.new()
        server = self.start(store, "2026-03-01 12:00:00")
        try:
            ahead = server.json("GET", "/api/daily?day=2026-03-02")[1]
            self.assertEqual(sorted(ahead), ["commitment", "day"])
            week = server.json("GET", "/api/daily?day=2026-03-08")[1]
            self.assertEqual(server.json("GET", "/api/daily?day=2026-03-09")[0], 404)
        finally:
            server.stop()
        server = self.start(store, "2026-03-02 00:00:05")
        try:
            today = server.json("GET", "/api/daily")[1]
            self.assertEqual(today["day"], "2026-03-02")
            self.assertEqual(today["commitment"], ahead["commitment"])
            reveal = bytes.fromhex(today["reveal"])
            self.assertEqual(hashlib.sha256(reveal).hexdigest(), ahead["commitment"])
            seed = int.from_bytes(hashlib.sha256(b"skarvolt daily seed" + reveal).digest()[:4], "big")
            self.assertEqual(today["seed"], seed)
            # The day's board is the tunnel's the reveal gives.
            self.assertEqual(server.json("GET", "/api/days/2026-03-02")[1]["seed"], seed)
            status, body = server.submit(held(seed), name="ann")
            self.assertEqual(body["runs"][0]["today"]["day"], "2026-03-02")
            # Kept seven days ahead from the day, the others as they were.
            self.assertEqual(server.json("GET", "/api/daily?day=2026-03-08")[1], week)
            self.assertEqual(sorted(server.json("GET", "/api/daily?day=2026-03-09")[1]),
                             ["commitment", "day"])
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main()
