#!/usr/bin/env python3
"""Writes the hand-made seed inputs of every fuzz target's corpus.

Each target's corpus is tests/fuzz/<folder>/corpus/<target>/, one raw input per file (exactly
the bytes the target is given), named for what it shows. This script writes the seeds: one
small valid input of every shape a target reads, and a few cut or bent ones. It overwrites only
the files it names; the inputs a fuzz run found and kept stay as they are. The TDS and Dameng
seeds are built with the test peers' own encoders (tests/fakes), so they follow the same
layouts as the suites' replies.

Usage: tests/fuzz/seeds.py   (needs the lz4 and zstd programs for the compressed messages)
"""

import json
import os
import struct
import subprocess
import sys
import zlib

sys.dont_write_bytecode = True  # the peers imported below stay without a cache folder

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "fakes"))

import dameng_peer as dm  # noqa: E402
import tds_peer as tds  # noqa: E402


def write(folder, target, seeds):
    out = os.path.join(HERE, folder, "corpus", target)
    os.makedirs(out, exist_ok=True)
    names = set()
    for name, data in seeds:
        if name in names:
            raise SystemExit(f"{target}: seed {name} named twice")
        names.add(name)
        if isinstance(data, str):
            data = data.encode()
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    print(f"{target}: {len(seeds)} seeds")


# ---------------------------------------------------------------- PostgreSQL values

# The target's table of types, in its order: the first input byte picks one by its index.
PG_TYPES = [
    16, 17, 18, 19, 20, 21, 23, 25, 26, 114, 650, 700, 701, 705, 774, 790, 829,
    869, 1042, 1043, 1082, 1083, 1114, 1184, 1186, 1266, 1560, 1562, 1700, 2950, 3802, 1000, 1001, 1005,
    1007, 1009, 1016, 1021, 1022, 1115, 1182, 1183, 1185, 1187, 1231, 1270, 1561, 1563, 2951, 3807,
    3904, 70001, 70002, 70003, 70004]


def pg(oid, value):
    return bytes([PG_TYPES.index(oid)]) + value


def be16(v): return struct.pack(">h", v)
def be32(v): return struct.pack(">i", v)
def ube32(v): return struct.pack(">I", v)
def be64(v): return struct.pack(">q", v)


def pg_array(element, dims, items, lower=None):
    lower = lower or [1] * len(dims)
    out = be32(len(dims)) + be32(1 if any(i is None for i in items) else 0) + ube32(element)
    for d, lb in zip(dims, lower):
        out += be32(d) + be32(lb)
    for i in items:
        out += be32(-1) if i is None else be32(len(i)) + i
    return out


def pg_numeric(digits, weight, sign, dscale):
    return be16(len(digits)) + be16(weight) + struct.pack(">H", sign) + be16(dscale) + \
        b"".join(be16(d) for d in digits)


