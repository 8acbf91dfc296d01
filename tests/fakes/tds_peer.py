#!/usr/bin/env python3
"""A small SQL Server stand-in for tests: speaks TDS 7.4 as the server does.

Pre-login (encryption on, required or not supported), TLS (at most 1.2) carried inside
pre-login packets and then on the stream, LOGIN7 with SQL logins, SQL batches and
sp_executesql calls. Replies are scripted by the statement text (see STATEMENTS below).

Usage: tds_peer.py --dir DIR [--scenario NAME] [--cert self|ca|wrong-name] [--script FILE]
                  [--listen ADDRESS] [--only-from ADDRESS] [--preencode N] [--hostile PHASE:WHAT]

--hostile turns the peer hostile in place of one answer: PHASE is greeting (the pre-login
reply), login (the LOGIN7 reply), statement (the reply to the first request other than a probe's
"SELECT 1") or commit (the reply to a transaction's commit); WHAT is silent (nothing, attentions unanswered), stall (a packet's
header and a few of its bytes), flood (one reply that never ends: packets without the
end-of-message bit, a value of unknown length whose chunks never end, paced at about 64 MB/s)
or unrelated (whole packets of a type no reply has, without end, paced the same).

--listen gives the loopback address to listen on (127.0.0.1 unless given; ::1 listens on IPv6).
--only-from resets at once every connection whose source address differs (a server behind a
firewall that only a proxy's address gets through). --preencode N encodes the rows of
"MANY N" once at start; a larger "MANY" repeats that block, sent packet by packet as it goes.

--script names a JSON list of scripted answers, tried in order before the built-in ones:
{"stmt": text (or "stmt_starts": its beginning), "params": [text or null ...] (optional), "database": login database (optional),
 "columns": [[name, "nvarchar"|"int"|"bigint"|"bit"] ...], "rows": [[value ...] ...],
 "counts": [affected rows per statement] (optional),
 "error": text (optional), "severity": the error's class (optional, 16 unless given),
 "error_after_rows": bool (optional), "drop": bool (optional: the connection closes, no reply),
 "stall": bool (optional: columns and a row, then silence until an attention),
 "flood": bool (optional: a reply without end)}.
Writes DIR/port once listening, DIR/ca.pem (the authority that signed the certificate)
and DIR/peer.log (one line per event, prefixed with the connection number; "sni NAME", or
"sni none", tells the server name a TLS client sent).
"""

import argparse
import json
import os
import re
import select
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import uuid

USER = "sa"
PASSWORD = "secret"

# ---------------------------------------------------------------- certificates


def make_certs(folder, kind):
    def run(*args):
        subprocess.run(["openssl", *args], check=True, cwd=folder,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    name = "wrong.example" if kind == "wrong-name" else "db.test"
    if kind == "self":
        run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key",
            "-out", "server.pem", "-days", "2", "-subj", "/CN=db.test",
            "-addext", "subjectAltName=DNS:db.test")
        with open(os.path.join(folder, "server.pem")) as src, open(os.path.join(folder, "ca.pem"), "w") as dst:
            dst.write(src.read())
        return
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
        "-days", "2", "-subj", "/CN=Test Authority", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key", "-out", "server.csr",
        "-subj", "/CN=" + name)
    with open(os.path.join(folder, "ext.cnf"), "w") as f:
        # The wrong name is wrong by address too.
        alt = "DNS:%s" % name if kind == "wrong-name" else "DNS:%s,IP:127.0.0.2,IP:::1" % name
        f.write("subjectAltName=%s\nbasicConstraints=CA:FALSE\n" % alt)
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")

# ---------------------------------------------------------------- encoding helpers


