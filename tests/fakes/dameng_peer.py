#!/usr/bin/env python3
"""A Dameng server stand-in for the wire client's tests.

Speaks the server side of the exchanges (start-up, login, pre-execute, execute, commit, close)
on a loopback port, plain or TLS, and writes every frame the client sends to a per-connection
log. It shares no code with the client: every layout here is written out on its own.

Usage:
  dameng_peer.py [--scenario k=v,k=v] [--log-dir DIR] [--cert PEM --key PEM]
                 [--user U --password P]
      prints the port it listens on, then serves until killed
  dameng_peer.py --self-test FRAMES
      checks this peer's own encoders against the annotated frames file

Scenario keys (connection level):
  startup=228|187|neg|other|badsum|huge   start-up reply type or fault (default 228; huge: a
                                     reply announced as 2 GiB, its first bytes, then silence)
  key=N                              server key length announced and sent (default 8)
  login=ok|short|other|gb|nochain|huge   login reply form (default ok; huge as for startup)
  word=N                             login word (default 0x5eed)
  commit=187|0|neg|other             commit reply (default 187)
  pre=ack|neg                        pre-execute reply (default ack)
  close=accept|N                     close at once, or after sending N bytes in all
  stall=accept|startup               send nothing after accepting / after the STARTUP
  hostile=PHASE:WHAT                 at PHASE (startup, login, statement: the first PRE_EXECUTE
                                     or EXECUTE, commit) answer with WHAT: silent (nothing),
                                     stall (a reply's header and its first bytes, then nothing),
                                     flood (a reply announced as 2 GiB, its bytes without end),
                                     unrelated (frames of a type nobody asked for, without end)
  pieces=1                           send every frame in small pieces
Statement-level replies are chosen by the statement text (see `execute_reply`); with
--catalog FILE, a JSON object maps whole statement texts to answers first:
  {"columns": [["NAME", "VARCHAR"], ...], "rows": [["a", null, 7], ...]}   a result set
      (strings go as UTF-8 bytes, integers as 4-byte values, null as NULL)
  {"error": "text"}   a server error;   {"count": N}   an update count;   {"stall": true}   no answer
  {"stall": "mid"}    a result set's first bytes, then silence
  {"flood": true}     a reply that does not end in time (a frame announced as 2 GiB, sent at about 128 MB/s)
  {"flood": "rows"}   a result set of one VARCHAR column announced as 2 GiB, its rows of 1,000 bytes
                      without end (sent at about 64 MB/s)
"""

import argparse
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time

# Message types.
STARTUP, STARTUP_RESPONSE, ACK, LOGIN, LOGIN_RESPONSE = 200, 228, 187, 1, 163
PRE_EXECUTE, EXECUTE, EXEC_RESPONSE, SECOND_FORM, COMMIT, CLOSE = 3, 91, 0, 160, 8, 20


def header(mtype, payload_len, word=0, resp=0, count32=0, count64=0, bad_sum=False):
    h = bytearray(64)
    struct.pack_into('<IBBiii', h, 0, word & 0xFFFFFFFF, mtype, 0, payload_len, resp, count32)
    total = 0
    for b in h[:19]:
        total ^= b
    h[19] = total ^ (0x01 if bad_sum else 0)
    struct.pack_into('<Q', h, 24, count64 & 0xFFFFFFFFFFFFFFFF)
    return bytes(h)


def frame(mtype, payload=b'', **kw):
    return header(mtype, len(payload), **kw) + payload


def parse_header(h):
    total = 0
    for b in h[:19]:
        total ^= b
    word, mtype, _, plen, resp, count32 = struct.unpack_from('<IBBiii', h, 0)
    return {'word': word, 'type': mtype, 'len': plen, 'resp': resp, 'count32': count32,
            'count64': struct.unpack_from('<Q', h, 24)[0], 'sum_ok': total == h[19]}


# --- request bodies as the client must send them -------------------------------------------

def startup_body(version=b'8.1.3.62', block=bytes(64)):
    return struct.pack('<I', len(version)) + version + b'\x00' + struct.pack('<I', 64) + block


def xor(data, key):
    if not key:
        return bytes(data)
    return bytes(b ^ key[i % len(key)] for i, b in enumerate(data))


def login_body(user, password, host, key):
    os_text = b'windows windows'
    return (struct.pack('<I', len(user)) + xor(user, key) + struct.pack('<I', len(password)) +
            xor(password, key) + bytes(4) + struct.pack('<I', len(os_text)) + os_text +
            struct.pack('<I', len(host)) + host + b'\x00')


