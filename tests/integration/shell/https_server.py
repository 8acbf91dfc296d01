#!/usr/bin/env python3
"""A small HTTPS server for the update tests: serves files from a folder.

  /<file>                 the file, with Content-Length
  /status404/<file>       the file's body with status 404
  /nolength/<file>        the body in pieces, without Content-Length
  /redirect/<target>      302 to the percent-decoded target
  /truncated/<file>       the file's Content-Length, then half of its body, then the end of the
                          connection (a .sig file is served whole)
  /endless/<anything>     a chunked body that never ends (until the client goes away)
  /stalled/<file>         the file's Content-Length and half of its body, then, 5 s later, the rest
  /slow                   never answers within a test's time-out

Usage: https_server.py ROOT CERT KEY; prints the port on its first line.
"""
import http.server
import os
import ssl
import sys
import time
import urllib.parse

ROOT, CERT, KEY = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path.startswith("/redirect/"):
            self.send_response(302)
            self.send_header("Location", urllib.parse.unquote(path[len("/redirect/"):]))
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if path == "/slow":
            time.sleep(30)
            return
        if path.startswith("/endless/"):
            self.protocol_version = "HTTP/1.1"
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            chunk = b" " * 65536
            try:
                while True:
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            except OSError:
                self.close_connection = True
            return
        stalled = path.startswith("/stalled/") and not path.endswith(".sig")
        if path.startswith("/stalled/"):
            path = "/" + path[len("/stalled/"):]
        truncated = path.startswith("/truncated/")
        if truncated:
            truncated = not path.endswith(".sig")
            path = "/" + path[len("/truncated/"):]
        status, length = 200, True
        if path.startswith("/status404/"):
            status, path = 404, "/" + path[len("/status404/"):]
        elif path.startswith("/nolength/"):
            length, path = False, "/" + path[len("/nolength/"):]
        file = os.path.join(ROOT, path.lstrip("/"))
        if os.path.isfile(file):
            with open(file, "rb") as f:
                body = f.read()
        else:
            status, body = 404, b"<html><body>Not Found</body></html>"
        self.send_response(status)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if stalled:
            try:
                self.wfile.write(body[:len(body) // 2])
                self.wfile.flush()
                time.sleep(5)
                self.wfile.write(body[len(body) // 2:])
            except OSError:
                self.close_connection = True
        elif truncated:
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
        elif length:
            self.wfile.write(body)
        else:
            step = max(1, len(body) // 4)
            for i in range(0, len(body), step):
                self.wfile.write(body[i:i + step])
                self.wfile.flush()
                time.sleep(0.02)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
