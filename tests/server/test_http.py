"""The server's HTTP side against clients that do not play fair: connections held open,
headers trickled, bodies without end, addresses that do not decode, posts from other sites'
pages, and its site folder's files. The hostile traffic comes from 127.0.0.1; the honest
client, which must still be answered at once, from 127.0.0.2."""

import http.client
import json
import os
import resource
import select
import signal
import socket
import subprocess
import threading
import time
import unittest

from support import BLOCKS, SERVER, Scratch, Server, free_port, recording

scratch = None
# An honest answer comes within this, whatever the others do.
PROMPT = 0.1


def setUpModule():
    global scratch
    scratch = Scratch()
    # The test itself holds a few thousand sockets.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))


def tearDownModule():
    scratch.stop()


def fresh_dir():
    fresh_dir.count = getattr(fresh_dir, "count", 0) + 1
    path = os.path.join(scratch.dir, str(fresh_dir.count))
    os.makedirs(path)
    return path


def store():
    return ["--data", fresh_dir()]


def slowest_honest_answer(server, tries=5):
    """The longest an honest client from 127.0.0.2 waited for the day's tunnel."""
    slowest = 0
    for _ in range(tries):
        start = time.monotonic()
        connection = http.client.HTTPConnection("127.0.0.1", server.port, timeout=30,
                                                source_address=("127.0.0.2", 0))
        connection.request("GET", "/api/daily")
        answer = connection.getresponse()
        answer.read()
        connection.close()
        assert answer.status == 200, answer.status
        slowest = max(slowest, time.monotonic() - start)
    return slowest


def connections(server, count, settle=1.5):
    """count connections from 127.0.0.1, made and left open."""
    made = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", server.port))
        made.append(s)
    # Held, not arriving: the server has taken them all in (and turned away those past
    # the address's share) by then.
    time.sleep(settle)
    return made


def readable(s, seconds):
    waiting = select.poll()
    waiting.register(s, select.POLLIN)
    waiting.poll(seconds * 1000)