def read_login(body, key):
    """User, password and host out of a LOGIN body, unscrambled."""
    pos = 0

    def take():
        nonlocal pos
        n = struct.unpack_from('<I', body, pos)[0]
        pos += 4
        out = body[pos:pos + n]
        pos += n
        return out
    user = xor(take(), key)
    password = xor(take(), key)
    pos += 4
    os_text = take()
    host = take()
    return user, password, os_text, host


# --- replies ---------------------------------------------------------------------------------

def startup_reply(key, server_text=b'DM Database Server'):
    m = len(server_text)
    return (bytes(16) + struct.pack('<I', m) + server_text + bytes(4) + struct.pack('<I', len(key)) + key +
            b'\x00')


def startup_error_reply(text):
    return bytes(8) + struct.pack('<I', len(text)) + text + b'\x00'


def login_reply(word, encoding, texts, pad_to=80):
    p = bytearray(20)
    struct.pack_into('<I', p, 2, word)
    p[10] = encoding
    first = texts[0]
    struct.pack_into('<I', p, 16, len(first))
    p += first
    for t in texts[1:]:
        p += struct.pack('<I', len(t)) + t
    while len(p) < pad_to:
        p.append(0)
    return bytes(p)


def column(name, type_name, third=b'', fourth=b'', attrs=bytes(4), ext=None):
    return {'name': name, 'type': type_name, 'third': third, 'fourth': fourth, 'attrs': attrs, 'ext': ext}


def further_descriptor(c):
    d = bytearray(32)
    d[12:16] = c['attrs']
    if c['ext'] is not None:
        d[16] = 2
    struct.pack_into('<4H', d, 24, len(c['name']), len(c['type']), len(c['third']), len(c['fourth']))
    out = bytes(d) + c['name'] + c['type'] + c['third'] + c['fourth']
    if c['ext'] is not None:
        out += struct.pack('<ih', *c['ext'])
    return out


def result_head(form, count, cols, declared=None):
    """Result header plus descriptors; rows follow."""
    n = len(cols) if declared is None else declared
    out = struct.pack('<I', form) + bytes(8) + struct.pack('<I', count) + bytes(4)
    if n == 0:
        return out  # rows start at 16
    c0 = cols[0]
    attr_word = 1 if any(c0['attrs']) else 0
    out += struct.pack('<HH', attr_word, n)
    out += struct.pack('<4H', len(c0['name']), len(c0['type']), len(c0['third']), len(c0['fourth']))
    out += c0['name'] + c0['type'] + c0['third'] + c0['fourth'] + b'\x00'
    for c in cols[1:]:
        out += further_descriptor(c)
    return out


def ordinary_row(values, pad=0):
    """values: bytes (b'' sent as an explicit zero length) or None (pointed at zero filler)."""
    k = len(values)
    start = 10 + 2 * k + pad
    body = b''
    offsets = []
    for v in values:
        if v is None:
            offsets.append(1)
        else:
            offsets.append(start + len(body))
            body += struct.pack('<H', len(v)) + v
    row = bytes(10) + b''.join(struct.pack('<H', o) for o in offsets) + bytes(pad) + body
    r = len(row) if len(row) < 256 else 0
    return bytes([r]) + row[1:]


def marker_row(value, junk=b''):
    return b'\x0c\x00' + struct.pack('<H', len(value)) + value + junk


def i32(v):
    return struct.pack('<i', v)


def i64(v):
    return struct.pack('<q', v)


def f64(v):
    return struct.pack('<d', v)


def dt(y, mo, d, h, mi, s, frac=None):
    out = struct.pack('>H', y) + bytes([mo, d, h, mi, s])
    return out if frac is None else out + struct.pack('>I', frac)


