#!/usr/bin/env python3
"""A scripted HTTP/1.1 peer on a free loopback port, standing in for an Elasticsearch server or a
RabbitMQ management API in tests.

    http_peer.py SCRIPT.json LOG.jsonl [--tls CERT KEY]

With --tls every connection is HTTPS with the certificate chain CERT and its key KEY. Prints the port it listens on as one line, then serves until killed. SCRIPT maps "METHOD PATH"
(the path without its query) to a list of answers handed out in turn; the last one repeats. A
request without an entry gets a 404 with an Elasticsearch-style error body. Every request is
appended to LOG as one JSON line: method, target (path and query), headers (lower-case names) and
body, written before the answer goes out.

An answer: {"status": 200, "body": "text" | any JSON value, "headers": {...}, "mode": MODE}
  normal   the answer with Content-Length (default)
  chunked  the body in chunks of 7 bytes
  cut      the head with the full length, half the body, then the connection closes
  silent   reads the request and never answers
  stall    sends the head, then nothing
  close    resets the connection as soon as it is accepted
  big      `size` bytes of body ("x" repeated) with Content-Length
  file     the bytes of the file `path` with Content-Length, sent from the file as they are read
  delay    waits `seconds`, then answers normally
"""

import json
import os
import socket
import ssl
import struct
import sys
import threading
import time


def load_script(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


class Peer:
    def __init__(self, script, log_path, tls=None):
        self.tls = tls
        self.script = {k: list(v) for k, v in script.items()}
        self.turn = {}
        self.lock = threading.Lock()
        self.log_path = log_path
        self.close_on_accept = "*" in self.script and self.script["*"][0].get("mode") == "close"

    def next_answer(self, key):
        with self.lock:
            answers = self.script.get(key)
            if not answers:
                return {"status": 404, "body": {"error": {"root_cause": [{"reason": "no route " + key}]}}}
            i = self.turn.get(key, 0)
            self.turn[key] = i + 1
            return answers[min(i, len(answers) - 1)]

    def log(self, entry):
        with self.lock:
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def serve(self, conn):
        try:
            if self.close_on_accept:
                # A zero linger time makes the close a reset whether or not the request has arrived yet.
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                return
            conn.settimeout(60)
            if self.tls:
                conn = self.tls.wrap_socket(conn, server_side=True)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, rest = data.partition(b"\r\n\r\n")
            lines = head.decode("latin-1").split("\r\n")
            method, target, _ = lines[0].split(" ", 2)
            headers = {}
            for line in lines[1:]:
                name, _, value = line.partition(":")
                headers[name.strip().lower()] = value.strip()
            length = int(headers.get("content-length", "0"))
            while len(rest) < length:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                rest += chunk
            path = target.split("?", 1)[0]
            self.log({"method": method, "target": target, "headers": headers,
                      "body": rest[:length].decode("utf-8", "replace")})
            self.answer(conn, self.next_answer(method + " " + path))
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def answer(self, conn, a):
        mode = a.get("mode", "normal")
        if mode == "silent":
            time.sleep(3600)
            return
        if mode == "delay":
            time.sleep(float(a.get("seconds", 1)))
        body = a.get("body", "")
        if mode == "file":
            return self.answer_file(conn, a)
        if mode == "big":
            body = b"x" * int(a["size"])
        elif isinstance(body, str):
            body = body.encode("utf-8")
        else:
            body = json.dumps(body).encode("utf-8")
        status = int(a.get("status", 200))
        reason = a.get("reason", "Whatever")
        head = "HTTP/1.1 %d %s\r\n" % (status, reason)
        headers = {"Content-Type": "application/json", "Connection": "close"}
        headers.update(a.get("headers", {}))
        if mode == "chunked":
            headers["Transfer-Encoding"] = "chunked"
        else:
            headers["Content-Length"] = str(len(body))
        head += "".join("%s: %s\r\n" % kv for kv in headers.items()) + "\r\n"
        conn.sendall(head.encode("latin-1"))
        if mode == "stall":
            time.sleep(3600)
            return
        if mode == "chunked":
            for i in range(0, len(body), 7):
                piece = body[i:i + 7]
                conn.sendall(b"%x\r\n%s\r\n" % (len(piece), piece))
            conn.sendall(b"0\r\n\r\n")
        elif mode == "cut":
            conn.sendall(body[:len(body) // 2])
        else:
            conn.sendall(body)

    def answer_file(self, conn, a):
        with open(a["path"], "rb") as f:
            size = os.fstat(f.fileno()).st_size
            head = "HTTP/1.1 %d Whatever\r\nContent-Type: application/json\r\nConnection: close\r\n" \
                   "Content-Length: %d\r\n\r\n" % (int(a.get("status", 200)), size)
            conn.sendall(head.encode("latin-1"))
            conn.sendfile(f)


def main():
    tls = None
    if len(sys.argv) == 6 and sys.argv[3] == "--tls":
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(sys.argv[4], sys.argv[5])
    peer = Peer(load_script(sys.argv[1]), sys.argv[2], tls)
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    print(listener.getsockname()[1], flush=True)
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=peer.serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