def raw(port, data, source="127.0.0.1", timeout=10):
    """The answer to bytes sent as they are: (status, headers, body); status 0 when the
    server closed without one."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                  source_address=(source, 0)) as s:
        s.sendall(data)
        received = b""
        while b"\r\n\r\n" not in received:
            chunk = s.recv(65536)
            if not chunk:
                return 0, {}, b""
            received += chunk
        head, body = received.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        headers = dict(line.split(": ", 1) for line in lines[1:])
        length = int(headers.get("Content-Length", "0"))
        while len(body) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            body += chunk
        return int(lines[0].split()[1]), headers, body


def get(port, target, headers="Host: 127.0.0.1\r\n", method="GET", body=b""):
    return raw(port, f"{method} {target} HTTP/1.1\r\n{headers}Content-Length: {len(body)}\r\n"
                     "Connection: close\r\n\r\n".encode() + body)


def peak_memory(process):
    """The server's peak resident memory in bytes."""
    with open(f"/proc/{process.pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


def cpu_seconds(process):
    with open(f"/proc/{process.pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class HostileClients(unittest.TestCase):
    def test_idle_connections_of_one_address_leave_the_others_answered(self):
        server = Server(store_args=store())
        held = connections(server, 2000)
        try:
            self.assertLess(slowest_honest_answer(server), PROMPT)
            # Past 32 from the address, each connection is told the server is full for it.
            told = []
            for s in held[-5:]:
                readable(s, 5)
                told.append(s.recv(4096))
            for answer in told:
                self.assertTrue(answer.startswith(b"HTTP/1.1 503"), answer)
                self.assertIn(b"Retry-After: ", answer)
        finally:
            for s in held:
                s.close()
            server.stop()

    def test_trickled_headers_are_cut_off_at_their_deadline(self):
        server = Server("--header-timeout", "2", store_args=store())
        connected = time.monotonic()
        held = connections(server, 130, settle=0)
        stop = threading.Event()

        def trickle():
            for s in held:
                try:
                    s.send(b"GET /api/daily HTTP/1.1\r\n")
                except OSError:
                    pass
            while not stop.wait(0.2):
                for s in held:
                    try:
                        s.send(b"X")
                    except OSError:
                        pass

        trickler = threading.Thread(target=trickle)
        trickler.start()
        try:
            time.sleep(0.3)
            self.assertLess(slowest_honest_answer(server), PROMPT)
            # A byte every 0.2 s does not keep a header alive past its deadline of 2 s.
            first = held[0]
            closed = False
            while time.monotonic() - connected < 6 and not closed:
                readable(first, 0.5)
                try:
                    closed = first.recv(4096) == b""
                except BlockingIOError:
                    pass
                except OSError:
                    closed = True
            self.assertTrue(closed)
            self.assertLess(abs(time.monotonic() - connected - 2), 1)
        finally:
            stop.set()
            trickler.join()
            for s in held:
                s.close()
            server.stop()

    def test_a_proxy_is_not_held_to_one_address_s_share(self):
        server = Server("--max-per-address", "4", "--proxy", "127.0.0.1", store_args=store())
        held = connections(server, 10)
        try:
            self.assertEqual(get(server.port, "/api/daily")[0], 200)
        finally:
            for s in held:
                s.close()
            server.stop()
        server = Server("--max-per-address", "4", store_args=store())
        held = connections(server, 10)
        try:
            status, headers, body = get(server.port, "/api/daily")
            self.assertEqual(status, 503)
            self.assertIn("too many connections", json.loads(body)["error"])
            self.assertEqual(raw(server.port, b"GET /api/daily HTTP/1.1\r\nHost: x\r\n\r\n",
                                 source="127.0.0.2")[0], 200)
        finally:
            for s in held:
                s.close()
            server.stop()

    def test_at_the_descriptor_limit_the_server_waits_instead_of_spinning(self):
        def few_descriptors():
            resource.setrlimit(resource.RLIMIT_NOFILE, (128, 128))

        server = Server("--proxy", "127.0.0.1", store_args=store(), preexec_fn=few_descriptors)
        held = connections(server, 300)
        try:
            before = cpu_seconds(server.process)
            time.sleep(2)
            self.assertLess(cpu_seconds(server.process) - before, 0.3)
        finally:
            for s in held:
                s.close()
        try:
            time.sleep(0.5)
            self.assertEqual(get(server.port, "/api/daily")[0], 200)
        finally:
            server.stop()


class Bodies(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("--max-per-minute", "0", store_args=store())

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_a_chunked_body_is_cut_off_at_1_mib(self):
        before = peak_memory(self.server.process)
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
        s.sendall(b"POST /api/runs?name=ann HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  b"Transfer-Encoding: chunked\r\n\r\n")
        chunk = b"10000\r\n" + b"# " + b"x" * 65533 + b"\n\r\n"
        sent = 0
        try:
            while sent < 64 << 20:
                s.sendall(chunk)
                sent += 65536
        except OSError:
            pass
        answer = s.recv(4096)
        s.close()
        self.assertTrue(answer.startswith(b"HTTP/1.1 413"), answer)
        self.assertIn(b"larger than 1 MiB", answer)
        # The server stopped reading soon after the first MiB and kept none of the rest.
        self.assertLess(sent, 32 << 20)
        self.assertLess(peak_memory(self.server.process) - before, 16 << 20)

    def test_any_content_type_is_a_body(self):
        text = recording(BLOCKS + ("# " + "x" * 100 + "\n") * 200)
        status, headers, body = self.server.request(
            "POST", "/api/runs?name=curl", text,
            {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 201, body)
        big = recording(BLOCKS + "# " + "x" * (1 << 20) + "\n")
        status, headers, body = self.server.request(
            "POST", "/api/runs?name=curl", big,
            {"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual((status, json.loads(body)["error"]), (413, "the body is larger than 1 MiB"))


class Requests(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server("--max-per-minute", "0", "--allow-origin", "https://Friend.example/",
                            store_args=store())
        status, body = cls.server.submit(recording(BLOCKS))
        cls.run_id = body["runs"][0]["id"]

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_what_does_not_decode_is_refused(self):
        port = self.server.port
        run = recording(BLOCKS)
        cases = [
            ("no Host", raw(port, b"GET /api/daily HTTP/1.1\r\n\r\n")),
            ("two names by ;", get(port, "/api/runs?name=ann;name=bob", method="POST", body=run)),
            ("a name twice", get(port, "/api/runs?name=ann&name=bob", method="POST", body=run)),
            ("%u escape", get(port, "/api/runs?name=%u0041nn", method="POST", body=run)),
            ("% at the end", get(port, "/api/boards/1?limit=1%", method="GET")),
            ("NUL in the path", get(port, f"/api/runs/{self.run_id}%00")),
            ("control in the path", get(port, f"/api/runs/{self.run_id}%0a")),
            ("no HTTP", raw(port, b"HELLO\r\n\r\n")),
        ]
        for what, (status, headers, body) in cases:
            self.assertEqual(status, 400, what)
            self.assertEqual(headers["Content-Type"], "application/json", what)
            self.assertIn("error", json.loads(body), what)
        board = self.server.json("GET", "/api/boards/1")[1]["entries"]
        self.assertNotIn("bob", [e["name"] for e in board])
        self.assertEqual(get(port, f"/api/runs/{self.run_id}")[0], 200)

    def test_posts_from_other_sites_pages_are_refused(self):
        port = self.server.port
        own = f"http://127.0.0.1:{port}"
        cases = [(None, 201), (own, 201), ("https://friend.example", 201),
                 ("http://evil.example", 403), ("null", 403), (own + ".evil.example", 403)]
        for origin, expected in cases:
            headers = {"Content-Type": "text/plain"}
            if origin:
                headers["Origin"] = origin
            status, answer, body = self.server.request("POST", "/api/attempts", '{"seed":1}',
                                                       headers)
            self.assertEqual(status, expected, origin)
        self.assertEqual(answer["Content-Type"], "application/json")
        status, answer, body = self.server.request(
            "POST", "/api/attempts", '{"seed":1}', {"Origin": "https://friend.example"})
        self.assertEqual(answer["Access-Control-Allow-Origin"], "https://friend.example")
        # A run sent with its name's key is asked for first, and let through for the friend.
        ask = {"Origin": "https://friend.example", "Access-Control-Request-Method": "POST",
               "Access-Control-Request-Headers": "content-type,x-skarvolt-key"}
        status, answer, body = self.server.request("OPTIONS", "/api/runs?name=ann", None, ask)
        self.assertEqual((status, answer["Access-Control-Allow-Origin"]),
                         (204, "https://friend.example"))
        self.assertIn("X-Skarvolt-Key", answer["Access-Control-Allow-Headers"])
        ask["Origin"] = "http://evil.example"
        self.assertEqual(self.server.request("OPTIONS", "/api/runs", None, ask)[0], 403)
        # Reading is no post: any page may.
        self.assertEqual(self.server.request("GET", "/api/daily", None,
                                             {"Origin": "http://evil.example"})[0], 200)

    def test_api_answers_are_not_kept_nor_framed(self):
        for path in ("/api/daily", f"/api/runs/{self.run_id}/recording", "/api/nothing"):
            status, headers, body = self.server.request("GET", path)
            self.assertEqual(headers["Cache-Control"], "no-store", path)
            self.assertEqual(headers["X-Frame-Options"], "DENY", path)
            self.assertEqual(headers["X-Content-Type-Options"], "nosniff", path)


def write(path, content):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as out:
        out.write(content)


class Site(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.site = fresh_dir()
        cls.script = b"\n  var x = 1;\n"
        write(os.path.join(cls.site, "index.html"),
              b"<!doctype html><script>" + cls.script + b"</script>"
              b"<script async src=\"index.js\"></script>\n")
        for name in ("index.js", "lib.mjs", "index.wasm", "style.css", "icon.png", "icon.svg",
                     "favicon.ico", "data.json", "notes.txt", "blob.bin", "sub/page.html",
                     "sub/index.html",
                     "sub/.hidden", ".secret"):
            write(os.path.join(cls.site, name), b"content of " + name.encode())
        # A recording in the folder whose comment holds markup.
        write(os.path.join(cls.site, "run.txt"), recording(BLOCKS, "# <script>alert(1)</script>\n"))
        os.symlink("/etc", os.path.join(cls.site, "etc"))
        os.symlink("/etc/passwd", os.path.join(cls.site, "passwd.txt"))
        os.symlink("index.js", os.path.join(cls.site, "inside.js"))
        cls.big = os.path.join(cls.site, "big.bin")
        with open(cls.big, "wb") as out:
            out.truncate(64 << 20)
        cls.server = Server("--site", cls.site, store_args=store())

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()

    def test_content_types_from_the_name_only(self):
        cases = [("/", "text/html; charset=utf-8"), ("/index.js", "text/javascript; charset=utf-8"),
                 ("/lib.mjs", "text/javascript; charset=utf-8"), ("/index.wasm", "application/wasm"),
                 ("/style.css", "text/css; charset=utf-8"), ("/icon.png", "image/png"),
                 ("/icon.svg", "image/svg+xml"), ("/favicon.ico", "image/vnd.microsoft.icon"),
                 ("/data.json", "application/json"), ("/notes.txt", "text/plain; charset=utf-8"),
                 ("/run.txt", "text/plain; charset=utf-8"), ("/blob.bin", "application/octet-stream"),
                 ("/sub/", "text/html; charset=utf-8"), ("/sub/page.html", "text/html; charset=utf-8")]
        for path, expected in cases:
            status, headers, body = self.server.request("GET", path)
            self.assertEqual((status, headers["Content-Type"]), (200, expected), path)
            self.assertEqual(headers["X-Frame-Options"], "DENY")
            self.assertEqual(headers["Cache-Control"], "no-cache")
        self.assertEqual(get(self.server.port, "/run.txt%00.html")[0], 400)

    def test_nothing_outside_the_folder_nor_hidden(self):
        for path in ("/etc/passwd", "/etc/shadow", "/passwd.txt", "/inside.js", "/.secret",
                     "/sub/.hidden", "/sub/../.secret", "/%2e%2e/%2e%2e/etc/passwd", "/missing"):
            status, headers, body = self.server.request("GET", path)
            self.assertEqual(status, 404, path)
            self.assertEqual(headers["Content-Type"], "application/json", path)

    def test_the_page_may_run_its_own_scripts_and_webassembly_only(self):
        import base64
        import hashlib
        status, headers, body = self.server.request("GET", "/")
        policy = headers["Content-Security-Policy"]
        digest = base64.b64encode(hashlib.sha256(self.script).digest()).decode()
        self.assertIn(f"script-src 'self' 'wasm-unsafe-eval' 'sha256-{digest}';", policy)
        self.assertIn("frame-ancestors 'none'", policy)
        self.assertNotIn("unsafe-inline'", policy.split("script-src")[1].split(";")[0])

    def test_files_are_streamed(self):
        before = peak_memory(self.server.process)
        readers = []
        for _ in range(8):
            s = socket.create_connection(("127.0.0.1", self.server.port), timeout=10)
            s.sendall(b"GET /big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            readers.append(s)
        for s in readers:
            head = s.recv(65536)
            self.assertTrue(head.startswith(b"HTTP/1.1 200"), head[:100])
            self.assertIn(b"Content-Length: 67108864", head)
        time.sleep(0.3)
        self.assertLess(peak_memory(self.server.process) - before, 32 << 20)
        for s in readers:
            s.close()
        status, headers, body = self.server.request("GET", "/big.bin")
        self.assertEqual((status, len(body)), (200, 64 << 20))

    def test_a_site_that_cannot_be_served_is_refused_at_start(self):
        empty = fresh_dir()
        for site in (os.path.join(empty, "missing"), empty):
            done = subprocess.run([SERVER, "--data", fresh_dir(), "--listen", "127.0.0.1:0",
                                   "--site", site], capture_output=True, text=True, timeout=30)
            self.assertEqual(done.returncode, 1, site)
            self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
            self.assertIn(site, done.stderr)


class StartAndStop(unittest.TestCase):
    def test_a_port_in_use_is_refused(self):
        server = Server(store_args=store())
        try:
            done = subprocess.run([SERVER, "--data", fresh_dir(), "--listen",
                                   f"127.0.0.1:{server.port}"], capture_output=True, text=True,
                                  timeout=30)
            self.assertEqual(done.returncode, 1)
            self.assertIn(f"127.0.0.1:{server.port}", done.stderr)
        finally:
            server.stop()

    def test_the_start_line_names_the_address_listened_on(self):
        port = free_port()
        process = subprocess.Popen([SERVER, "--data", fresh_dir(), "--listen", f"127.1:{port}"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            line = process.stdout.readline().decode()
            self.assertIn(f"listening on http://127.0.0.1:{port},", line)
        finally:
            process.kill()
            process.wait()
            process.stdout.close()
            process.stderr.close()

    def test_sigterm_finishes_what_is_under_way_and_stops_at_once(self):
        server = Server("--max-per-minute", "0", store_args=store())
        # A browser's connection, kept alive, and a submission half sent.
        idle = http.client.HTTPConnection("127.0.0.1", server.port, timeout=10)
        idle.request("GET", "/api/daily")
        idle.getresponse().read()
        text = recording(BLOCKS)
        busy = socket.create_connection(("127.0.0.1", server.port), timeout=10)
        busy.sendall(b"POST /api/runs?name=late HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                     + f"Content-Length: {len(text)}\r\n\r\n".encode() + text[:10])
        time.sleep(0.2)
        start = time.monotonic()
        server.process.send_signal(signal.SIGTERM)
        busy.sendall(text[10:])
        answer = busy.recv(65536)
        server.process.wait(timeout=10)
        took = time.monotonic() - start
        busy.close()
        idle.close()
        server.process.stdout.close()
        server.errors.close()
        self.assertTrue(answer.startswith(b"HTTP/1.1 201"), answer)
        self.assertLess(took, 1)
        self.assertEqual(server.process.returncode, 0)

    def test_usage_names_every_option(self):
        usage = subprocess.run([SERVER, "--help"], capture_output=True, text=True).stdout
        synopsis = usage.split("\nA leaderboard")[0]
        for option in ("--proxy", "--allow-origin", "--max-per-address", "--header-timeout"):
            self.assertIn(option, synopsis)
        done = subprocess.run([SERVER, "--allow-origin", "evil.example"], capture_output=True,
                              text=True)
        self.assertEqual(done.returncode, 2)


if __name__ == "__main__":
    unittest.main()
