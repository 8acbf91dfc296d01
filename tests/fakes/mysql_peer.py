#!/usr/bin/env python3
"""A small MySQL-protocol peer for tests: the handshake with mysql_native_password (any password is
accepted), text queries and prepared statements answered from the script below, the answers a real
server seldom gives (JSON as type 245, a type code outside the protocol's list, non-UTF-8 names,
NULL or non-text cells in DESCRIBE and SHOW INDEX, SHOW CREATE TABLE without a row, results that break
off after their first rows with an error or a closed connection).

Usage: mysql_peer.py --dir DIR [--banner TEXT] [--silent] [--hang PREFIX]... [--stall PREFIX]
                     [--flood PREFIX] [--tls] [--tls-first] [--switch-to PLUGIN] [--split-greeting N]
Writes DIR/port once listening. --silent accepts connections and never greets. --hang (repeatable)
never answers a statement (text or prepared) starting with PREFIX; DIR/hung gets "hung" when one
arrives, "closed" when the client then closes that connection, and each KILL statement received.
--stall answers such a text statement with its columns and one row, then nothing more (noted the
same way). --flood answers such a statement (text, or prepared and executed) with rows without end,
for as long as the client reads. --tls offers TLS in
the greeting (a certificate made for the run in DIR) and takes it up when the client asks;
--tls-first does so on the first connection only (a peer, or a man in the middle clearing the bit,
that offers TLS to a look ahead and not to the login). DIR/prepared gets each statement prepared,
each column-comment lookup sent as text, and "EXECUTE " and the statement for each execute, a line each. DIR/logins gets a line per connection:
"tls" or "clear" for the login reply received and how, "none" when the client went without one.
--switch-to asks the client, after its login, to log in again with PLUGIN (caching_sha2_password:
the fast path's "\x01\x03", then OK); DIR/switched records what the client answered.
--hostile PHASE:WHAT turns hostile at PHASE (greeting: before it, login: in place of the login's
OK, statement: at the first statement, commit: at COMMIT) as WHAT: silent (nothing), stall (a
packet's header and a few of its bytes, then nothing), flood (a packet of the longest length, and
its bytes without end), unrelated (whole packets without end, none of them in the exchange's order).
--split-greeting N sends the greeting's first N bytes (its header counted), then the rest 0.3 s later.
"""

import argparse
import os
import socket
import ssl
import struct
import subprocess
import threading
import time

VAR_STRING, LONGLONG, JSON, BLOB = 253, 8, 245, 252
BINARY, UNSIGNED = 0x80, 0x20


def lenenc_int(n):
    if n < 251:
        return bytes([n])
    if n < 1 << 16:
        return b"\xfc" + struct.pack("<H", n)
    if n < 1 << 24:
        return b"\xfd" + struct.pack("<I", n)[:3]
    return b"\xfe" + struct.pack("<Q", n)


def lenenc_str(b):
    return lenenc_int(len(b)) + b


def column(name, type_code, flags=0, charset=45, table="t"):
    n, t = name.encode(), table.encode()
    return (lenenc_str(b"def") + lenenc_str(b"db") + lenenc_str(t) + lenenc_str(t) + lenenc_str(n)
            + lenenc_str(n) + b"\x0c" + struct.pack("<HIBHB", charset, 255, type_code, flags, 0) + b"\x00\x00")


def text_cols(*names):
    return [(n, VAR_STRING, 0) for n in names]


# statement -> (columns [(name, type, flags)], rows [[bytes or None]])
SCRIPT = {
    "SHOW DATABASES": ([("Database", VAR_STRING, BINARY)], [[b"ok"], [b"bad\xff\xfe"], [None], [b"b`q"]]),
    "SHOW TABLES FROM `ok`": ([("Tables_in_ok", VAR_STRING, 0)], [[b"t1"], [b"\xc3"], [b"t2"]]),
    "SHOW TABLES FROM `b``q`": ([("Tables_in_b`q", VAR_STRING, 0)], [[b"only"]]),
    "SHOW CREATE TABLE `gone`": ([("Table", VAR_STRING, 0), ("Create Table", VAR_STRING, 0)], []),
    "DESCRIBE `t`": (
        text_cols("Field", "Type", "Null", "Key", "Default") + [("Extra", LONGLONG, 0)],
        [[None, b"int", None, b"", b"NULL", b"1"], [b"name", b"varchar(5)", b"NO", b"MUL", b"'x'", b"7"]]),
    "SHOW INDEX FROM `t`": (
        [("Table", VAR_STRING, 0), ("Non_unique", LONGLONG, UNSIGNED), ("Key_name", VAR_STRING, 0),
         ("Seq_in_index", LONGLONG, 0), ("Column_name", VAR_STRING, 0)],
        [[b"t", b"0", b"u1", b"1", b"a"], [b"t", None, b"n1", b"1", None], [b"t", b"0", b"PRIMARY", b"1", b"id"]]),
}