def u8(v): return struct.pack("<B", v)
def u16(v): return struct.pack("<H", v)
def u32(v): return struct.pack("<I", v)
def i32(v): return struct.pack("<i", v)
def u64(v): return struct.pack("<Q", v)
def ucs2(s): return s.encode("utf-16-le")
def b_varchar(s): return u8(len(ucs2(s)) // 2) + ucs2(s)
def us_varchar(s): return u16(len(ucs2(s)) // 2) + ucs2(s)


LATIN1 = u32(0x0409) + u8(52)           # a code page 1252 collation (sort order 52)
CHINESE = u32(0x0804) + u8(0)           # Chinese_PRC: code page 936
UTF8_COLL = u32(0x0409 | (1 << 26)) + u8(0)

TOKEN_COLMETADATA, TOKEN_ROW, TOKEN_NBCROW = 0x81, 0xD1, 0xD2
DONE, DONEPROC, DONEINPROC = 0xFD, 0xFE, 0xFF
ST_MORE, ST_ERROR, ST_COUNT, ST_ATTN = 0x01, 0x02, 0x10, 0x20


def done(token, status=0, count=0, cmd=0xC1):
    return u8(token) + u16(status) + u16(cmd) + u64(count)


def message(number, text, severity=16, error=True, state=1, line=1):
    body = i32(number) + u8(state) + u8(severity) + us_varchar(text) + b_varchar("fake") + b_varchar("") + i32(line)
    return u8(0xAA if error else 0xAB) + u16(len(body)) + body


def envchange(kind, new, old):
    if isinstance(new, str):
        body = u8(kind) + b_varchar(new) + b_varchar(old)
    else:
        body = u8(kind) + u8(len(new)) + new + u8(len(old)) + old
    return u8(0xE3) + u16(len(body)) + body


def loginack():
    body = u8(1) + bytes([0x74, 0x00, 0x00, 0x04]) + b_varchar("Microsoft SQL Server") + bytes([16, 0, 0x0F, 0xA0])
    return u8(0xAD) + u16(len(body)) + body


def colmeta(columns):
    out = u8(TOKEN_COLMETADATA) + u16(len(columns))
    for name, typeinfo, flags in columns:
        out += u32(0) + u16(flags) + typeinfo + b_varchar(name)
    return out


def plp(data, chunk=1000):
    if data is None:
        return u64(0xFFFFFFFFFFFFFFFF)
    out = u64(len(data))
    for i in range(0, len(data), chunk):
        out += u32(len(data[i:i + chunk])) + data[i:i + chunk]
    return out + u32(0)


def decimal_bytes(value, scale):
    # Exact for 38 digits: the text's digits are the unscaled value.
    negative = value.startswith("-")
    whole, _, frac = value.lstrip("-").partition(".")
    unscaled = int(whole + frac.ljust(scale, "0")[:scale]) * (-1 if negative else 1)
    sign = 1 if unscaled >= 0 else 0
    mag = abs(unscaled)
    size = 4 if mag < 2**32 else 8 if mag < 2**64 else 12 if mag < 2**96 else 16
    return u8(size + 1) + u8(sign) + mag.to_bytes(size, "little")


def time_bytes(seconds, nanos, scale):
    units = (seconds * 10**9 + nanos) // 10**(9 - scale)
    size = 3 if scale <= 2 else 4 if scale <= 4 else 5
    return units.to_bytes(size, "little")


def days_since_0001(y, m, d):
    import datetime
    return (datetime.date(y, m, d) - datetime.date(1, 1, 1)).days


def days_since_1900(y, m, d):
    import datetime
    return (datetime.date(y, m, d) - datetime.date(1900, 1, 1)).days


def guid_bytes(text):
    return uuid.UUID(text).bytes_le

# ---------------------------------------------------------------- the type cases

# (column name, type info, value bytes, expected text for the client's own tests).
def type_cases():
    c = []
    dt2 = lambda y, mo, d, s, n, scale: time_bytes(s, n, scale) + days_since_0001(y, mo, d).to_bytes(3, "little")
    c.append(("bit", b"\x68\x01", b"\x01\x01"))
    c.append(("bit_fixed", b"\x32", b"\x00"))
    c.append(("tinyint", b"\x26\x01", b"\x01\xff"))
    c.append(("smallint", b"\x26\x02", b"\x02" + struct.pack("<h", -2)))
    c.append(("int", b"\x26\x04", b"\x04" + struct.pack("<i", 2147483647)))
    c.append(("bigint", b"\x26\x08", b"\x08" + struct.pack("<q", 9007199254740993)))
    c.append(("int1_fixed", b"\x30", b"\x07"))
    c.append(("int2_fixed", b"\x34", struct.pack("<h", -300)))
    c.append(("int4_fixed", b"\x38", struct.pack("<i", 42)))
    c.append(("int8_fixed", b"\x7f", struct.pack("<q", -9223372036854775808)))
    c.append(("real", b"\x6d\x04", b"\x04" + struct.pack("<f", 1.5)))
    c.append(("float", b"\x6d\x08", b"\x08" + struct.pack("<d", -2.25)))
    c.append(("flt4_fixed", b"\x3b", struct.pack("<f", 0.25)))
    c.append(("flt8_fixed", b"\x3e", struct.pack("<d", 1e300)))
    money = 123456
    c.append(("money", b"\x6e\x08", b"\x08" + struct.pack("<iI", money >> 32, money & 0xFFFFFFFF)))
    c.append(("smallmoney", b"\x6e\x04", b"\x04" + struct.pack("<i", -15000)))
    neg = -50000
    c.append(("money_fixed", b"\x3c", struct.pack("<iI", neg >> 32, neg & 0xFFFFFFFF)))
    c.append(("money4_fixed", b"\x7a", struct.pack("<i", 25)))
    c.append(("decimal", b"\x6a\x11\x0a\x02", decimal_bytes("12.50", 2)))
    c.append(("decimal38", b"\x6a\x11\x26\x00", decimal_bytes("9" * 38, 0)))
    c.append(("decimal38s", b"\x6a\x11\x26\x26", decimal_bytes("0." + "1" * 38, 38)))
    c.append(("numeric", b"\x6c\x11\x05\x02", decimal_bytes("-0.05", 2)))
    c.append(("datetime", b"\x6f\x08", b"\x08" + struct.pack("<iI", -1, 25919999)))
    c.append(("datetime_fixed", b"\x3d", struct.pack("<iI", days_since_1900(2024, 3, 5), 300 * (7 * 3600 + 8 * 60 + 9) + 2)))
    c.append(("smalldatetime", b"\x6f\x04", b"\x04" + struct.pack("<HH", days_since_1900(2024, 3, 5), 7 * 60 + 8)))
    c.append(("datetim4_fixed", b"\x3a", struct.pack("<HH", 0, 0)))
    c.append(("date_min", b"\x28", b"\x03" + (0).to_bytes(3, "little")))
    c.append(("date_max", b"\x28", b"\x03" + days_since_0001(9999, 12, 31).to_bytes(3, "little")))
    c.append(("time7", b"\x29\x07", b"\x05" + time_bytes(7 * 3600 + 8 * 60 + 9, 123456700, 7)))
    c.append(("time0", b"\x29\x00", b"\x03" + time_bytes(86399, 0, 0)))
    c.append(("datetime2_max", b"\x2a\x07", b"\x08" + dt2(9999, 12, 31, 86399, 999999900, 7)))
    c.append(("datetime2_3", b"\x2a\x03", b"\x07" + dt2(2024, 3, 5, 7 * 3600 + 8 * 60 + 9, 120000000, 3)))
    # 2024-03-05 07:08:09.1234567 +05:30 is 01:38:09.1234567 UTC.
    c.append(("datetimeoffset", b"\x2b\x07", b"\x0a" + dt2(2024, 3, 5, 1 * 3600 + 38 * 60 + 9, 123456700, 7) + struct.pack("<h", 330)))
    c.append(("uniqueidentifier", b"\x24\x10", b"\x10" + guid_bytes("6F9619FF-8B86-D011-B42D-00C04FC964FF")))
    c.append(("varchar", b"\xa7\x32\x00" + LATIN1, u16(5) + "café!".encode("cp1252")))
    c.append(("varchar_gbk", b"\xa7\x32\x00" + CHINESE, u16(4) + "中文".encode("gbk")))
    c.append(("varchar_utf8", b"\xa7\x32\x00" + UTF8_COLL, u16(4) + "né!".encode("utf-8")))
    c.append(("nvarchar", b"\xe7\x64\x00" + LATIN1, u16(len(ucs2("héllo 😀"))) + ucs2("héllo 😀")))
    c.append(("nchar", b"\xef\x08\x00" + LATIN1, u16(8) + ucs2("ab  ")))
    c.append(("char", b"\xaf\x03\x00" + LATIN1, u16(3) + b"abc"))
    c.append(("varbinary", b"\xa5\x0a\x00", u16(3) + b"\x00\xab\xff"))
    c.append(("varbinary_empty", b"\xa5\x0a\x00", u16(0)))
    c.append(("binary", b"\xad\x02\x00", u16(2) + b"\x01\x02"))
    c.append(("varbinary_max", b"\xa5\xff\xff", plp(bytes(range(256)) * 10, 700)))
    c.append(("nvarchar_max", b"\xe7\xff\xff" + LATIN1, plp(ucs2("x" * 5000), 999)))
    c.append(("varchar_max", b"\xa7\xff\xff" + LATIN1, plp(b"", 100)))
    textptr = u8(16) + b"\x11" * 16 + b"\x22" * 8
    c.append(("text", b"\x23" + u32(2147483647) + LATIN1 + u8(1) + us_varchar("t"), textptr + u32(8) + b"old text"))
    c.append(("ntext", b"\x63" + u32(1073741823) + LATIN1 + u8(1) + us_varchar("t"), textptr + u32(4) + ucs2("nt")))
    c.append(("image", b"\x22" + u32(2147483647) + u8(1) + us_varchar("t"), textptr + u32(2) + b"\xca\xfe"))
    c.append(("xml", b"\xf1\x00", plp("\ufeff<a>1</a>".encode("utf-16-le"), 6)))
    c.append(("variant_int", b"\x62" + u32(8016), u32(2 + 4) + b"\x38\x00" + struct.pack("<i", 7)))
    c.append(("variant_nvarchar", b"\x62" + u32(8016), u32(2 + 7 + 2) + b"\xe7\x07" + LATIN1 + u16(100) + ucs2("v")))
    c.append(("variant_decimal", b"\x62" + u32(8016), u32(2 + 2 + 5) + b"\x6a\x02\x05\x02" + decimal_bytes("1.25", 2)[1:]))
    udt_info = b"\xf0" + u16(892) + b_varchar("db") + b_varchar("sys") + b_varchar("hierarchyid") + us_varchar("Microsoft.SqlServer.Types.SqlHierarchyId")
    c.append(("udt", udt_info, plp(b"\x58")))
    c.append(("null_type", b"\x1f", b""))
    return c


TYPE_EXPECTED_NOTE = "the client's tests hold the expected texts"


def types_reply(done_token):
    cases = type_cases()
    cols = [(name, info, 0x0001) for name, info, _ in cases]
    out = colmeta(cols)
    out += u8(TOKEN_ROW) + b"".join(v for _, _, v in cases)
    # Second row: every column NULL through the null bitmap.
    n = len(cases)
    out += u8(TOKEN_NBCROW) + bytes([0xFF] * ((n + 7) // 8))
    out += done(DONEINPROC if done_token == DONEPROC else DONE, ST_COUNT | (ST_MORE if done_token == DONEPROC else 0), 2)
    if done_token == DONEPROC:
        out += done(DONEPROC, 0, 0)
    return out

# ---------------------------------------------------------------- many rows


def many_columns():
    return [("id", b"\x26\x08", 1), ("n", b"\x26\x04", 1), ("name", b"\xe7\x64\x00" + LATIN1, 1),
            ("code", b"\xa7\x32\x00" + LATIN1, 1), ("amount", b"\x6a\x11\x12\x02", 1),
            ("ratio", b"\x6d\x08", 1), ("flag", b"\x68\x01", 1), ("at", b"\x2a\x07", 1),
            ("day", b"\x28", 1), ("uid", b"\x24\x10", 1)]


def many_row(i):
    name = ucs2("name %d" % i)
    code = ("c%05d" % i).encode()
    return (u8(TOKEN_ROW) + b"\x08" + struct.pack("<q", i) + b"\x04" + struct.pack("<i", i % 1000)
            + u16(len(name)) + name + u16(len(code)) + code + decimal_bytes("%d.%02d" % (i, i % 100), 2)
            + b"\x08" + struct.pack("<d", i / 7.0) + b"\x01" + bytes([i & 1])
            + b"\x08" + time_bytes(i % 86400, 1234500, 7) + days_since_0001(2024, 1, 1).to_bytes(3, "little")
            + b"\x03" + days_since_0001(2024, 1, 1).to_bytes(3, "little")
            + b"\x10" + uuid.UUID(int=i).bytes_le)

# ---------------------------------------------------------------- connection


class Closed(Exception):
    pass


class Peer:
    def __init__(self, conn, number, args, log):
        self.sock = conn
        self.n = number
        self.args = args
        self.log_file = log
        self.tls = None
        self.incoming = ssl.MemoryBIO()
        self.outgoing = ssl.MemoryBIO()
        self.plain = b""
        self.packet_size = 4096
        self.database = ""
        self.xact = 0  # the open transaction's descriptor, 0 for none
        self.depth = 0  # its BEGINs not yet matched by a COMMIT (the server's @@TRANCOUNT)
        self.began = 0  # transactions begun on this connection
        self.pending = []  # rows of the sink inserted inside it

    def log(self, text):
        with LOG_LOCK:
            self.log_file.write("%d %s\n" % (self.n, text))
            self.log_file.flush()

    # raw stream
    def recv_raw(self):
        data = self.sock.recv(65536)
        if not data:
            raise Closed()
        return data

    def send_raw(self, data):
        self.sock.sendall(data)

    def flush_tls(self):
        data = self.outgoing.read()
        if data:
            self.send_raw(data)

    def fill(self, n):
        while len(self.plain) < n:
            if self.tls is None:
                self.plain += self.recv_raw()
                continue
            try:
                self.plain += self.tls.read(65536)
            except ssl.SSLWantReadError:
                self.incoming.write(self.recv_raw())
            except ssl.SSLZeroReturnError:
                raise Closed()

    def read_packet(self):
        self.fill(8)
        kind, status, length = struct.unpack(">BBH", self.plain[:4])
        self.fill(length)
        payload = self.plain[8:length]
        self.plain = self.plain[length:]
        return kind, status, payload

    def read_message(self):
        kind, status, payload = self.read_packet()
        while not status & 1:
            k2, status, more = self.read_packet()
            payload += more
        return kind, payload

    def packets(self, kind, payload):
        room = self.packet_size - 8
        out = []
        pid = 1
        pos = 0
        view = memoryview(payload)
        while True:
            part = view[pos:pos + room]
            pos += len(part)
            last = pos >= len(payload)
            out.append(struct.pack(">BBHHBB", kind, 1 if last else 0, len(part) + 8, 0, pid & 0xFF, 0))
            out.append(part)
            pid += 1
            if last:
                return b"".join(out)

    def send(self, kind, payload):
        data = self.packets(kind, payload)
        if self.tls is None:
            self.send_raw(data)
        else:
            self.tls.write(data)
            self.flush_tls()

    def send_reply(self, payload):
        self.send(0x04, payload)

    # pre-login and TLS
    def prelogin(self):
        kind, payload = self.read_message()
        if kind != 0x12:
            raise Closed()
        encryption = None
        i = 0
        while payload[i] != 0xFF:
            token, off, length = struct.unpack(">BHH", payload[i:i + 5])
            if token == 1:
                encryption = payload[off]
            i += 5
        self.log("prelogin encryption=%s" % encryption)
        self.hostile_at("greeting")
        answer = {"notsup": 2, "encrypt-off": 0, "required": 3}.get(self.args.scenario, 1)
        opts = [(0, bytes([16, 0, 0x0F, 0xA0, 0, 0])), (1, bytes([answer])), (2, b"\x00"), (4, b"\x00")]
        head = b""
        data = b""
        base = len(opts) * 5 + 1
        for token, value in opts:
            head += struct.pack(">BHH", token, base + len(data), len(value))
            data += value
        self.send_reply(head + b"\xff" + data)
        if answer == 2:
            return False
        return True

    def handshake(self):
        tls = server_context(self.args).wrap_bio(self.incoming, self.outgoing, server_side=True)
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                out = self.outgoing.read()
                if out:
                    self.send_raw(self.packets(0x12, out))
                kind, payload = self.read_message()
                self.incoming.write(payload)
        out = self.outgoing.read()
        if out:
            self.send_raw(self.packets(0x12, out))
        self.tls = tls
        self.log("sni %s" % (getattr(tls, "sni", None) or "none"))
        self.log("tls %s%s" % (tls.version(), " resumed" if tls.session_reused else ""))

    def login(self):
        kind, p = self.read_message()
        if kind != 0x10:
            raise Closed()
        version = struct.unpack("<I", p[4:8])[0]
        asked = struct.unpack("<I", p[8:12])[0]

        def field(at):
            off, count = struct.unpack("<HH", p[at:at + 4])
            return p[off:off + 2 * count]

        user = field(40).decode("utf-16-le")
        raw_pw = bytes(((((b ^ 0xA5) << 4) & 0xF0) | ((b ^ 0xA5) >> 4)) for b in field(44))
        password = raw_pw.decode("utf-16-le")
        database = field(68).decode("utf-16-le")
        server = field(52).decode("utf-16-le")
        self.log("login version=%08x user=%s database=%r server=%s packet=%d" % (version, user, database, server, asked))
        if self.args.scenario == "stall-login":
            self.stall()
        self.hostile_at("login")
        if user != USER or password != PASSWORD:
            self.send_reply(message(18456, "Login failed for user '%s'." % user, 14) + done(DONE, ST_ERROR))
            return False
        if database == "nodb":
            self.send_reply(message(4060, 'Cannot open database "nodb" requested by the login. The login failed.', 11)
                            + done(DONE, ST_ERROR))
            return False
        db = database or "master"
        self.database = db
        # The size the client asks for within 512..32767, as a server grants it; else its own 4096.
        size = asked if 512 <= asked <= 32767 else 4096
        reply = (envchange(1, db, "master") + message(5701, "Changed database context to '%s'." % db, 0, False)
                 + envchange(7, LATIN1, b"") + envchange(2, "us_english", "")
                 + loginack() + envchange(4, str(size), "4096") + done(DONE))
        self.send_reply(reply)
        self.packet_size = size
        return True

    def stall(self):
        while True:
            try:
                kind, _ = self.read_message()
            except Closed:
                raise
            if kind == 0x06:
                self.log("attention")
                if self.args.scenario != "ignore-attention":
                    self.send_reply(done(DONE, ST_ATTN))

    # requests
    def parse_rpc(self, p):
        total = struct.unpack("<I", p[:4])[0]
        i = total
        name_len = struct.unpack("<H", p[i:i + 2])[0]
        i += 2
        if name_len != 0xFFFF:
            raise Closed()
        proc = struct.unpack("<H", p[i:i + 2])[0]
        i += 4  # proc id, option flags
        params = []
        while i < len(p):
            n = p[i]
            name = p[i + 1:i + 1 + 2 * n].decode("utf-16-le")
            i += 1 + 2 * n + 1
            tp = p[i]
            maxlen = struct.unpack("<H", p[i + 1:i + 3])[0]
            i += 3 + 5
            if tp != 0xE7:
                raise Closed()
            if maxlen == 0xFFFF:
                total_len = struct.unpack("<Q", p[i:i + 8])[0]
                i += 8
                data = b""
                if total_len != 0xFFFFFFFFFFFFFFFF:
                    while True:
                        ch = struct.unpack("<I", p[i:i + 4])[0]
                        i += 4
                        if ch == 0:
                            break
                        data += p[i:i + ch]
                        i += ch
                    value = data.decode("utf-16-le")
                else:
                    value = None
                params.append((name, value, True))
            else:
                ln = struct.unpack("<H", p[i:i + 2])[0]
                i += 2
                value = None if ln == 0xFFFF else p[i:i + ln].decode("utf-16-le")
                i += 0 if ln == 0xFFFF else ln
                params.append((name, value, False))
        return proc, params

    def serve(self):
        if self.args.scenario == "close-accept":
            return
        if self.args.scenario == "stall-prelogin":
            self.sock.recv(65536)
            while self.sock.recv(65536):
                pass
            return
        if not self.prelogin():
            return
        self.handshake()
        if not self.login():
            return
        while True:
            kind, payload = self.read_message()
            if kind == 0x03:
                proc, params = self.parse_rpc(payload)
                stmt = params[0][1] if params else ""
                self.statement_hostile(stmt)
                self.log("rpc proc=%d params=%s" % (proc, ",".join(
                    "%s:%s%s" % (n, "null" if v is None else len(v), ":plp" if l else "") for n, v, l in params)))
                if stmt and "vn-marked" in stmt:
                    self.log("marked")
                if not self.made_on_its_own(stmt):
                    self.hold_reply()
                self.answer(stmt, params, DONEPROC)
            elif kind == 0x0E:
                self.hold_reply()
                self.transaction(payload)
            elif kind == 0x01:
                stmt = payload[struct.unpack("<I", payload[:4])[0]:].decode("utf-16-le")
                self.statement_hostile(stmt)
                self.log("batch")
                self.answer(stmt, [], DONE)
            elif kind == 0x06:
                self.log("attention")
                self.send_reply(done(DONE, ST_ATTN))

    # The hostile answer of --hostile at `phase`, if it is this one: never returns.
    def hostile_at(self, phase):
        if not self.args.hostile or self.args.hostile.split(":")[0] != phase:
            return
        what = self.args.hostile.split(":")[1]
        self.log("hostile %s" % self.args.hostile)
        if what == "stall":
            self.send_raw_or_tls(struct.pack(">BBHHBB", 0x04, 0, 200, 0, 1, 0) + b"\x81\x01")
        elif what == "flood":
            # A column of nvarchar(max), then its value's chunks without end.
            head = colmeta([("v", b"\xe7\xff\xff" + LATIN1, 1)]) + u8(TOKEN_ROW) + u64(0xFFFFFFFFFFFFFFFE)
            chunk = u32(4000) + b"x" * 4000
            self.paced(self.packets_no_eom(head), lambda: self.packets_no_eom(chunk * 16))
        elif what == "unrelated":
            self.paced(b"", lambda: struct.pack(">BBHHBB", 0x55, 1, 4096, 0, 1, 0) + b"\0" * 4088)
        while True:
            self.read_message()

    # A statement's reply turns hostile at the first statement other than a probe's "SELECT 1".
    def statement_hostile(self, stmt):
        if stmt.strip().upper() != "SELECT 1":
            self.hostile_at("statement")

    # `head`, then what `unit` makes again and again at about 64 MB/s, until the client goes.
    def paced(self, head, unit):
        self.send_raw_or_tls(head)
        block = unit()
        while len(block) < 65536:
            block += unit()
        while True:
            self.send_raw_or_tls(block)
            time.sleep(0.001)

    # True when an attention comes within `seconds` (any other request ends the connection).
    def attention_within(self, seconds):
        end = time.monotonic() + seconds
        while not self.plain and (self.tls is None or not self.tls.pending()):
            left = end - time.monotonic()
            if left <= 0 or not select.select([self.sock], [], [], left)[0]:
                return False
            if self.tls is None:
                self.plain += self.recv_raw()
            else:
                self.incoming.write(self.recv_raw())
                try:
                    self.plain += self.tls.read(65536)
                except ssl.SSLWantReadError:
                    pass
        kind, _ = self.read_message()
        if kind != 0x06:
            raise Closed()
        return True

    # The server has done what it was asked at once; its answer comes --reply-delay-ms late.
    def hold_reply(self):
        if self.args.reply_delay_ms:
            time.sleep(self.args.reply_delay_ms / 1000.0)

    # Transaction manager requests: begin, commit, roll back. The sink's rows inserted inside a
    # transaction become everyone's at its commit, and are lost when it is rolled back or the
    # connection goes.
    def transaction(self, p):
        at = struct.unpack("<I", p[:4])[0]
        request = struct.unpack("<H", p[at:at + 2])[0]
        if request == 5:
            self.log("tm begin")
            self.send_reply(self.begin() + done(DONE))
        elif request in (7, 8):
            if request == 7:
                self.hostile_at("commit")
            self.log("tm %s" % ("commit" if request == 7 else "rollback"))
            if not self.xact:
                self.send_reply(self.no_transaction(request == 7) + done(DONE, ST_ERROR))
                return
            self.send_reply(self.end(request == 7) + done(DONE))
        else:
            self.send_reply(message(3902, "unknown transaction request", 16) + done(DONE, ST_ERROR))

    # The tokens of a transaction's begin (a nested BEGIN only counts, and says nothing), of its
    # end (a nested COMMIT only counts; a ROLLBACK ends it whole), and of an end with none open.
    def begin(self):
        self.depth += 1
        if self.xact:
            return b""
        self.began += 1
        self.xact = self.n * 1000 + self.began
        return envchange(8, u64(self.xact), b"")

    def end(self, commit):
        if commit and self.depth > 1:
            self.depth -= 1
            return b""
        old = u64(self.xact)
        if commit:
            with LOG_LOCK:
                SINK.update(self.pending)
        self.pending = []
        self.xact = 0
        self.depth = 0
        return envchange(9 if commit else 10, b"", old)

    def no_transaction(self, commit):
        word = "COMMIT" if commit else "ROLLBACK"
        return message(3902 if commit else 3903,
                       "The %s TRANSACTION request has no corresponding BEGIN TRANSACTION." % word, 16)

    # INSERT INTO sink VALUES (n): the row is everyone's at once, or at its transaction's commit.
    def insert_sink(self, stmt):
        n = int(re.search(r"\((\d+)\)", stmt).group(1))
        if self.xact:
            self.pending.append(n)
        else:
            with LOG_LOCK:
                SINK.add(n)

    # A batch of parts separated by ";" that manage its transaction: INSERT INTO sink VALUES (n),
    # BEGIN TRAN, COMMIT, ROLLBACK, XACT_ENDED (the server ends the transaction, ENVCHANGE type 17),
    # WAITFOR (what came before goes out; then the batch waits up to 10 s for an attention,
    # which stops it) and COMMIT_UNSENT (a COMMIT done before the client hears of it: nothing of
    # the reply has gone out when the batch waits, as WAITFOR does, and an attention then gets
    # what was held, the commit's change included, before its acknowledgement). None: the
    # statement is not such a batch.
    def transaction_batch(self, stmt, fin):
        parts = [p.strip() for p in stmt.split("/*")[0].split(";") if p.strip()]
        words = {"BEGIN", "COMMIT", "ROLLBACK", "XACT_ENDED", "WAITFOR", "COMMIT_UNSENT"}
        if len(parts) < 2 or not any(p.split()[0].upper() in words for p in parts):
            return False
        inner = self.inner(fin)
        body = b""
        for part in parts:
            word = part.split()[0].upper()
            if word == "INSERT" and "SINK" in part.upper():
                self.insert_sink(part)
                body += done(inner, ST_COUNT | ST_MORE, 1)
            elif word == "BEGIN":
                body += self.begin() + done(inner, ST_MORE)
            elif word in ("COMMIT", "ROLLBACK"):
                if not self.xact:
                    self.send_reply(body + self.no_transaction(word == "COMMIT") + done(inner, ST_ERROR | ST_MORE)
                                    + done(fin, ST_ERROR))
                    return True
                body += self.end(word == "COMMIT") + done(inner, ST_MORE)
                self.log("batch %s" % word.lower())
            elif word == "XACT_ENDED":
                old = u64(self.xact)
                self.pending, self.xact, self.depth = [], 0, 0
                body += envchange(17, b"", old) + done(inner, ST_MORE)
            elif word == "COMMIT_UNSENT" and self.xact:
                body += self.end(True) + done(inner, ST_MORE)
                self.log("batch commit")
                self.log("waitfor")
                if self.attention_within(10):
                    self.log("attention")
                    self.send_reply(body + done(DONE, ST_ATTN))
                    return True
            elif word == "WAITFOR":
                self.send_raw_or_tls(self.packets_no_eom(body))
                body = b""
                self.log("waitfor")
                if self.attention_within(10):
                    self.log("attention")
                    self.send_reply(done(DONE, ST_ATTN))
                    return True
                body += done(inner, ST_MORE)
            else:
                body += message(102, "Incorrect syntax near '%s'." % word, 15) + done(inner, ST_ERROR | ST_MORE)
        self.send_reply(body + done(fin))
        return True

    # CREATE DATABASE outside a transaction: it takes its time before it answers (answer()).
    def made_on_its_own(self, stmt):
        parts = stmt.strip().split()
        return not self.xact and len(parts) > 2 and parts[0].upper() == "CREATE" and parts[1].upper() == "DATABASE"

    def final(self, done_token, status=0, count=0):
        return done(done_token, status, count)

    def inner(self, done_token):
        return DONEINPROC if done_token == DONEPROC else DONE

    def scripted(self, stmt, params):
        values = [v for n, v, _ in params if n.startswith("@P")]
        for number, entry in enumerate(SCRIPT):
            if "stmt" in entry and entry["stmt"] != stmt:
                continue
            if "stmt_starts" in entry and not stmt.startswith(entry["stmt_starts"]):
                continue
            if "params" in entry and entry["params"] != values:
                continue
            if "database" in entry and entry["database"] != self.database:
                continue
            return number, entry
        return None, None

    def send_scripted(self, entry, fin):
        if entry.get("drop"):
            raise Closed()
        if entry.get("stall"):
            # A result set's columns and one row, then nothing until an attention.
            body = colmeta([("name", SCRIPT_TYPES["nvarchar"], 1)]) + u8(TOKEN_ROW) + script_value("nvarchar", "x")
            self.send_raw_or_tls(self.packets_no_eom(body))
            self.stall_after_rows()
            return
        if entry.get("flood"):
            # A reply that never ends: done-in-procedure tokens in packets that never say they are the last.
            unit = self.packets_no_eom(done(DONEINPROC, ST_MORE) * 600)
            while True:
                self.send_raw_or_tls(unit)
        inner = self.inner(fin)
        body = b""
        columns = entry.get("columns", [])
        rows = entry.get("rows", [])
        if columns and not (entry.get("error") and not entry.get("error_after_rows")):
            body += colmeta([(name, SCRIPT_TYPES[kind], 1) for name, kind in columns])
            for row in rows:
                body += u8(TOKEN_ROW) + b"".join(script_value(kind, v) for (_, kind), v in zip(columns, row))
            body += done(inner, ST_COUNT | ST_MORE, len(rows))
        for count in entry.get("counts", []):
            body += done(inner, ST_COUNT | ST_MORE, count)
        if entry.get("error"):
            body += message(208, entry["error"], entry.get("severity", 16)) + done(inner, ST_ERROR | ST_MORE)
            self.send_reply(body + done(fin, ST_ERROR))
        else:
            self.send_reply(body + done(fin))

    def answer(self, stmt, params, fin):
        number, entry = self.scripted(stmt, params)
        if entry is not None:
            self.log("script %d" % number)
            self.send_scripted(entry, fin)
            return
        if self.transaction_batch(stmt, fin):
            return
        # "SELECT MANY n" and the like pass a read-only guard and answer as their word does.
        parts = stmt.strip().split()
        if len(parts) > 2 and parts[0].upper() == "SELECT" and parts[1].upper() in ("MANY", "STALL_ROWS", "SINK"):
            stmt = " ".join(parts[1:])
        word = stmt.strip().split(" ")[0].upper() if stmt.strip() else ""
        more = ST_MORE
        inner = self.inner(fin)
        if stmt.strip().upper() in ("SELECT 1", "SELECT @@VERSION"):
            if stmt.strip().upper() == "SELECT 1":
                body = colmeta([("", b"\x38", 0)]) + u8(TOKEN_ROW) + i32(1)
            else:
                v = ucs2("Microsoft SQL Server 2019 (RTM) - 15.0.2000.5 (X64)")
                body = colmeta([("", b"\xe7\x00\x01" + LATIN1, 1)]) + u8(TOKEN_ROW) + u16(len(v)) + v
            self.send_reply(body + done(inner, ST_COUNT | (more if fin == DONEPROC else 0), 1) +
                            (done(DONEPROC) if fin == DONEPROC else b""))
        elif word == "INSERT" and "SINK" in stmt.upper():
            self.insert_sink(stmt)
            self.send_reply(done(inner, ST_COUNT | ST_MORE, 1) + done(fin))
        elif word == "SINK":
            # SINK n: 1 when the sink holds n for everyone.
            n = int(stmt.split()[1])
            with LOG_LOCK:
                there = 1 if n in SINK else 0
            self.send_reply(colmeta([("n", b"\x38", 0)]) + u8(TOKEN_ROW) + i32(there)
                            + done(inner, ST_COUNT | ST_MORE, 1) + done(fin))
        elif word == "CREATE" and len(parts) > 1 and parts[1].upper() == "DATABASE":
            if self.xact:
                self.send_reply(message(226, "CREATE DATABASE statement not allowed within multi-statement "
                                        "transaction.", 16) + done(inner, ST_ERROR | ST_MORE) + done(fin, ST_ERROR))
            else:
                # On its own the database takes --reply-delay-ms to make, and an attention meanwhile
                # stops it; once made, its answer comes --reply-delay-ms late, as every answer does.
                if self.attention_within(self.args.reply_delay_ms / 1000.0):
                    self.log("attention")
                    self.send_reply(done(DONE, ST_ATTN))
                    return
                with LOG_LOCK:
                    DATABASES.add(parts[2])
                self.hold_reply()
                self.send_reply(done(inner, ST_MORE) + done(fin))
        elif word == "DATABASE":
            # DATABASE name: 1 when the peer has made it.
            with LOG_LOCK:
                there = 1 if parts[1] in DATABASES else 0
            self.send_reply(colmeta([("n", b"\x38", 0)]) + u8(TOKEN_ROW) + i32(there)
                            + done(inner, ST_COUNT | ST_MORE, 1) + done(fin))
        elif word == "TYPES":
            self.send_reply(types_reply(fin))
        elif word in ("MANY", "STALL_ROWS", "EOF_MID_ROW"):
            count = int(stmt.split()[1])
            self.send_many(word, count, fin)
        elif word == "ERROR_EARLY":
            self.send_reply(message(102, "Incorrect syntax near 'x'.", 15) + done(inner, ST_ERROR | ST_MORE)
                            + done(fin, ST_ERROR))
        elif word == "ERROR_LATE":
            body = colmeta([("a", b"\x26\x04", 1)]) + u8(TOKEN_ROW) + b"\x04" + i32(1) + done(inner, ST_COUNT | ST_MORE, 1)
            body += message(208, "Invalid object name 'no_such_table'.", 16) + done(inner, ST_ERROR | ST_MORE)
            self.send_reply(body + done(fin, ST_ERROR))
        elif word == "INFO":
            body = message(5701, "Changed database context to 'x'.", 0, False)
            body += colmeta([("a", b"\x26\x04", 1)]) + u8(TOKEN_ROW) + b"\x04" + i32(3) + done(inner, ST_COUNT | ST_MORE, 1)
            self.send_reply(body + done(fin))
        elif word == "COUNTS":
            body = done(inner, ST_COUNT | ST_MORE, 2) + done(inner, ST_COUNT | ST_MORE, 0) + done(inner, ST_COUNT | ST_MORE, 3)
            self.send_reply(body + done(fin, ST_COUNT, 5))
        elif word == "SETS":
            body = colmeta([("a", b"\x26\x04", 1)]) + u8(TOKEN_ROW) + b"\x04" + i32(1) + done(inner, ST_COUNT | ST_MORE, 1)
            body += colmeta([("b", b"\x26\x04", 1)]) + done(inner, ST_COUNT | ST_MORE, 0)
            body += colmeta([("c", b"\x26\x04", 1)]) + u8(TOKEN_ROW) + b"\x04" + i32(2) + u8(TOKEN_ROW) + b"\x04" + i32(3)
            body += done(inner, ST_COUNT | ST_MORE, 2)
            body += colmeta([("d", b"\x26\x04", 1)]) + done(inner, ST_COUNT | ST_MORE, 0)
            self.send_reply(body + done(fin))
        elif word == "ECHO":
            cols = [(n.lstrip("@"), b"\xe7\xff\xff" + LATIN1, 1) for n, _, _ in params if n != "@params"]
            vals = [v for n, v, _ in params if n != "@params"]
            body = colmeta(cols) + u8(TOKEN_ROW) + b"".join(plp(None if v is None else ucs2(v)) for v in vals)
            self.send_reply(body + done(inner, ST_COUNT | ST_MORE, 1) + done(fin))
        elif word == "CLOSE_MID_PACKET":
            self.send_raw_or_tls(b"\x04\x01\x00")
            raise Closed()
        elif word == "BAD":
            kind = stmt.split()[1]
            bad = {"precision": colmeta([("d", b"\x6a\x11\x27\x00", 1)]),
                   "scale": colmeta([("t", b"\x29\x08", 1)]),
                   "date": colmeta([("d", b"\x28", 1)]) + u8(TOKEN_ROW) + b"\x03" + (3652059).to_bytes(3, "little"),
                   "token": b"\x01\x02\x03",
                   "type": colmeta([("x", b"\x99", 1)]),
                   "length": colmeta([("s", b"\xe7\x10\x00" + LATIN1, 1)]) + u8(TOKEN_ROW) + u16(200) + b"ab"}[kind]
            self.send_reply(bad + done(fin))
        else:
            self.send_reply(message(2812, "Could not find stored procedure '%s'." % word, 16) + done(fin, ST_ERROR))

    def send_raw_or_tls(self, data):
        if self.tls is None:
            self.send_raw(data)
        else:
            self.tls.write(data)
            self.flush_tls()

    def send_many(self, word, count, fin):
        inner = self.inner(fin)
        body = bytearray(colmeta(many_columns()))
        rows = PRE_ENCODED.get(count)
        if rows is None:
            rows = b"".join(many_row(i) for i in range(count))
        if word == "EOF_MID_ROW":
            self.send_raw_or_tls(self.packets_no_eom(bytes(body) + rows + many_row(count)[:20]))
            raise Closed()
        if word == "MANY" and PRE_ENCODED and count > max(PRE_ENCODED):
            self.stream_many(bytes(body), count, fin)
            return
        if word == "STALL_ROWS":
            data = bytes(body) + rows
            self.send_raw_or_tls(self.packets_no_eom(data))
            self.stall_after_rows()
            return
        self.send_reply(bytes(body) + rows + done(inner, ST_COUNT | ST_MORE, count) + done(fin))

    def stream_many(self, head, count, fin):
        # Full packets out of a growing buffer, so that a million rows never sit in memory at once.
        block_rows = max(PRE_ENCODED)
        block = PRE_ENCODED[block_rows]
        room = self.packet_size - 8
        pending = bytearray(head)
        pid = 1
        sent = 0
        while True:
            last = sent >= count
            if last:
                pending += done(self.inner(fin), ST_COUNT | ST_MORE, count) + done(fin)
            elif count - sent >= block_rows:
                pending += block
                sent += block_rows
            else:
                pending += b"".join(many_row(i) for i in range(count - sent))
                sent = count
            out = []
            pos = 0
            while len(pending) - pos > room or (last and pos < len(pending)):
                part = bytes(pending[pos:pos + room])
                pos += len(part)
                eom = last and pos == len(pending)
                out.append(struct.pack(">BBHHBB", 0x04, 1 if eom else 0, len(part) + 8, 0, pid & 0xFF, 0) + part)
                pid += 1
            del pending[:pos]
            self.send_raw_or_tls(b"".join(out))
            if last:
                return

    def packets_no_eom(self, payload):
        data = self.packets(0x04, payload)
        # Clear the end-of-message bit of the last packet: the reply goes on later (or never).
        room = self.packet_size
        last = (len(data) - 1) // room * room
        return data[:last + 1] + b"\x00" + data[last + 2:]

    def stall_after_rows(self):
        while True:
            kind, _ = self.read_message()
            if kind == 0x06:
                self.log("attention")
                if self.args.scenario == "ignore-attention":
                    continue
                # The rest of the cancelled reply, then the acknowledgement.
                self.send_reply(done(DONEINPROC, ST_MORE) + done(DONE, ST_ATTN))
                return


PRE_ENCODED = {}
LOG_LOCK = threading.Lock()
CONTEXT = []


def server_context(args):
    # One TLS context for every connection, as a server has: a client may resume its session.
    with LOG_LOCK:
        if not CONTEXT:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.maximum_version = ssl.TLSVersion.TLSv1_2
            ctx.load_cert_chain(os.path.join(args.dir, "server.pem"), os.path.join(args.dir, "server.key"))
            ctx.sni_callback = lambda tls, name, _: setattr(tls, "sni", name)
            CONTEXT.append(ctx)
        return CONTEXT[0]
SCRIPT = []
SINK = set()  # the rows of the one table the peer keeps
DATABASES = set()  # the databases CREATE DATABASE made
SCRIPT_TYPES = {"nvarchar": b"\xe7\xa0\x0f" + LATIN1, "int": b"\x26\x04", "bigint": b"\x26\x08", "bit": b"\x68\x01"}


def script_value(kind, v):
    if kind == "nvarchar":
        return u16(0xFFFF) if v is None else u16(len(ucs2(v))) + ucs2(v)
    if v is None:
        return u8(0)
    if kind == "int":
        return u8(4) + struct.pack("<i", v)
    if kind == "bigint":
        return u8(8) + struct.pack("<q", v)
    return u8(1) + u8(1 if v else 0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--scenario", default="normal")
    ap.add_argument("--cert", default="self")
    ap.add_argument("--preencode", type=int, default=0)
    ap.add_argument("--script")
    ap.add_argument("--listen", default="127.0.0.1")
    ap.add_argument("--only-from")
    ap.add_argument("--reply-delay-ms", type=int, default=0)
    ap.add_argument("--hostile")
    args = ap.parse_args()
    if args.script:
        with open(args.script, encoding="utf-8") as f:
            SCRIPT.extend(json.load(f))
    make_certs(args.dir, args.cert)
    if args.preencode:
        PRE_ENCODED[args.preencode] = b"".join(many_row(i) for i in range(args.preencode))
    log = open(os.path.join(args.dir, "peer.log"), "a")
    srv = socket.socket(socket.AF_INET6 if ":" in args.listen else socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind((args.listen, 0))
    srv.listen(16)
    port = srv.getsockname()[1]
    tmp = os.path.join(args.dir, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, os.path.join(args.dir, "port"))
    number = 0
    while True:
        conn, source = srv.accept()
        number += 1
        peer = Peer(conn, number, args, log)
        peer.log("accept from %s" % source[0])
        if args.only_from and source[0] != args.only_from:
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            conn.close()
            peer.log("reset")
            continue

        def run(p=peer, c=conn):
            try:
                p.serve()
            except (Closed, ConnectionError, ssl.SSLError, OSError) as e:
                p.log("closed %s" % type(e).__name__)
            except Exception as e:  # a fault of the peer itself: log it for the test's failure text
                p.log("peer fault %r" % e)
            finally:
                try:
                    c.close()
                except OSError:
                    pass
        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    main()