def postgresql_seeds():
    s = []
    s.append(("bool-true", pg(16, b"\x01")))
    s.append(("bytea-three-bytes", pg(17, b"\x00\xab\xff")))
    s.append(("char-high-byte", pg(18, b"\xe9")))
    s.append(("name-text", pg(19, b"pg_catalog")))
    s.append(("int8-past-two-to-53", pg(20, be64(9007199254740993))))
    s.append(("int8-min", pg(20, be64(-2**63))))
    s.append(("int2-negative", pg(21, be16(-2))))
    s.append(("int4-max", pg(23, be32(2**31 - 1))))
    s.append(("text-utf8", pg(25, "héllo, 世界".encode())))
    s.append(("text-invalid-utf8", pg(25, b"a\xff\xfeb")))
    s.append(("oid-max", pg(26, ube32(2**32 - 1))))
    s.append(("json-object", pg(114, b'{"a": [1, 2.5, null], "b": "x"}')))
    s.append(("json-not-json", pg(114, b"{oops")))
    s.append(("cidr-ipv4", pg(650, bytes([2, 24, 1, 4, 10, 1, 2, 0]))))
    s.append(("float4-one-and-half", pg(700, struct.pack(">f", 1.5))))
    s.append(("float4-nan", pg(700, b"\x7f\xc0\x00\x00")))
    s.append(("float8-infinity", pg(701, struct.pack(">d", float("inf")))))
    s.append(("float8-tiny", pg(701, struct.pack(">d", 5e-324))))
    s.append(("unknown-text", pg(705, b"literal")))
    s.append(("macaddr8", pg(774, bytes(range(8)))))
    s.append(("money-negative", pg(790, be64(-123456789))))
    s.append(("macaddr", pg(829, bytes([0x08, 0x00, 0x2b, 0x01, 0x02, 0x03]))))
    s.append(("inet-ipv4-host", pg(869, bytes([2, 32, 0, 4, 127, 0, 0, 1]))))
    s.append(("inet-ipv6-prefix", pg(869, bytes([3, 64, 0, 16]) + bytes([0x20, 0x01, 0x0d, 0xb8]) + bytes(12))))
    s.append(("bpchar-padded", pg(1042, b"ab   ")))
    s.append(("varchar-empty", pg(1043, b"")))
    s.append(("date-2024", pg(1082, be32(8830))))
    s.append(("date-infinity", pg(1082, be32(2**31 - 1))))
    s.append(("date-bc", pg(1082, be32(-800000))))
    s.append(("time-with-micros", pg(1083, be64(((7 * 60 + 8) * 60 + 9) * 1000000 + 120))))
    s.append(("timestamp-2024", pg(1114, be64(763_000_000 * 1000000 + 5))))
    s.append(("timestamp-minus-infinity", pg(1114, be64(-2**63))))
    s.append(("timestamptz-epoch", pg(1184, be64(-946684800 * 1000000))))
    s.append(("interval-all-parts", pg(1186, be64(-3723000004) + be32(-2) + be32(14))))
    s.append(("timetz-east-of-utc", pg(1266, be64(3600 * 1000000) + be32(-19800))))
    s.append(("bit-ten-bits", pg(1560, be32(10) + b"\xa5\xc0")))
    s.append(("varbit-empty", pg(1562, be32(0))))
    s.append(("numeric-12-50", pg(1700, pg_numeric([12, 5000], 0, 0, 2))))
    s.append(("numeric-negative-small", pg(1700, pg_numeric([5], -1, 0x4000, 6))))
    s.append(("numeric-nan", pg(1700, pg_numeric([], 0, 0xC000, 0))))
    s.append(("numeric-infinity", pg(1700, pg_numeric([], 0, 0xD000, 0))))
    s.append(("uuid", pg(2950, bytes.fromhex("a0eebc999c0b4ef8bb6d6bb9bd380a11"))))
    s.append(("jsonb-version-1", pg(3802, b'\x01{"k": true}')))
    s.append(("jsonb-unknown-version", pg(3802, b'\x02{}')))
    s.append(("bool-array-with-null", pg(1000, pg_array(16, [3], [b"\x01", None, b"\x00"]))))
    s.append(("bytea-array", pg(1001, pg_array(17, [2], [b"\x00\x01", b""]))))
    s.append(("int2-array-lower-bound-0", pg(1005, pg_array(21, [2], [be16(1), be16(-1)], [0]))))
    s.append(("int4-array-two-dimensions", pg(1007, pg_array(23, [2, 2], [be32(i) for i in range(4)]))))
    s.append(("int4-array-empty", pg(1007, be32(0) + be32(0) + ube32(23))))
    s.append(("text-array-quoted", pg(1009, pg_array(25, [4], [b"a b", b'q"\\', b"NULL", b""]))))
    s.append(("int8-array", pg(1016, pg_array(20, [1], [be64(-5)]))))
    s.append(("float4-array", pg(1021, pg_array(700, [1], [struct.pack(">f", -0.25)]))))
    s.append(("float8-array", pg(1022, pg_array(701, [1], [struct.pack(">d", 1e300)]))))
    s.append(("timestamp-array", pg(1115, pg_array(1114, [1], [be64(0)]))))
    s.append(("date-array", pg(1182, pg_array(1082, [1], [be32(0)]))))
    s.append(("time-array", pg(1183, pg_array(1083, [1], [be64(0)]))))
    s.append(("timestamptz-array", pg(1185, pg_array(1184, [1], [be64(0)]))))
    s.append(("interval-array", pg(1187, pg_array(1186, [1], [be64(1) + be32(1) + be32(1)]))))
    s.append(("numeric-array", pg(1231, pg_array(1700, [1], [pg_numeric([1], 0, 0, 0)]))))
    s.append(("timetz-array", pg(1270, pg_array(1266, [1], [be64(0) + be32(0)]))))
    s.append(("bit-array", pg(1561, pg_array(1560, [1], [be32(3) + b"\xe0"]))))
    s.append(("varbit-array", pg(1563, pg_array(1562, [1], [be32(1) + b"\x80"]))))
    s.append(("uuid-array", pg(2951, pg_array(2950, [1], [bytes(16)]))))
    s.append(("jsonb-array", pg(3807, pg_array(3802, [1], [b'\x01[1]']))))
    s.append(("array-of-array-element", pg(1007, pg_array(1007, [1], [be32(0) + be32(0) + ube32(23)]))))
    s.append(("array-six-dimensions", pg(1007, pg_array(23, [1] * 6, [be32(6)]))))
    s.append(("array-dimensions-past-bytes", pg(1007, pg_array(23, [2**30, 4], []))))
    s.append(("int4range", pg(3904, b"\x02" + be32(4) + be32(1) + be32(4) + be32(10))))
    s.append(("enum-label", pg(70001, b"happy")))
    s.append(("enum-array", pg(70002, pg_array(70001, [2], [b"sad", b"ok"]))))
    s.append(("domain-over-int4", pg(70003, be32(7))))
    s.append(("domain-array", pg(70004, pg_array(70003, [1], [be32(8)]))))
    return s