KIND_NAMES = [
    (b'BIT', 1), (b'BOOLEAN', 1), (b'TINYINT', 2), (b'CHAR', 3), (b'VARCHAR', 3), (b'VARCHAR2', 3),
    (b'NVARCHAR', 3), (b'NVARCHAR2', 3), (b'BANNECHAR', 3), (b'INT', 4), (b'INTEGER', 4), (b'NUMBER', 4),
    (b'BIGINT', 5), (b'LONG', 5), (b'SMALLINT', 6), (b'FLOAT', 7), (b'DOUBLE', 8), (b'DOUBLE PRECISION', 8),
    (b'DECIMAL', 9), (b'NUMERIC', 9), (b'DATE', 10), (b'TIME', 11), (b'DATETIME', 12), (b'DATETIME2', 12),
    (b'TIMESTAMP', 12), (b'BLOB', 13), (b'RAW', 13), (b'LONG RAW', 13), (b'CLOB', 14), (b'NCLOB', 14),
    (b'TEXT', 14), (b'XMLTYPE', 14), (b'INTERVAL', 15), (b'BINARY', 17), (b'VARBINARY', 17), (b'ROWID', 18),
    (b'TIMESTAMP WITH TIME ZONE', 12), (b'TIME WITH TIME ZONE', 11), (b'INTERVAL DAY TO SECOND', 15),
    (b'varchar2', 3), (b'NUMBER ', 0), (b'GEOMETRY', 0),
]


def value_for(kind):
    return {
        1: b'\x01', 2: b'\x7f', 3: 'text é'.encode(), 4: i32(-7), 5: i64(1 << 60), 6: b'\x05\x00', 7: f64(0.5),
        8: f64(1.0), 9: b'12.50', 10: dt(2024, 12, 31, 0, 0, 0), 11: b'23:59:59',
        12: dt(2024, 12, 31, 23, 59, 59, 1), 13: b'\x00\xff', 14: 'long text'.encode(), 15: b'INTERVAL',
        17: b'\xde\xad', 18: b'AAAAAAAAB',
    }.get(kind, b'?')


def all_types_payload():
    cols = [column(n, n) if i == 0 else column(b'C%d' % i, n) for i, (n, _) in enumerate(KIND_NAMES)]
    cols[0]['name'] = b'C0'
    row = ordinary_row([value_for(k) for _, k in KIND_NAMES])
    return result_head(0, 1, cols) + row


def texts_payload():
    cols = [
        column('名字'.encode('utf-8'), b'VARCHAR'),
        column('中'.encode('gb18030'), b'VARCHAR'),
        column(b'\xef\xbb\xbf' + 'bom8'.encode('utf-8'), b'VARCHAR'),
        column(b'\xff\xfe' + 'le'.encode('utf-16-le'), b'VARCHAR'),
        column(b'\xfe\xff' + 'be'.encode('utf-16-be'), b'VARCHAR'),
        column(b'bad\xff', b'VARCHAR'),
    ]
    row = ordinary_row(['名字'.encode(), 'GB:中'.encode('gb18030'), b'\xef\xbb\xbfx', b'a', b'b', b'a\xff'])
    return result_head(0, 1, cols) + row


def nulls_payload():
    cols = [column(b'A', b'INT'), column(b'B', b'VARCHAR'), column(b'C', b'VARCHAR')]
    row1 = ordinary_row([None, b'', b'x'])
    # A last row whose second value claims more bytes than the payload holds.
    row2 = bytearray(ordinary_row([i32(1), b'yy', b'z']))
    off_b = struct.unpack_from('<H', row2, 12)[0]
    struct.pack_into('<H', row2, off_b, 0xFFFF)
    return result_head(0, 2, cols) + row1 + bytes(row2)


def rows_payload(n, form=0, count=None):
    cols = [column(b'ID', b'INT'), column(b'NAME', b'VARCHAR')]
    rows = b''.join(ordinary_row([i32(i), b'row%d' % i]) for i in range(n))
    return result_head(form, n if count is None else count, cols) + rows


BENCH_COLS = [column(b'I', b'INT'), column(b'BI', b'BIGINT'), column(b'D', b'DOUBLE'), column(b'DEC', b'DECIMAL'),
              column(b'V', b'VARCHAR'), column(b'CH', b'CHAR'), column(b'DT', b'DATE'),
              column(b'TS', b'DATETIME'), column(b'VB', b'VARBINARY'), column(b'N', b'VARCHAR')]
BENCH_ROW = ordinary_row([i32(42), i64(1 << 40), f64(3.25), b'1234.56', b'some varchar text', b'CHAR      ',
                          dt(2024, 1, 2, 0, 0, 0), dt(2024, 1, 2, 3, 4, 5, 6000), b'\x01\x02\x03\x04', None])
BENCH_CACHE = {}


def bench_payload(n):
    if n not in BENCH_CACHE:
        BENCH_CACHE.clear()
        BENCH_CACHE[n] = result_head(0, n, BENCH_COLS) + BENCH_ROW * n
    return BENCH_CACHE[n]


