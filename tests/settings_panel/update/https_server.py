#!/usr/bin/env python3
"""HTTPS test server for the online update.

Serves scripted answers per path from a routes file (JSON, re-read at every
request), logs every request line to a log file and prints its port on stdout.

A route: {"status": 200, "body_file": PATH | "body_hex": HEX | "body": TEXT,
          "mode": "length" | "chunked", "stall_after": N, "close_after": N,
          "trickle": [CHUNK, SECONDS], "location": URL}
"""
import argparse
import http.server
import json
import os
import select
import socket
import ssl
import sys
import time


def load_body(route):
    if "body_file" in route:
        with open(route["body_file"], "rb") as f:
            return f.read()
    if "body_hex" in route:
        return bytes.fromhex(route["body_hex"])
    return route.get("body", "").encode("utf-8")


def wait_for_close(sock, seconds):
    """Sends nothing until the client gives up (or the time is over)."""
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        readable, _, _ = select.select([sock], [], [], 0.5)
        if readable:
            try:
                if not sock.recv(1024):
                    return
            except (OSError, ssl.SSLError):
                return


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        with open(self.server.log_path, "a") as log:
            log.write("GET %s\n" % self.path)
            log.flush()
        try:
            with open(self.server.routes_path) as f:
                routes = json.load(f)
        except (OSError, ValueError):
            routes = {}
        route = routes.get(self.path)
        if route is None:
            route = {"status": 404, "body": "not found"}
        body = load_body(route)
        status = route.get("status", 200)
        chunked = route.get("mode") == "chunked"
        self.send_response(status)
        if "location" in route:
            self.send_header("Location", route["location"])
        self.send_header("Content-Type", "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        try:
            self.send_body(route, body, chunked)
        except (OSError, ssl.SSLError):
            pass

    def write_piece(self, piece, chunked):
        if chunked:
            self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
        else:
            self.wfile.write(piece)
        self.wfile.flush()

    def send_body(self, route, body, chunked):
        stall_after = route.get("stall_after")
        close_after = route.get("close_after")
        trickle = route.get("trickle")
        if stall_after is not None or close_after is not None:
            n = stall_after if stall_after is not None else close_after
            if n:
                self.write_piece(body[:n], chunked)
            if stall_after is not None:
                wait_for_close(self.connection, 300)
            return
        if trickle:
            size, delay = trickle
            for i in range(0, len(body), size):
                self.write_piece(body[i:i + size], chunked)
                time.sleep(delay)
        elif body:
            self.write_piece(body, chunked)
        if chunked:
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def get_request(self):
        sock, address = self.socket.accept()
        sock.settimeout(30)
        try:
            return self.context.wrap_socket(sock, server_side=True), address
        except (OSError, ssl.SSLError):
            sock.close()
            raise OSError("handshake failed")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    server.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server.context.load_cert_chain(args.cert, args.key)
    server.routes_path = args.routes
    server.log_path = args.log
    open(args.log, "a").close()
    print(server.server_address[1], flush=True)
    # Ends with its parent: stdin closes when the test goes away.
    import threading
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