# ---------------------------------------------------------------- TDS tokens

def tds_seeds():
    s = []
    done = tds.done(tds.DONE, tds.ST_COUNT, 1)
    for name, info, value in tds.type_cases():
        one = tds.colmeta([(name, info, 0x0001)]) + bytes([tds.TOKEN_ROW]) + value + done
        s.append(("row-" + name.replace("_", "-"), one))
    s.append(("every-type-row-and-null-row", tds.types_reply(tds.DONE)))
    s.append(("every-type-in-procedure", tds.types_reply(tds.DONEPROC)))
    many = tds.colmeta(tds.many_columns()) + tds.many_row(1) + tds.many_row(2) + done
    s.append(("ten-columns-two-rows", many))
    nbc = tds.colmeta([("a", b"\x26\x04", 1), ("b", b"\x26\x04", 1)]) + b"\xd2\x02" + b"\x04" + \
        struct.pack("<i", 5) + done
    s.append(("null-bitmap-row", nbc))
    s.append(("error-message", tds.message(208, "Invalid object name 'nope'.") + tds.done(tds.DONE, tds.ST_ERROR)))
    s.append(("info-message", tds.message(5701, "Changed database context to 'master'.", severity=0,
                                          error=False)))
    s.append(("envchange-database", tds.envchange(1, "master", "tempdb")))
    s.append(("envchange-packet-size", tds.envchange(4, "4096", "4096")))
    s.append(("envchange-collation", tds.envchange(7, tds.LATIN1, b"")))
    s.append(("envchange-transaction", tds.envchange(8, bytes(range(8)), b"")))
    s.append(("envchange-routing", tds.u8(0xE3) + tds.u16(5) + b"\x14" + b"\x00" * 4))
    s.append(("login-ack", tds.loginack() + tds.done(tds.DONE)))
    s.append(("return-status", b"\x79" + struct.pack("<i", -6) + tds.done(tds.DONEPROC)))
    retval = b"\xac" + tds.u16(1) + tds.b_varchar("@out") + b"\x01" + tds.u32(0) + tds.u16(0) + \
        b"\x26\x04" + b"\x04" + struct.pack("<i", 42)
    s.append(("return-value-int", retval))
    s.append(("order-token", b"\xa9" + tds.u16(2) + tds.u16(1)))
    s.append(("colinfo-tabname", b"\xa5" + tds.u16(3) + b"\x01\x01\x00" + b"\xa4" + tds.u16(0)))
    s.append(("session-state", b"\xe4" + tds.u32(3) + b"\x01\x02\x03"))
    s.append(("feature-ext-ack", b"\xae" + b"\x0a" + tds.u32(1) + b"\x01" + b"\xff"))
    s.append(("offset-token", b"\x78" + b"\x01\x00\x02\x00"))
    s.append(("row-without-columns", bytes([tds.TOKEN_ROW]) + b"\x01"))
    s.append(("unknown-token", b"\x01\x02\x03"))
    s.append(("columns-none", b"\x81\xff\xff" + done))
    cut = tds.colmeta([("v", b"\xe7\xff\xff" + tds.LATIN1, 1)]) + b"\xd1" + tds.plp(tds.ucs2("abc" * 50), 40)
    s.append(("plp-value-cut-short", cut[:-30]))
    return s