# prepared statement -> (columns, rows); cells of the binary protocol are all length-encoded strings
PREPARED = {
    "SELECT j": ([("j", JSON, BINARY, 63)], [[b'{"b": 1, "a": [1, {"z": 0, "y": 2}]}'], [b"not json"], [None]]),
    "SELECT odd": ([("odd", 17, 0, 63)], [[b"x"]]),
    # a column of table t, and a value that comes from no table (its column names none)
    "SELECT n FROM t": ([("n", VAR_STRING, 0, 45)], [[b"1"]]),
    "SELECT 1 FROM t": ([("1", VAR_STRING, 0, 45, "")], [[b"1"]]),
}

# the column-comment lookup, whatever tables it names: (database, table, column, comment) rows
COMMENTS = "SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, COLUMN_COMMENT FROM INFORMATION_SCHEMA.COLUMNS"
COMMENT_ROWS = ([(n, VAR_STRING, 0, 45) for n in ("TABLE_SCHEMA", "TABLE_NAME", "COLUMN_NAME", "COLUMN_COMMENT")],
                [[b"db", b"t", b"n", b"the n"]])

# prepared statements whose result breaks off after its rows: with an error packet (code, text), or
# with the connection closed (None)
BROKEN_OFF = {
    "SELECT fails": ([("n", VAR_STRING, 0, 63)], [[b"1"]], (1690, "DOUBLE value is out of range in '1e308 * 10'")),
    "SELECT cut": ([("n", VAR_STRING, 0, 63)], [[b"1"], [b"2"]], None),
}