def marker_payload():
    cols = [column(b'A', b'CLOB'), column(b'B', b'TEXT')]
    return (result_head(2, 0, cols) + b'\x00\xff' + marker_row(b'abc', b'\x01\x02') + marker_row(b'z') +
            marker_row(b'hi') + b'\x0c\x00\x00\x00')


def form7_payload():
    cols = [column(b'A', b'INT'), column(b'B', b'VARCHAR', attrs=b'\x00\x00\x00\x01', ext=(32, 5)),
            column(b'C', b'DATE'), column(b'D', b'BIGINT')]
    # The row leaves bytes 24 and 25 zero, which ends the descriptors.
    row = ordinary_row([i32(1), b'b', dt(2000, 1, 2, 3, 4, 5), i64(9)], pad=8)
    return result_head(7, 1, cols, declared=1) + row


def nocols_payload():
    return result_head(0, 7, [], declared=0) + ordinary_row([]) + ordinary_row([])


class Connection:
    def __init__(self, server, sock, index):
        self.server = server
        self.sock = sock
        self.raw = sock
        self.opts = server.opts
        self.sent = 0
        self.log = open(os.path.join(server.log_dir, 'conn-%d.log' % index), 'w') if server.log_dir else None
        self.key = b''
        self.closed = False

    def note(self, line):
        if self.log:
            self.log.write(line + '\n')
            self.log.flush()

    def send(self, data):
        limit = self.opts.get('close')
        if limit not in (None, 'accept'):
            room = int(limit) - self.sent
            if len(data) >= room:
                self.sock.sendall(data[:max(room, 0)])
                self.sent += max(room, 0)
                raise ConnectionAbortedError('cut')
        if self.opts.get('pieces'):
            for piece in (data[:20], data[20:45], data[45:64]):
                if piece:
                    self.sock.sendall(piece)
                    time.sleep(0.002)
            rest = data[64:]
            for i in range(0, len(rest), 7):
                self.sock.sendall(rest[i:i + 7])
                time.sleep(0.001)
        else:
            self.sock.sendall(data)
        self.sent += len(data)

    def recv_exact(self, n):
        out = b''
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                return None
            out += chunk
        return out

    def read_frame(self):
        h = self.recv_exact(64)
        if h is None:
            return None
        info = parse_header(h)
        payload = self.recv_exact(info['len']) if info['len'] > 0 else b''
        if payload is None:
            self.note('truncated type=%d' % info['type'])
            return None
        self.note('type=%d word=%d len=%d sum=%s payload=%s' % (
            info['type'], info['word'], info['len'], 'ok' if info['sum_ok'] else 'bad', payload.hex()))
        if not info['sum_ok']:
            return None
        info['payload'] = payload
        return info

    def serve(self):
        try:
            if self.opts.get('close') == 'accept':
                return
            if self.opts.get('stall') == 'accept':
                time.sleep(3600)
            if self.server.tls:
                self.sock = self.server.tls.wrap_socket(self.sock, server_side=True)
                self.raw = self.sock
            while True:
                f = self.read_frame()
                if f is None:
                    return
                if not self.answer(f):
                    return
        except (ConnectionError, ssl.SSLError, OSError):
            pass
        finally:
            if self.log:
                self.log.close()
            self.close_gracefully()

    def close_gracefully(self):
        # An end of stream, never a reset: what the client sent is read and dropped first.
        raw = self.raw
        try:
            raw.shutdown(socket.SHUT_WR)
            raw.settimeout(2)
            while raw.recv(65536):
                pass
        except OSError:
            pass
        try:
            raw.close()
        except OSError:
            pass

    def hold(self):
        # Reads and drops what the client sends until it goes.
        while self.sock.recv(65536):
            pass
        raise ConnectionAbortedError('client went')

    def hostile(self, phase, reply_type):
        hostile = self.opts.get('hostile', '')
        at, _, what = hostile.partition(':')
        if at != phase:
            return
        if what == 'stall':
            self.send(header(reply_type, 200) + bytes(20))
        elif what in ('flood', 'unrelated'):
            # Paced at about 128 MB/s: flat out, a fast machine reads gigabytes within a row's deadline.
            if what == 'flood':
                self.send(header(reply_type, 0x7FFFFFFF))
                chunk = bytes(131072)
            else:
                chunk = frame(77, bytes(64)) * 683
            while True:
                self.sock.sendall(chunk)
                time.sleep(0.001)
        self.hold()

    def answer(self, f):
        t = f['type']
        o = self.opts
        phase = {STARTUP: 'startup', LOGIN: 'login', PRE_EXECUTE: 'statement', EXECUTE: 'statement',
                 COMMIT: 'commit'}.get(t)
        if phase:
            self.hostile(phase, {STARTUP: STARTUP_RESPONSE, LOGIN: LOGIN_RESPONSE, PRE_EXECUTE: ACK,
                                 EXECUTE: EXEC_RESPONSE, COMMIT: ACK}[t])
        if t == STARTUP:
            if o.get('stall') == 'startup':
                time.sleep(3600)
            mode = o.get('startup', '228')
            n = int(o.get('key', '8'))
            self.key = bytes((0x5A + 3 * i) & 0xFF for i in range(n))
            if mode == 'neg':
                self.send(frame(STARTUP_RESPONSE, startup_error_reply(b'bad version'), resp=-1))
                return True
            if mode == 'other':
                self.send(frame(99, b''))
                return True
            if mode == 'huge':
                self.send(header(STARTUP_RESPONSE, 0x7FFFFFFF) + bytes(4096))
                time.sleep(3600)
            self.key = self.key[:64]
            payload = startup_reply(bytes((0x5A + 3 * i) & 0xFF for i in range(n)))
            self.send(frame(ACK if mode == '187' else STARTUP_RESPONSE, payload, bad_sum=(mode == 'badsum')))
            return True
        if t == LOGIN:
            user, password, _, _ = read_login(f['payload'], self.key)
            ok = user == self.server.user and password == self.server.password
            word = int(o.get('word', str(0x5EED)), 0)
            mode = o.get('login', 'ok')
            if mode == 'other':
                self.send(frame(ACK))
                return True
            if mode == 'short':
                self.send(frame(LOGIN_RESPONSE, bytes(79)))
                return True
            if mode == 'huge':
                self.send(header(LOGIN_RESPONSE, 0x7FFFFFFF) + bytes(4096))
                time.sleep(3600)
            texts = [b'\x00DM\x00', user if ok else b'', b'third', b'', b'fifth']
            if mode == 'nochain':
                texts = [b'DM'] + [b''] * 4
            self.send(frame(LOGIN_RESPONSE, login_reply(word, 2 if mode == 'gb' else 1, texts)))
            return True
        if t == PRE_EXECUTE:
            if o.get('pre') == 'neg':
                self.send(frame(ACK, bytes(20), resp=-5))
            else:
                self.send(frame(ACK))
            return True
        if t == EXECUTE:
            return self.execute_reply(f['payload'])
        if t == COMMIT:
            mode = o.get('commit', '187')
            if mode == 'neg':
                self.send(frame(ACK, resp=-3))
            elif mode == 'other':
                self.send(frame(77))
            else:
                self.send(frame(int(mode), b'ignored'))
            return True
        if t == CLOSE:
            self.send(frame(ACK))
            return True
        self.send(frame(77))
        return True

    def catalog_reply(self, answer):
        if 'error' in answer:
            text = answer['error'].encode()
            self.send(frame(EXEC_RESPONSE, bytes(12) + struct.pack('<I', len(text)) + text + b'tail', resp=-2))
        elif 'count' in answer:
            self.send(frame(ACK, count64=int(answer['count'])))
        elif answer.get('stall') == 'mid':
            # The start of a result set, then nothing more.
            self.send(header(EXEC_RESPONSE, 200) + bytes(20))
            time.sleep(3600)
        elif answer.get('stall'):
            time.sleep(3600)
        elif answer.get('flood') == 'rows':
            # A result frame the client decodes as it comes: its rows never end.
            head = result_head(0, 0, [column(b'NAME', b'VARCHAR')])
            self.send(header(EXEC_RESPONSE, 0x7FFFFFFF) + head)
            chunk = ordinary_row([b'x' * 1000]) * 64
            while True:
                self.sock.sendall(chunk)
                time.sleep(0.001)
        elif answer.get('flood'):
            # A reply of a type the client skips, announced as 2 GiB long: the longest a frame can
            # say. Sent flat out, a fast machine reads all of it in well under a second, so it goes at
            # about 128 MB/s, which takes some sixteen seconds and still fills any bound a test sets.
            self.send(header(77, 0x7FFFFFFF))
            chunk = bytes(131072)
            while True:
                self.sock.sendall(chunk)
                time.sleep(0.001)
        else:
            cols = [column(n.encode(), t.encode()) for n, t in answer['columns']]

            def cell(v):
                if v is None:
                    return None
                return i32(v) if isinstance(v, int) else v.encode()
            rows = b''.join(ordinary_row([cell(v) for v in r]) for r in answer['rows'])
            self.send(frame(EXEC_RESPONSE, result_head(0, len(answer['rows']), cols) + rows))

    def execute_reply(self, body):
        sql = body[:-1].decode('utf-8', 'replace') if body.endswith(b'\x00') else '<no terminator>'
        words = sql.split()
        if sql in self.server.catalog:
            self.catalog_reply(self.server.catalog[sql])
            return True
        if sql == 'SET TRANSACTION READ ONLY' or sql.startswith('SET SCHEMA '):
            self.send(frame(ACK, count64=0))
            return True
        if sql == 'SELECT 1':
            self.send(frame(EXEC_RESPONSE, result_head(0, 1, [column(b'1', b'INT')]) + ordinary_row([i32(1)])))
        elif sql == 'SELECT ALL_TYPES':
            self.send(frame(EXEC_RESPONSE, all_types_payload()))
        elif sql == 'SELECT TEXTS':
            self.send(frame(EXEC_RESPONSE, texts_payload()))
        elif sql == 'SELECT NULLS':
            self.send(frame(EXEC_RESPONSE, nulls_payload()))
        elif sql == 'SELECT NOCOLS':
            self.send(frame(EXEC_RESPONSE, nocols_payload()))
        elif sql == 'SELECT MARKER':
            self.send(frame(EXEC_RESPONSE, marker_payload()))
        elif sql == 'SELECT FORM7':
            self.send(frame(EXEC_RESPONSE, form7_payload()))
        elif sql == 'SELECT FORM160':
            self.send(frame(SECOND_FORM, rows_payload(3)))
        elif words[:2] == ['SELECT', 'ROWS']:
            self.send(frame(EXEC_RESPONSE, rows_payload(int(words[2]))))
        elif words[:2] == ['SELECT', 'ACKSET']:
            self.send(frame(ACK, rows_payload(int(words[2]), count=0)))
        elif words[:2] == ['SELECT', 'BIG']:
            self.send(frame(EXEC_RESPONSE, bench_payload(int(words[2]))))
        elif sql == 'ERROR TEXT':
            text = 'table "T" not found'.encode()
            self.send(frame(EXEC_RESPONSE, bytes(12) + struct.pack('<I', len(text)) + text + b'tail', resp=-2))
        elif sql == 'ERROR LONG':
            text = b'x' * (1 << 20)
            self.send(frame(EXEC_RESPONSE, bytes(12) + struct.pack('<I', len(text)) + text + b'tail', resp=-2))
        elif sql == 'ERROR BARE':
            self.send(frame(EXEC_RESPONSE, bytes(16), resp=-2))
        elif words[:2] == ['UPDATE', 'ACK']:
            self.send(frame(ACK, count64=int(words[2])))
        elif words[:2] == ['UPDATE', 'EXEC']:
            self.send(frame(EXEC_RESPONSE, rows_payload(0, count=int(words[2]))))
        elif words[:2] == ['UPDATE', 'ACKSET']:
            # UPDATE ACKSET <payload count> <follow-up: same|later|none|ack0|neg>
            ack = frame(ACK, rows_payload(0, count=int(words[2])))
            follow = words[3]
            if follow == 'same':
                self.send(ack + frame(EXEC_RESPONSE, count32=5))
            elif follow == 'later':
                self.send(ack)
                time.sleep(0.05)
                self.send(frame(EXEC_RESPONSE, count32=5))
            elif follow == 'ack0':
                self.send(ack + frame(ACK))
                time.sleep(0.05)
                self.send(frame(ACK, count32=-1))
            elif follow == 'neg':
                self.send(ack + frame(EXEC_RESPONSE, resp=-9))
            else:
                self.send(ack)
        elif words[:1] in (['CREATE'], ['DROP'], ['ALTER'], ['TRUNCATE'], ['RENAME']):
            # A DDL: done, no rows counted.
            self.send(frame(ACK, count64=0))
        elif sql == 'STALL':
            time.sleep(3600)
        elif sql == 'CUT':
            payload = rows_payload(50)
            self.send(header(EXEC_RESPONSE, len(payload)) + payload[:len(payload) // 2])
            return False
        elif sql == 'BADSUM':
            self.send(header(EXEC_RESPONSE, 0, bad_sum=True))
        elif sql == 'SHORT':
            self.send(frame(EXEC_RESPONSE, bytes(15)))
        elif words[:1] == ['TYPE']:
            self.send(frame(int(words[1]), b'skipped payload'))
        else:
            self.send(frame(EXEC_RESPONSE, bytes(12) + struct.pack('<I', 7) + b'unknownx', resp=-1))
        return True


class Server:
    def __init__(self, args):
        self.opts = {}
        for item in filter(None, (args.scenario or '').split(',')):
            k, _, v = item.partition('=')
            self.opts[k] = v
        self.log_dir = args.log_dir
        self.user = args.user.encode()
        self.password = args.password.encode()
        self.tls = None
        self.catalog = {}
        if args.catalog:
            with open(args.catalog, encoding='utf-8') as f:
                self.catalog = json.load(f)
        if args.cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(args.cert, args.key)
            self.tls = ctx

    def run(self):
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(('127.0.0.1', 0))
        listener.listen(16)
        print(listener.getsockname()[1], flush=True)
        index = 0
        while True:
            sock, _ = listener.accept()
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            conn = Connection(self, sock, index)
            index += 1
            threading.Thread(target=conn.serve, daemon=True).start()


# --- self-test against the annotated frames ---------------------------------------------------

def read_frames(path):
    """Sections of an annotated hex file: '[name]', then hex bytes; ';' starts a note; XX*N repeats."""
    frames = {}
    name = None
    with open(path) as f:
        for line in f:
            line = line.split(';', 1)[0].strip()
            if not line or line.startswith('#'):
                continue
            if line.startswith('['):
                name = line.strip('[]')
                frames[name] = bytearray()
                continue
            for tok in line.split():
                byte, _, times = tok.partition('*')
                frames[name] += bytes([int(byte, 16)]) * (int(times) if times else 1)
    return {k: bytes(v) for k, v in frames.items()}


def self_test(path):
    fr = read_frames(path)
    key = b'\x11\x22'
    checks = {
        'startup_frame': frame(STARTUP, startup_body()),
        'login_frame': frame(LOGIN, login_body(b'SYSDBA', b'pw', b'db1', key)),
        'commit_header': header(COMMIT, 0, word=0x0A0B0C0D),
        'login_reply': login_reply(0x00C0FFEE, 2, [b'\x00\x00DM8\x00\x00\x00', b'ADMIN', b'abc', b'',
                                                   b'x' * 28]),
        'ordinary_payload': None,
        'marker_payload': None,
    }
    failed = []
    for name, built in checks.items():
        if name not in fr:
            failed.append('missing ' + name)
        elif built is not None and built != fr[name]:
            failed.append('%s differs:\n  file  %s\n  built %s' % (name, fr[name].hex(), built.hex()))
    user, password, os_text, host = read_login(fr['login_frame'][64:], key)
    if (user, password, os_text, host) != (b'SYSDBA', b'pw', b'windows windows', b'db1'):
        failed.append('login frame does not unscramble')
    if not parse_header(fr['commit_header'])['sum_ok']:
        failed.append('commit header checksum')
    ordinary = result_head(0, 3, [column(b'ID', b'INT'),
                                  column(b'NAME', b'VARCHAR', attrs=b'\x00\x00\x00\x01', ext=(32, 5))])
    ordinary += ordinary_row([i32(1), b'bob'])
    if fr['ordinary_payload'][:len(ordinary)] != ordinary or len(fr['ordinary_payload']) != 150:
        failed.append('ordinary payload differs')
    if fr['marker_payload'] != marker_payload():
        failed.append('marker payload differs')
    for f in failed:
        print(f)
    return 1 if failed else 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument('--scenario')
    p.add_argument('--log-dir')
    p.add_argument('--cert')
    p.add_argument('--key')
    p.add_argument('--user', default='SYSDBA')
    p.add_argument('--password', default='secret')
    p.add_argument('--self-test')
    p.add_argument('--catalog')
    args = p.parse_args()
    if args.self_test:
        sys.exit(self_test(args.self_test))
    Server(args).run()


if __name__ == '__main__':
    main()