# ---------------------------------------------------------------- Dameng frames and payloads

def dm_input(payload, gb=False, ack=False, keep=0, steps=(0x3f, 0xff)):
    flags = (1 if gb else 0) | (2 if ack else 0)
    return bytes([flags, keep]) + bytes(steps) + payload


def dameng_seeds():
    frames = {}
    current = None
    with open(os.path.join(HERE, "..", "fakes", "dameng_frames.txt")) as f:
        for line in f:
            line = line.split(";")[0].strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                current = frames.setdefault(line[1:-1], bytearray())
                continue
            for word in line.split():
                byte, _, times = word.partition("*")
                current += bytes([int(byte, 16)]) * int(times or 1)
    s = []
    for name, data in frames.items():
        s.append((name.replace("_", "-"), dm_input(bytes(data))))
    one_int = dm.result_head(0, 1, [dm.column(b"1", b"INT")]) + dm.ordinary_row([dm.i32(1)])
    s.append(("result-one-int", dm_input(one_int)))
    s.append(("result-every-type", dm_input(dm.all_types_payload())))
    s.append(("result-texts-utf8", dm_input(dm.texts_payload())))
    s.append(("result-texts-gb18030", dm_input(dm.texts_payload(), gb=True)))
    s.append(("result-nulls-and-overrun", dm_input(dm.nulls_payload())))
    s.append(("result-no-columns", dm_input(dm.nocols_payload())))
    s.append(("result-marker-rows", dm_input(dm.marker_payload())))
    s.append(("result-form-7", dm_input(dm.form7_payload())))
    s.append(("result-rows-keep-two", dm_input(dm.rows_payload(5), keep=2)))
    s.append(("result-rows-byte-reads", dm_input(dm.rows_payload(3), steps=(0, 0))))
    s.append(("result-rows-in-ack", dm_input(dm.rows_payload(2, count=0), ack=True)))
    s.append(("startup-reply", dm_input(dm.startup_reply(bytes(range(8))))))
    s.append(("startup-reply-long-key", dm_input(dm.startup_reply(bytes(range(70))))))
    s.append(("startup-error", dm_input(dm.startup_error_reply(b"bad version"))))
    s.append(("login-reply-gb18030", dm_input(dm.login_reply(0x5EED, 2, [b"\x00DM\x00", b"SYSDBA", b"third",
                                                                       b"", b"fifth"]))))
    error = bytes(12) + struct.pack("<I", 9) + b"bad table" + b"tail"
    s.append(("error-text", dm_input(error)))
    stream = dm.frame(dm.ACK, dm.rows_payload(0, count=3)) + dm.frame(dm.EXEC_RESPONSE, one_int) + \
        dm.frame(dm.EXEC_RESPONSE, error, resp=-2) + dm.frame(dm.ACK, count64=4)
    s.append(("frames-ack-result-error-count", dm_input(stream)))
    s.append(("frames-second-form", dm_input(dm.frame(dm.SECOND_FORM, dm.rows_payload(3)))))
    s.append(("frame-bad-checksum", dm_input(dm.frame(dm.EXEC_RESPONSE, one_int, bad_sum=True))))
    s.append(("frame-announced-2-gib", dm_input(dm.header(dm.EXEC_RESPONSE, 0x7FFFFFFF) + bytes(64))))
    s.append(("frame-negative-length", dm_input(dm.header(dm.EXEC_RESPONSE, -5))))
    return s


# ---------------------------------------------------------------- RocketMQ frames and messages

def rmq_frame(header, body=b""):
    h = json.dumps(header, separators=(",", ":")).encode()
    return struct.pack(">I", len(h)) + h + body