class Conn:
    def __init__(self, sock, banner, tls=None, switch_to=None, record=None, hang=None, hung=None,
                 stall=None, flood=None, logins=None, prepared=None, hostile=None, split_greeting=0):
        self.s, self.banner, self.seq = sock, banner, 0
        self.stmts = {}
        self.tls, self.switch_to, self.record = tls, switch_to, record
        self.hang, self.hung = hang or [], hung
        self.stall, self.flood = stall, flood
        self.logins = logins
        self.prepared = prepared
        self.hostile = hostile or ""
        self.split_greeting = split_greeting

    def turn_hostile(self, phase):
        at, _, what = self.hostile.partition(":")
        if at != phase:
            return
        if what == "stall":
            self.s.sendall(struct.pack("<I", 100)[:3] + bytes([self.seq]) + b"\x00" * 10)
        elif what in ("flood", "unrelated"):
            if what == "flood":
                self.s.sendall(b"\xff\xff\xff" + bytes([self.seq]))
                chunk = b"x" * 131072
            else:
                chunk = (struct.pack("<I", 60)[:3] + b"\x55" + b"\x00" * 60) * 2048
            # Paced at about 128 MB/s: flat out, a fast machine reads gigabytes within a deadline.
            while True:
                self.s.sendall(chunk)
                time.sleep(0.001)
        self.stay_until_closed()
        raise OSError("hostile")

    def hangs(self, q):
        return any(q.startswith(h) for h in self.hang)

    def floods(self, q):
        return self.flood is not None and q.startswith(self.flood)

    def stay_until_closed(self):
        self.note("hung")
        try:
            while self.s.recv(4096):
                pass
        except OSError:
            pass
        self.note("closed")

    def rows_without_end(self, binary):
        self.send(lenenc_int(1))
        self.send(column(*text_cols("n")[0]))
        self.eof()
        row = (b"\x00\x00" if binary else b"") + lenenc_str(b"x" * 200)
        # Paced at about 64 MB/s, as the hostile flood is: flat out, an idle machine sends more
        # within a short deadline than a test can tell from a reply held without bound.
        while True:
            chunk = b""
            for _ in range(320):
                chunk += struct.pack("<I", len(row))[:3] + bytes([self.seq]) + row
                self.seq = (self.seq + 1) & 0xFF
            self.s.sendall(chunk)
            time.sleep(0.001)

    def record_statement(self, q):
        with open(self.prepared, "a") as f:
            f.write(q.replace("\n", " ") + "\n")

    def note(self, line):
        with open(self.hung, "a") as f:
            f.write(line + "\n")

    def read(self):
        head = self.recv(4)
        if head is None:
            return None
        n = head[0] | head[1] << 8 | head[2] << 16
        self.seq = (head[3] + 1) & 0xFF
        return self.recv(n)

    def recv(self, n):
        out = b""
        while len(out) < n:
            chunk = self.s.recv(n - len(out))
            if not chunk:
                return None
            out += chunk
        return out

    def send(self, payload):
        self.s.sendall(struct.pack("<I", len(payload))[:3] + bytes([self.seq]) + payload)
        self.seq = (self.seq + 1) & 0xFF

    # more: another result of the same request follows (SERVER_MORE_RESULTS_EXIST).
    def ok(self, more=False):
        self.send(b"\x00\x00\x00" + (b"\x0a" if more else b"\x02") + b"\x00\x00\x00")

    def eof(self, more=False):
        self.send(b"\xfe\x00\x00" + (b"\x0a" if more else b"\x02") + b"\x00")

    def error(self, code, text):
        self.send(b"\xff" + struct.pack("<H", code) + b"#42000" + text.encode())

    def greet(self):
        self.turn_hostile("greeting")
        caps = 0x1 | 0x4 | 0x8 | 0x200 | 0x2000 | 0x8000 | 0x10000 | 0x20000 | 0x80000
        if self.tls:
            caps |= 0x800
        scramble = b"abcdefghijklmnopqrst"
        greeting = (b"\x0a" + self.banner.encode() + b"\x00" + struct.pack("<I", 7) + scramble[:8] + b"\x00"
                    + struct.pack("<H", caps & 0xFFFF) + b"\x21" + struct.pack("<H", 2)
                    + struct.pack("<H", caps >> 16) + bytes([21]) + b"\x00" * 10 + scramble[8:] + b"\x00"
                    + b"mysql_native_password\x00")
        if self.split_greeting:
            packet = struct.pack("<I", len(greeting))[:3] + bytes([self.seq]) + greeting
            self.seq = (self.seq + 1) & 0xFF
            self.s.sendall(packet[:self.split_greeting])
            time.sleep(0.3)
            self.s.sendall(packet[self.split_greeting:])
        else:
            self.send(greeting)
        login = self.read()
        # A 32-byte answer with CLIENT_SSL set asks for TLS; the login follows inside it.
        if self.tls and login is not None and len(login) == 32 and struct.unpack("<I", login[:4])[0] & 0x800:
            try:
                self.s = self.tls.wrap_socket(self.s, server_side=True)
                login = self.read()
            except OSError:
                login = None
        with open(self.logins, "a") as f:
            f.write("none\n" if login is None else "tls\n" if isinstance(self.s, ssl.SSLSocket) else "clear\n")
        if login is None:
            return False
        self.turn_hostile("login")
        if self.switch_to:
            self.send(b"\xfe" + self.switch_to.encode() + b"\x00" + scramble + b"\x00")
            answer = self.read()
            with open(self.record, "a") as f:
                f.write("%s %s\n" % ("tls" if isinstance(self.s, ssl.SSLSocket) else "clear",
                                     "closed" if answer is None else "answered"))
            if answer is None:
                return False
            if self.switch_to == "caching_sha2_password":
                self.send(b"\x01\x03")
        self.ok()
        return True

    def result(self, cols, rows, binary, end=True, more=False):
        self.send(lenenc_int(len(cols)))
        for c in cols:
            self.send(column(*c))
        self.eof()
        for row in rows:
            if binary:
                bitmap = bytearray((len(row) + 7 + 2) // 8)
                body = b""
                for i, v in enumerate(row):
                    if v is None:
                        bitmap[(i + 2) // 8] |= 1 << ((i + 2) % 8)
                    else:
                        body += lenenc_str(v)
                self.send(b"\x00" + bytes(bitmap) + body)
            else:
                self.send(b"".join(b"\xfb" if v is None else lenenc_str(v) for v in row))
        if end:
            self.eof(more)

    # A set-up request of several statements: each answered in turn, as a server does, up to a
    # part refused (--refuse), after which nothing of the request runs.
    refuse = None

    def setup_parts(self, q):
        parts = q.split("; ")
        for i, part in enumerate(parts):
            more = i + 1 < len(parts)
            if self.refuse and part.startswith(self.refuse):
                self.error(1227, "Access denied; you need (at least one of) the SUPER privilege(s)")
                return
            self.ok(more)

    def serve(self):
        if not self.greet():
            return
        while True:
            p = self.read()
            if p is None or p[:1] == b"\x01":
                return
            cmd, body = p[0], p[1:]
            if cmd in (0x03, 0x16):
                self.turn_hostile("commit" if body == b"COMMIT" else "statement")
            if cmd == 0x03:
                q = body.decode("utf-8", "replace")
                if self.hangs(q):
                    self.stay_until_closed()
                    return
                if self.stall is not None and q.startswith(self.stall):
                    self.result(text_cols("n"), [[b"a"]], False, end=False)
                    self.stay_until_closed()
                    return
                if self.floods(q):
                    self.rows_without_end(False)
                if q.startswith("KILL "):
                    self.note(q)
                if q == "SELECT VERSION()" or q == "SELECT 1":
                    self.result(text_cols("v"), [[self.banner.encode()]], False)
                elif q in SCRIPT:
                    self.result(*SCRIPT[q], False)
                elif q.startswith(COMMENTS):
                    self.record_statement(q)
                    self.result(*COMMENT_ROWS, False)
                elif q.startswith("SET ") and "; " in q:
                    self.setup_parts(q)
                elif q.startswith("SET ") or q.startswith("KILL "):
                    self.ok()
                else:
                    self.error(1146, "Table 'db.%s' doesn't exist" % q)
            elif cmd == 0x0E:
                self.ok()
            elif cmd == 0x16:
                q = body.decode("utf-8", "replace")
                self.record_statement(q)
                if self.hangs(q):
                    self.stay_until_closed()
                    return
                if self.floods(q):
                    sid = len(self.stmts) + 1
                    self.stmts[sid] = q
                    self.send(b"\x00" + struct.pack("<IHHBH", sid, 1, 0, 0, 0))
                    self.send(column(*text_cols("n")[0]))
                    self.eof()
                    continue
                if q.startswith(COMMENTS):
                    sid = len(self.stmts) + 1
                    self.stmts[sid] = q
                    cols, params = COMMENT_ROWS[0], q.count("?")
                    self.send(b"\x00" + struct.pack("<IHHBH", sid, len(cols), params, 0, 0))
                    for _ in range(params):
                        self.send(column("?", VAR_STRING))
                    if params:
                        self.eof()
                    for c in cols:
                        self.send(column(*c))
                    self.eof()
                    continue
                if q not in PREPARED and q not in BROKEN_OFF:
                    self.error(1064, "no such statement here")
                    continue
                sid = len(self.stmts) + 1
                self.stmts[sid] = q
                cols = (PREPARED.get(q) or BROKEN_OFF[q])[0]
                self.send(b"\x00" + struct.pack("<IHHBH", sid, len(cols), 0, 0, 0))
                for c in cols:
                    self.send(column(*c))
                self.eof()
            elif cmd == 0x17:
                sid = struct.unpack("<I", body[:4])[0]
                q = self.stmts[sid]
                self.record_statement("EXECUTE " + q)
                if self.floods(q):
                    self.rows_without_end(True)
                if q.startswith(COMMENTS):
                    self.result(*COMMENT_ROWS, True)
                    continue
                if q in BROKEN_OFF:
                    cols, rows, end = BROKEN_OFF[q]
                    self.result(cols, rows, True, end=False)
                    if end is None:
                        return
                    self.error(*end)
                    continue
                self.result(*PREPARED[q], True)
            elif cmd in (0x19,):
                pass  # close: no answer
            elif cmd == 0x1A:
                self.ok()
            else:
                self.error(1047, "unknown command")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--banner", default="5.7.25-OceanBase_CE-v4.2.1.0")
    ap.add_argument("--silent", action="store_true")
    ap.add_argument("--hang", action="append")
    ap.add_argument("--stall")
    ap.add_argument("--flood")
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--tls-first", action="store_true")
    ap.add_argument("--switch-to")
    ap.add_argument("--hostile")
    ap.add_argument("--split-greeting", type=int, default=0)
    ap.add_argument("--refuse")
    a = ap.parse_args()
    Conn.refuse = a.refuse
    tls = None
    if a.tls or a.tls_first:
        cert, key = os.path.join(a.dir, "cert.pem"), os.path.join(a.dir, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-keyout", key, "-out", cert],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.load_cert_chain(cert, key)
    record = os.path.join(a.dir, "switched")
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    with open(os.path.join(a.dir, "port.tmp"), "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(os.path.join(a.dir, "port.tmp"), os.path.join(a.dir, "port"))

    accepted = [0]

    def run(sock, number):
        try:
            if a.silent:
                time.sleep(120)
            else:
                offer = tls if not a.tls_first or number == 1 else None
                Conn(sock, a.banner, offer, a.switch_to, record, a.hang, os.path.join(a.dir, "hung"),
                     a.stall, a.flood, os.path.join(a.dir, "logins"), os.path.join(a.dir, "prepared"),
                     a.hostile, a.split_greeting).serve()
        except OSError:
            pass
        finally:
            sock.close()

    while True:
        sock, _ = srv.accept()
        accepted[0] += 1
        threading.Thread(target=run, args=(sock, accepted[0]), daemon=True).start()


if __name__ == "__main__":
    main()
