#!/usr/bin/env python3
"""Scripted HTTPS (and plain HTTP) server on loopback for the update client's tests.

usage: updater_server.py ROUTES_JSON LOG_JSONL CERT KEY
Prints "<https_port> <http_port>" once both listeners are up. Every request
re-reads ROUTES_JSON, a map from path to
  {"status": 200, "body": "...", "body_file": "...", "headers": {...}, "stall": false,
   "announce": N, "endless": false, "drip": SECONDS}
(unknown paths answer 404) and appends {"path", "headers"} to LOG_JSONL.
"announce" sends Content-Length N whatever the body, and after the body holds
the connection open; "endless" sends a body without end (and without a
length); "drip" announces "announce" bytes (default 1 MiB) and sends one byte
every SECONDS.
"""
import http.server
import json
import ssl
import sys
import threading
import time

routes_file, log_file, cert, key = sys.argv[1:5]
log_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        with log_lock, open(log_file, "a") as f:
            f.write(json.dumps({"path": self.path,
                                "headers": [[k, v] for k, v in self.headers.items()]}) + "\n")
        with open(routes_file) as f:
            routes = json.load(f)
        route = routes.get(path, {"status": 404, "body": "not found"})
        if route.get("stall"):
            time.sleep(3600)
            return
        if route.get("endless") or "drip" in route:
            self.send_response(route.get("status", 200))
            if "drip" in route:
                self.send_header("Content-Length", str(route.get("announce", 1 << 20)))
            self.send_header("Connection", "close")
            self.end_headers()
            block = b"\x1f" * 65536
            try:
                while True:
                    if "drip" in route:
                        self.wfile.write(b"x")
                        self.wfile.flush()
                        time.sleep(route["drip"])
                    else:
                        self.wfile.write(block)
            except OSError:
                pass
            self.close_connection = True
            return
        status = route.get("status", 200)
        body = b""
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        elif "body" in route:
            body = route["body"].encode("utf-8")
        self.send_response(status)
        for name, value in route.get("headers", {}).items():
            self.send_header(name, value)
        if status != 204 and status >= 200:
            self.send_header("Content-Length", str(route.get("announce", len(body))))
        self.end_headers()
        if status != 204:
            self.wfile.write(body)
        if route.get("announce", 0) > len(body):
            self.wfile.flush()
            time.sleep(3600)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    secure = Server(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    secure.socket = ctx.wrap_socket(secure.socket, server_side=True)
    plain = Server(("127.0.0.1", 0), Handler)
    for server in (secure, plain):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print(secure.server_address[1], plain.server_address[1], flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