def rmq_record(body, topic=b"orders", props=b"TAGS\x01tagA\x02KEYS\x01k1 k2", flag=0, magic=0xDAA320A7,
               born=1_700_000_000_123, stored=1_700_000_000_456, queue_id=1, offset=42):
    born_host = bytes(20) if flag & 0x10 else bytes(8)
    store_host = bytes(20) if flag & 0x20 else bytes(8)
    rest = struct.pack(">I", 0) + struct.pack(">i", queue_id) + struct.pack(">i", 0) + struct.pack(">q", offset) + \
        struct.pack(">q", 1000) + struct.pack(">I", flag) + struct.pack(">q", born) + born_host + \
        struct.pack(">q", stored) + store_host + struct.pack(">i", 0) + struct.pack(">q", 0) + \
        struct.pack(">i", len(body)) + body
    rest += struct.pack(">H" if magic == 0xDAA320AB else ">B", len(topic)) + topic
    rest += struct.pack(">H", len(props)) + props
    size = 8 + len(rest)
    return struct.pack(">I", size) + struct.pack(">I", magic) + rest


def compress(tool, data):
    return subprocess.run([tool, "-q", "-c"], input=data, stdout=subprocess.PIPE, check=True).stdout


def rocketmq_seeds():
    s = []
    ok = {"code": 0, "flag": 1, "language": "JAVA", "opaque": 7, "serializeTypeCurrentRPC": "JSON", "version": 401}
    s.append(("frame-header-only", rmq_frame(ok)))
    s.append(("frame-ext-fields", rmq_frame(dict(ok, extFields={"nextBeginOffset": "5", "minOffset": "0"},
                                                 remark="found"))))
    s.append(("frame-error-remark", rmq_frame({"code": 17, "opaque": 8, "remark": "topic not exist"})))
    topics = b'{"topicList":["TopicTest","%RETRY%group"]}'
    s.append(("frame-topic-list-body", rmq_frame(ok, topics)))
    route = (b'{"brokerDatas":[{"brokerAddrs":{0:"127.0.0.1:10911"},"brokerName":"b"}],'
             b'"queueDatas":[{"brokerName":"b","readQueueNums":4}]}')
    s.append(("frame-route-bare-keys", rmq_frame(ok, route)))
    offsets = (b'{"offsetTable":{{"brokerName":"b","queueId":0,"topic":"t"}:{"brokerOffset":9,'
               b'"consumerOffset":3}}}')
    s.append(("frame-offsets-object-keys", rmq_frame(ok, offsets)))
    s.append(("frame-header-past-data", struct.pack(">I", 99) + b"{}"))
    s.append(("frame-header-not-json", struct.pack(">I", 3) + b"{x:"))
    s.append(("body-bare-keys-spaces", b'{ 0 : "a" ,\t1:"b", "s":"{0:\\"x\\"}", "n":[{2:3}]}'))
    s.append(("body-invalid-utf8", b'{0:"\xff\xfe"}'))
    body = b"hello"
    s.append(("message-one", rmq_record(body)))
    s.append(("messages-two", rmq_record(body) + rmq_record(b"", topic=b"t", props=b"", offset=43)))
    s.append(("message-wide-topic", rmq_record(body, magic=0xDAA320AB, topic=b"x" * 300)))
    s.append(("message-ipv6-hosts", rmq_record(body, flag=0x30)))
    s.append(("message-zlib", rmq_record(zlib.compress(b"compressed " * 20), flag=0x1)))
    s.append(("message-lz4", rmq_record(compress("lz4", b"lz4 body " * 20), flag=0x1 | (1 << 8))))
    s.append(("message-zstd", rmq_record(compress("zstd", b"zstd body " * 20), flag=0x1 | (2 << 8))))
    s.append(("message-damaged-zlib", rmq_record(b"\x78\x9c\x00\x01", flag=0x1)))
    s.append(("message-time-zero", rmq_record(body, born=0, stored=-1)))
    s.append(("message-cut-in-body", rmq_record(b"x" * 40)[:-30]))
    bad = bytearray(rmq_record(body))
    bad[0:4] = struct.pack(">I", len(bad) - 9)
    s.append(("message-size-short-of-fields", bytes(bad)))
    return s


# ---------------------------------------------------------------- RESP replies

