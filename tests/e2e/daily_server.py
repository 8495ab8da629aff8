#!/usr/bin/env python3
"""A small leaderboard for the game's --daily tests, on 127.0.0.1 only.

It speaks the game's daily protocol: GET /api/daily, POST /api/attempts and
POST /api/runs?name=NAME[&attempt=ID] with the key in X-Skarvolt-Key. It flies nothing:
a run's score is the sum of its "tick N" lines. Every request is written as one JSON
line to --log, so a test can see what the game sent and when.

  daily_server.py --port-file F --log L [--port P] [--runs DIR] [--seed N] [--hang]
                  [--claim NAME=KEY]

--hang: the day's tunnel is told, but every POST is held without an answer.
--claim: NAME is claimed already, with KEY.
"""
import argparse
import json
import secrets
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DAY = "2026-12-10"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--seed", type=int, default=4242)
    parser.add_argument("--hang", action="store_true")
    parser.add_argument("--claim", action="append", default=[])
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--runs", help="folder where each run's body is written, 1.txt on")
    args = parser.parse_args()

    lock = threading.Lock()
    keys = dict(c.split("=", 1) for c in args.claim)
    best = {}
    attempts = {}
    runs = [0]

    def log(entry):
        with lock, open(args.log, "a") as out:
            out.write(json.dumps(entry) + "\n")

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def answer(self, status, body):
            data = json.dumps(body).encode()
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            log({"time": time.time(), "method": "GET", "path": url.path})
            if url.path == "/api/daily":
                return self.answer(200, {"day": DAY, "seed": args.seed})
            self.answer(404, {"error": "not found"})

        def do_POST(self):
            url = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qs(url.query)
            body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
            key = self.headers.get("X-Skarvolt-Key")
            log({"time": time.time(), "method": "POST", "path": url.path, "query": url.query,
                 "key": key, "body": body})
            if args.hang:
                while True:
                    time.sleep(60)
            if url.path == "/api/attempts":
                seed = json.loads(body)["seed"]
                attempt = secrets.token_hex(8)
                attempts[attempt] = seed
                return self.answer(201, {"attempt": attempt, "seed": seed})
            if url.path != "/api/runs":
                return self.answer(404, {"error": "not found"})
            if args.runs:
                with lock:
                    runs[0] += 1
                    with open(f"{args.runs}/{runs[0]}.txt", "w") as out:
                        out.write(body)
            name = query.get("name", [""])[0]
            if not name or not body.startswith("# Skarvolt "):
                return self.answer(400, {"error": "not a recording"})
            claimed = None
            with lock:
                if name in keys:
                    if key != keys[name]:
                        return self.answer(403, {"error": f"the name {name} is taken"})
                else:
                    keys[name] = claimed = secrets.token_hex(32)
                score = sum(int(line.split()[1]) for line in body.splitlines()
                            if line.startswith("tick "))
                best[name] = max(best.get(name, 0), score)
                ranking = sorted(best.values(), reverse=True)
                rank = ranking.index(best[name]) + 1
                entry = {"id": len(best), "seed": args.seed, "score": score,
                         "category": "standard", "rank": rank,
                         "timed": "attempt" in query,
                         "today": {"day": DAY, "rank": rank, "of": len(best)}}
            answer = {"runs": [entry]}
            if claimed:
                answer["key"] = claimed
            self.answer(201, answer)

    server = ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    server.daemon_threads = True
    with open(args.port_file + ".part", "w") as out:
        out.write(str(server.server_address[1]))
    import os
    os.rename(args.port_file + ".part", args.port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
