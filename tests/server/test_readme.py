"""The README's "Run a leaderboard for friends", as a newcomer types it: its curl commands,
run as written (curl's defaults, so a form's content type), against a server of the test's
own, with a session of 50 runs as the game records one."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest

from support import Scratch, Server, recording

README = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")


def section(title):
    """The README's section under the heading "## title", up to the next heading."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    start = text.index("## " + title + "\n")
    end = text.find("\n## ", start + 1)
    return text[start:end if end >= 0 else len(text)]


def session(runs):
    """A session of as many different runs of seed 5 as asked, as the game records one
    played with --seed 5 (its seed before each run), each flown as a player flies:
    a first climb a little longer or shorter than the others', then short strokes until
    it crashes."""
    strokes = "press\ntick 3\nrelease\ntick 4\n" * 15
    body = "".join(
        f"seed 5\npress\ntick {1 + n % 25}\nrelease\ntick {2 + n // 25}\n{strokes}tick 400\nframe\n"
        for n in range(runs))
    return recording(body, "# options: none\n")


@unittest.skipIf(shutil.which("curl") is None, "curl is not installed (package curl)")
class Readme(unittest.TestCase):
    def test_the_curl_commands_work_as_written(self):
        text = section("Run a leaderboard for friends")
        commands = [line.strip() for line in text.splitlines() if line.startswith("    curl ")]
        self.assertTrue(commands, "the section shows how to send a run with curl")
        scratch = Scratch()
        server = Server(store_args=["--data", scratch.dir])
        folder = tempfile.mkdtemp(prefix="skarvolt-readme-")
        try:
            with open(os.path.join(folder, "run.txt"), "wb") as f:
                f.write(session(50))
            self.assertGreater(os.path.getsize(os.path.join(folder, "run.txt")), 8192)
            for command in commands:
                # The README's address is the server's usual one; this server's port is
                # its own. curl fails (22) on an answer of 400 and over.
                command = re.sub(r"127\.0\.0\.1:8080", f"127.0.0.1:{server.port}", command)
                done = subprocess.run(["sh", "-c", command.replace("curl ", "curl -sS --fail-with-body ", 1)],
                                      cwd=folder, capture_output=True, timeout=60)
                self.assertEqual(done.returncode, 0, (command, done.stdout, done.stderr))
                if "/api/runs" in command:
                    self.assertEqual(done.stdout.count(b'"id"'), 50, done.stdout[:300])
                if "/api/boards/" in command:
                    self.assertIn(b'"ann"', done.stdout)
        finally:
            server.stop()
            scratch.stop()
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