def redis_seeds():
    return [
        ("simple-string", "+OK\r\n"),
        ("error", "-ERR unknown command 'nope'\r\n"),
        ("integer-negative", ":-42\r\n"),
        ("integer-overflow", ":99999999999999999999\r\n"),
        ("bulk-string", "$5\r\nhello\r\n"),
        ("bulk-empty", "$0\r\n\r\n"),
        ("bulk-null", "$-1\r\n"),
        ("bulk-length-past-limit", "$70000\r\nx\r\n"),
        ("bulk-cut-short", "$10\r\nabc"),
        ("array-nested", "*3\r\n:1\r\n*2\r\n+a\r\n$1\r\nb\r\n*-1\r\n"),
        ("array-empty", "*0\r\n"),
        ("scan-reply", "*2\r\n$1\r\n0\r\n*2\r\n$3\r\nk:1\r\n$3\r\nk:2\r\n"),
        ("map", "%2\r\n+first\r\n:1\r\n+second\r\n#t\r\n"),
        ("set", "~2\r\n+a\r\n+b\r\n"),
        ("push", ">3\r\n+message\r\n+chan\r\n$2\r\nhi\r\n"),
        ("null", "_\r\n"),
        ("boolean-false", "#f\r\n"),
        ("double", ",3.14\r\n"),
        ("double-infinity", ",-inf\r\n"),
        ("big-number", "(3492890328409238509324850943850943825024385\r\n"),
        ("verbatim", "=15\r\ntxt:Some string\r\n"),
        ("blob-error", "!21\r\nSYNTAX invalid syntax\r\n"),
        ("two-replies", "+PONG\r\n:7\r\n"),
        ("unknown-type-byte", "?what\r\n"),
        ("line-without-crlf", "+no end"),
        ("deep-nesting", "*1\r\n" * 200 + ":0\r\n"),
    ]


# ---------------------------------------------------------------- JSON reader

def json_seeds():
    sample = {"name": "db", "port": 5432, "user": "admin", "offset": -9007199254740993, "ratio": 0.5,
              "enabled": True, "kind": "beta", "entries": [{"label": "x", "payload": {"a": [1, 2.5e-3, None]}}]}
    return [
        ("sample-record", json.dumps(sample)),
        ("sample-record-pretty", json.dumps(sample, indent=2)),
        ("sample-without-optional", '{"name":"","port":0,"offset":0,"ratio":0,"enabled":false,"kind":"alpha"}'),
        ("sample-wrong-kind", '{"name":"n","port":1,"offset":0,"ratio":1,"enabled":true,"kind":"delta"}'),
        ("sample-port-past-uint32", '{"name":"n","port":4294967296,"offset":0,"ratio":1,"enabled":true,"kind":"gamma"}'),
        ("sample-repeated-key", '{"name":"a","name":"b"}'),
        ("numbers", "[0,-0,1e308,-1e-308,123456789012345678901234567890,1.5E+2,9223372036854775807,"
                    "-9223372036854775808,18446744073709551615]"),
        ("string-escapes", r'["\u00e9\ud83d\ude00\n\t\"\\\/\b\f\r", "\ud800", "\udc00x"]'),
        ("utf8-raw", '{"k":"中文 é"}'),
        ("invalid-utf8", b'["\xff\xc3"]'),
        ("nested-arrays", "[" * 64 + "]" * 64),
        ("empty-containers", '{"a":{},"b":[],"c":""}'),
        ("literals", "[true,false,null]"),
        ("cut-short", '{"name":"db","port":54'),
        ("trailing-comma", "[1,2,]"),
        ("leading-bom", b"\xef\xbb\xbf{}"),
        ("whitespace-only", " \t\r\n"),
        ("two-values", "{} {}"),
    ]


# ---------------------------------------------------------------- data-source lists and bundles

TEMPLATE_CSV = ("# Data Source Import Template\n# name: Data source name (required)\n#\n"
                "name,type,host,port,username,password,database\n"
                "MySQL Example,mysql,192.168.1.100,3306,root,<your_password>,mydb\n"
                "Redis Example,redis,192.168.1.101,6379,,<your_password>,0\n"
                "Kafka Example,kafka,192.168.1.102,9092,,,\n")

EXPORT = {"version": "1.0", "exportedAt": "2024-03-05T07:08:09+01:00", "datasources": [
    {"name": "pg", "type": "postgresql", "host": "127.0.0.1", "port": 5432, "username": "u", "password": "p",
     "database": "d", "templates": [{"objectType": "table", "objectName": "t", "objectPath": "d/public/t",
                                      "navigationMetadata": {"schema": "public"}}]},
    {"name": "cache", "type": "redis", "host": "127.0.0.1", "port": 6379}]}


def csv_list_seeds():
    return [
        ("csv-import-template", TEMPLATE_CSV),
        ("csv-quoted-fields", 'Name , TYPE,host,port\r\n"a, ""quoted""",mysql, h ,"3306"\n"multi\nline",redis,h,1\n'),
        ("csv-unclosed-quote", 'name,type,host,port\n"open,mysql,h,1\nb,redis,h,2\n'),
        ("csv-blank-lines-before-header", "\n\n# note\nname,type,host,port\n\nx,kafka,h,9092\n"),
        ("csv-bad-port", "name,type,host,port\nx,mysql,h,99999\ny,mysql,h,-1\nz,mysql,h,abc\n"),
        ("csv-missing-column", "name,host\nx,h\n"),
        ("csv-header-only", "name,type,host,port"),
        ("json-array", json.dumps(EXPORT["datasources"])),
        ("json-export-file", json.dumps(EXPORT)),
        ("json-datasources-not-array", '{"datasources":{"name":"x"}}'),
        ("json-entry-wrong-types", '[{"name":1,"type":"mysql","host":"h","port":"3306"}]'),
    ]


def bundle_seeds():
    compact = json.dumps(EXPORT, separators=(",", ":"))
    return [
        ("export-file-compact", compact),
        ("export-file-no-templates", json.dumps(dict(EXPORT, datasources=EXPORT["datasources"][1:]))),
        ("export-file-empty-list", '{"version":"1.0","exportedAt":"","datasources":[]}'),
        ("export-file-future-version", compact.replace('"1.0"', '"9.9"')),
        ("export-file-not-json", "VNB1 plain text"),
        ("bundle-v1-magic-and-bytes", b"VNB1" + bytes(range(40))),
        ("bundle-v2-count-below-floor", b"VNB2" + struct.pack(">I", 1000) + bytes(16) + bytes(40)),
        ("bundle-v2-count-above-ceiling", b"VNB2" + struct.pack(">I", 20_000_000) + bytes(16) + bytes(40)),
        ("bundle-unknown-magic", b"VNB3" + bytes(32)),
        ("bundle-magic-only", b"VNB2"),
    ]


# ---------------------------------------------------------------- headless request lines

def headless_seeds():
    return [
        ("app-version", '{"id":1,"cmd":"get_app_version"}'),
        ("string-id-null-args", '{"id":"a-1","cmd":"is_write_mode","args":null}'),
        ("command-without-database", '{"id":2,"cmd":"get_data_sources","args":{}}'),
        ("command-args-repeated-key", '{"id":3,"cmd":"get_data_source","args":{"id":"x","id":"y"}}'),
        ("raw-body", '{"id":4,"cmd":"get_launch_context","raw":"bytes\\u0000here"}'),
        ("raw-not-string", '{"id":5,"cmd":"get_app_version","raw":7}'),
        ("unknown-command", '{"id":6,"cmd":"no_such_command"}'),
        ("cmd-not-string", '{"id":7,"cmd":["get_app_version"]}'),
        ("repeated-member", '{"id":8,"id":9,"cmd":"get_app_version"}'),
        ("not-an-object", "[1,2,3]"),
        ("broken-json-after-id", '{"id": 10.5e3, "cmd": "get_app_ver'),
        ("id-object", '{"id":{"nested":[1,{"x":null}]},"cmd":"get_app_version"}'),
        ("args-wrong-type", '{"id":11,"cmd":"get_data_source","args":{"id":5}}'),
    ]


def main():
    write("postgresql", "fuzz_postgresql_values", postgresql_seeds())
    write("tds", "fuzz_tds_tokens", tds_seeds())
    write("dameng", "fuzz_dameng", dameng_seeds())
    write("rocketmq", "fuzz_rocketmq_frames", rocketmq_seeds())
    write("redis", "fuzz_redis_replies", redis_seeds())
    write("json", "fuzz_json_reader", json_seeds())
    write("registry", "fuzz_csv_list", csv_list_seeds())
    write("registry", "fuzz_bundle", bundle_seeds())
    write("headless", "fuzz_headless", headless_seeds())


if __name__ == "__main__":
    main()
