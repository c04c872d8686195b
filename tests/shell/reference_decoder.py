#!/usr/bin/env python3
"""A second, independent decoder for the engine's packed blocks.

It is written from the block format alone and kept deliberately plain: one
byte at a time, every read checked against the stream's end, no speed tricks.
It judges the packer's output without trusting the engine's own decoder.

Block layout (all 16-bit fields little-endian):
    0  marker 0xE000
    2  block length L, header included
    4  unpacked length
The packed stream S has N = L - 6 bytes; its first six bytes are kept at the
block's end. To read it, the block's last six bytes are copied over its first
six, forward byte by byte, and S is then the block's first N bytes.

Stream: a flag byte other than 0 covers the next 8 items, bit 0 first (clear =
one literal byte, set = a match). A flag byte of 0 starts a literal run: a
2-byte count n, then the run's bytes 2..n-1, then its bytes 0 and 1 (for n = 1
the single byte follows the count); the byte after a run is a flag byte again.
A match is a 2-byte token t: distance t & 0x7FF, length field t >> 11; fields
0..30 are lengths 3..33, field 31 is followed by a byte b that is the length
itself when below 255, or, when 255, by a 2-byte length. A match copies byte
by byte forward from `distance` bytes back, so a short distance repeats.

Usage:
    reference_decoder.py DIR          check every DIR/NNNN.blk against DIR/NNNN.raw
    reference_decoder.py --self-test  decode and reject hand-made blocks

Exits 0 when everything checked out, 1 on any mismatch or rejected block
(each one is named with its reason), 2 on wrong usage.
"""

import os
import re
import sys

MARKER = 0xE000
HEADER_SIZE = 6
# The packer only writes distances of 1 to 2,046 (the token could hold 2,047).
MAX_DISTANCE = 2046
# Smallest length written with each escape: below these the packer uses the
# shorter form.
MIN_BYTE_LENGTH = 34
MIN_WORD_LENGTH = 255


class BlockError(Exception):
    """A block that is corrupt, or (strict mode) not in the form the packer writes."""


def read_u16(data, pos):
    return data[pos] | (data[pos + 1] << 8)


def parse_header(block):
    """Returns (block length L, unpacked length) after checking the header."""
    if len(block) < HEADER_SIZE:
        raise BlockError("only %d bytes: no complete header" % len(block))
    marker = read_u16(block, 0)
    length = read_u16(block, 2)
    unpacked = read_u16(block, 4)
    if marker != MARKER:
        raise BlockError("marker 0x%04X, not 0x%04X" % (marker, MARKER))
    if length < HEADER_SIZE:
        raise BlockError("block length %d is shorter than the header" % length)
    if length > len(block):
        raise BlockError("block length %d but only %d bytes given" % (length, len(block)))
    return length, unpacked


def restore_stream(block, length):
    """Puts the stored stream head back and returns the N = L - 6 stream bytes.

    The copy runs forward one byte at a time, exactly as the packer stores the
    head, which also covers streams shorter than six bytes (source and target
    then overlap).
    """
    buf = bytearray(block[:length])
    n = length - HEADER_SIZE
    for i in range(HEADER_SIZE):
        buf[i] = buf[n + i]
    return bytes(buf[:n])


class _StreamReader:
    """Reads the stream with a check before every byte taken."""

    def __init__(self, stream):
        self.stream = stream
        self.pos = 0

    def at_end(self):
        return self.pos == len(self.stream)

    def take(self, count, what):
        left = len(self.stream) - self.pos
        if count > left:
            raise BlockError("stream ends inside %s at stream byte %d (%d needed, %d left)"
                             % (what, self.pos, count, left))
        data = self.stream[self.pos:self.pos + count]
        self.pos += count
        return data

    def byte(self, what):
        return self.take(1, what)[0]

    def u16(self, what):
        data = self.take(2, what)
        return data[0] | (data[1] << 8)


def decode_stream(stream, unpacked, strict=True):
    """Decodes a restored stream and returns the output bytes.

    Always rejected (BlockError): a read past the stream's end, a literal or run
    beyond the unpacked length, a match of distance 0 or one reaching before
    the output's start, and a run of 0 bytes.

    strict=True (blocks the packer wrote): also rejects a match that runs past
    the unpacked length, an output shorter than the unpacked length, and forms
    the packer never writes: distance 2,047, a length escape used for a length
    the shorter form holds, a run of 1 anywhere but at the stream's end.

    strict=False (the engine's reading rules): those forms are accepted, and a
    match that would run past the unpacked length ends decoding quietly with
    the bytes written so far.
    """
    out = bytearray()
    reader = _StreamReader(stream)

    def put_literals(data, at):
        if len(out) + len(data) > unpacked:
            raise BlockError("%d literal byte(s) at stream byte %d go past the unpacked length %d"
                             % (len(data), at, unpacked))
        out.extend(data)

    while not reader.at_end():
        flag_pos = reader.pos
        flag = reader.byte("a flag byte")
        if reader.at_end():
            # A flag byte that ends the stream carries no items.
            break
        if flag == 0:
            count = reader.u16("a run count")
            if count == 0:
                raise BlockError("literal run of 0 bytes at stream byte %d" % flag_pos)
            if count == 1:
                run = reader.take(1, "a run of 1")
                if strict and not reader.at_end():
                    raise BlockError("run of 1 at stream byte %d is not the stream's last item" % flag_pos)
            else:
                body = reader.take(count, "a run of %d" % count)
                # Bytes 2..n-1 come first, bytes 0 and 1 last.
                run = body[count - 2:] + body[:count - 2]
            put_literals(run, flag_pos)
            continue

        for bit in range(8):
            if reader.at_end():
                break
            item_pos = reader.pos
            if not (flag >> bit) & 1:
                put_literals(reader.take(1, "a literal"), item_pos)
                continue
            token = reader.u16("a match token")
            distance = token & 0x7FF
            field = token >> 11
            if field < 31:
                length = field + 3
            else:
                b = reader.byte("a match length byte")
                if b < 255:
                    length = b
                    if strict and length < MIN_BYTE_LENGTH:
                        raise BlockError("match length %d at stream byte %d written with the byte escape"
                                         % (length, item_pos))
                else:
                    length = reader.u16("a 2-byte match length")
                    if strict and length < MIN_WORD_LENGTH:
                        raise BlockError("match length %d at stream byte %d written with the 2-byte escape"
                                         % (length, item_pos))
            if distance == 0:
                raise BlockError("match of distance 0 at stream byte %d" % item_pos)
            if strict and distance > MAX_DISTANCE:
                raise BlockError("match distance %d at stream byte %d is beyond the window"
                                 % (distance, item_pos))
            if distance > len(out):
                raise BlockError("match at stream byte %d reaches %d bytes back with only %d written"
                                 % (item_pos, distance, len(out)))
            if len(out) + length > unpacked:
                if strict:
                    raise BlockError("match of length %d at stream byte %d runs past the unpacked length %d"
                                     " (%d written)" % (length, item_pos, unpacked, len(out)))
                return bytes(out)
            for _ in range(length):
                out.append(out[-distance])

    if strict and len(out) != unpacked:
        raise BlockError("stream gives %d bytes, header says %d" % (len(out), unpacked))
    return bytes(out)


def decode_block(block, strict=True):
    """Decodes a whole block (header included); see decode_stream for the checks."""
    length, unpacked = parse_header(block)
    return decode_stream(restore_stream(block, length), unpacked, strict)


def store_block(stream, unpacked):
    """Builds a block around a stream the way the packer stores it.

    Only for streams of six bytes or more: a shorter stream's head would be
    partly overwritten by the header.
    """
    n = len(stream)
    assert n >= HEADER_SIZE
    length = n + HEADER_SIZE
    header = bytes([MARKER & 0xFF, MARKER >> 8, length & 0xFF, length >> 8, unpacked & 0xFF, unpacked >> 8])
    return header + stream[HEADER_SIZE:] + stream[:HEADER_SIZE]


# ---------------------------------------------------------------------------
# Checking a corpus written by zt_pack_corpus.

def random_growth_limit(size):
    """Largest block allowed for `size` incompressible bytes: the header and a
    few bytes for each run of 256 literals the packer may start."""
    return size + HEADER_SIZE + 3 * (1 + size // 256)


def read_manifest(directory):
    """Maps "NNNN" to (kind, size) from manifest.txt, or returns None without one."""
    path = os.path.join(directory, "manifest.txt")
    if not os.path.exists(path):
        return None
    entries = {}
    with open(path, "r", encoding="ascii") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3:
                entries[parts[0]] = (parts[1], int(parts[2]))
    return entries


def check_directory(directory):
    names = os.listdir(directory)
    stems = sorted({m.group(1) for m in (re.match(r"^(\d{4})\.(blk|raw)$", n) for n in names) if m})
    manifest = read_manifest(directory)
    failures = []
    passed = 0
    saw_zeros_16k = False
    saw_two_bytes = False
    per_kind = {}

    for stem in stems:
        blk_path = os.path.join(directory, stem + ".blk")
        raw_path = os.path.join(directory, stem + ".raw")
        if not os.path.exists(blk_path) or not os.path.exists(raw_path):
            failures.append("%s: .blk or .raw missing" % stem)
            continue
        with open(blk_path, "rb") as f:
            block = f.read()
        with open(raw_path, "rb") as f:
            raw = f.read()
        reasons = []
        try:
            length, _ = parse_header(block)
            if length != len(block):
                reasons.append("block length %d in the header, %d bytes in the file" % (length, len(block)))
            decoded = decode_block(block)
            if decoded != raw:
                first = next((i for i, (a, b) in enumerate(zip(decoded, raw)) if a != b),
                             min(len(decoded), len(raw)))
                reasons.append("decodes to %d bytes that differ from the %d input bytes from byte %d on"
                               % (len(decoded), len(raw), first))
        except BlockError as e:
            reasons.append(str(e))

        # Sizes the format fixes for these inputs.
        if len(raw) == 16384 and raw.count(0) == len(raw):
            saw_zeros_16k = True
            if len(block) != 15:
                reasons.append("16,384 zero bytes packed into %d bytes, not 15" % len(block))
        if len(raw) == 2:
            saw_two_bytes = True
            if len(block) != 11:
                reasons.append("2 bytes packed into %d bytes, not 11" % len(block))
        if manifest is not None:
            entry = manifest.get(stem)
            if entry is None:
                reasons.append("not in manifest.txt")
            else:
                kind, size = entry
                if size != len(raw):
                    reasons.append("manifest says %d bytes, .raw has %d" % (size, len(raw)))
                if kind == "random" and len(block) > random_growth_limit(len(raw)):
                    reasons.append("random input of %d bytes grew to %d (limit %d)"
                                   % (len(raw), len(block), random_growth_limit(len(raw))))
                totals = per_kind.setdefault(kind, [0, 0, 0])
                totals[0] += 1
                totals[1] += len(raw)
                totals[2] += len(block)

        if reasons:
            failures.extend("%s.blk: %s" % (stem, r) for r in reasons)
        else:
            passed += 1

    if not stems:
        failures.append("no NNNN.blk / NNNN.raw pairs in %s" % directory)
    if stems and not saw_zeros_16k:
        failures.append("the corpus has no block of 16,384 zero bytes")
    if stems and not saw_two_bytes:
        failures.append("the corpus has no 2-byte block")

    for kind in sorted(per_kind):
        count, raw_bytes, blk_bytes = per_kind[kind]
        print("  %-8s %4d blocks %9d bytes -> %9d (%.3f)"
              % (kind, count, raw_bytes, blk_bytes, blk_bytes / raw_bytes if raw_bytes else 0.0))
    for failure in failures:
        print("FAIL " + failure)
    failed = len(stems) - passed
    print("reference decoder: %d passed, %d failed" % (passed, failed))
    return 0 if not failures else 1


# ---------------------------------------------------------------------------
# Self-test on blocks made by hand.

def _le16(value):
    return bytes([value & 0xFF, value >> 8])


def _match(distance, length):
    """A match item written as the packer writes it."""
    if length <= 33:
        return _le16(((length - 3) << 11) | distance)
    if length <= 254:
        return _le16((31 << 11) | distance) + bytes([length])
    return _le16((31 << 11) | distance) + b"\xff" + _le16(length)


def self_test():
    failures = []
    checks = 0

    def expect_decode(name, block, expected, strict=True):
        nonlocal checks
        checks += 1
        try:
            got = decode_block(block, strict)
        except BlockError as e:
            failures.append("%s: rejected (%s)" % (name, e))
            return
        if got != expected:
            failures.append("%s: decoded %r..., expected %r..." % (name, got[:40], expected[:40]))

    def expect_reject(name, block, because, strict=True):
        """The block must be refused, and for the reason named by `because`
        (a part of the message), not by accident for another one."""
        nonlocal checks
        checks += 1
        try:
            got = decode_block(block, strict)
        except BlockError as e:
            if because not in str(e):
                failures.append("%s: rejected for the wrong reason (%s)" % (name, e))
            return
        failures.append("%s: accepted, decoded %d bytes" % (name, len(got)))

    # Blocks written out byte by byte.
    # "AB": a run of 2 (00 | 02 00 | 41 42), N = 5. Stored forward, the stream's
    # first byte lands at block byte 5, where the header's high byte of the
    # unpacked length (0) is written; the reader's forward copy takes the
    # stream from block bytes 5..9 and so gets it back.
    expect_decode("run of 2, 11 bytes",
                  bytes.fromhex("00e00b000200" "0200414200"), b"AB")
    # 16,384 zero bytes: literal, literal, match distance 1 length 16,381
    # (token 0xF801, 255, 0x3FFD), literal; flag 0b0100. S = 04 00 00 01 F8 FF
    # FD 3F 00, stored as header, S[6..9), S[0..6): 15 bytes.
    expect_decode("16,384 zero bytes, 15 bytes",
                  bytes.fromhex("00e00f000040" "fd3f00" "04000001f8ff"), bytes(16384))
    # "ab", then "b" repeated by a match of distance 1 and length 10 (field 7:
    # token 0x3801), then "c". S = 04 61 62 01 38 63.
    expect_decode("match of distance 1 in a flag group",
                  bytes.fromhex("00e00c000d00" "046162013863"), b"ab" + b"b" * 10 + b"c")

    # Blocks built with store_block from streams written out here.
    # "abc" and a match of distance 3, length 6: the copy overlaps its source.
    expect_decode("overlapping match repeats a pattern",
                  store_block(b"\x08abc" + _match(3, 6), 9), b"abcabcabc")
    # Two flag groups: 7 literals and a match in bit 7, then a match in bit 0
    # and a literal (the stream ends inside the second group).
    stream = b"\x80ABCDEFG" + _match(7, 7) + b"\x01" + _match(3, 3) + b"Z"
    expect_decode("two flag groups, match in bit 7 and bit 0", store_block(stream, 18),
                  b"ABCDEFGABCDEFGEFGZ")
    # A run of 3 in stored order (bytes 2, 0, 1), a full group of a match and
    # 7 literals, a run of 1 at the end.
    stream = b"\x00" + _le16(3) + b"cab" + b"\x01" + _match(3, 3) + b"defghij" + b"\x00" + _le16(1) + b"k"
    expect_decode("runs of 3 and 1 around a group", store_block(stream, 14), b"abcabcdefghijk")
    # A run of 6: "HELLO!" stored as "LLO!HE".
    expect_decode("run of 6 byte order", store_block(b"\x00" + _le16(6) + b"LLO!HE", 6), b"HELLO!")
    # A flag byte closing the stream after a full group carries no items.
    stream = b"\x02x" + _match(1, 3) + b"123456" + b"\x55"
    expect_decode("flag byte at the stream's end", store_block(stream, 10), b"xxxx123456")
    # Lengths at the edges of each form: 3 and 33 (field), 34 and 254 (byte
    # escape), 255, 256 and 65,533 (2-byte escape; 65,535 bytes in all).
    for length in (3, 33, 34, 254, 255, 256, 65533):
        stream = b"\x00" + _le16(2) + b"pq" + b"\x01" + _match(1, length)
        expect_decode("match length %d" % length, store_block(stream, 2 + length), b"pq" + b"q" * length)
    # The escapes written by hand: length 100 as 31 + byte 0x64, length 300 as
    # 31 + 255 + 0x012C.
    stream = bytes.fromhex("06" "78" "01f864" "01f8ff2c01" "79")
    expect_decode("escapes by hand", store_block(stream, 402), b"x" * 401 + b"y")
    # The farthest distance the packer writes.
    data = (bytes(range(256)) * 8)[:2046]
    stream = b"\x00" + _le16(2046) + data[2:] + data[:2] + b"\x01" + _match(2046, 3)
    expect_decode("distance 2,046", store_block(stream, 2049), data + data[:3])

    # A match that runs past the unpacked length: strict decoding rejects it,
    # the engine's rules stop with the bytes written so far.
    overrun = store_block(b"\x04ab" + _match(1, 10) + b"\x00", 6)
    expect_reject("overrunning match (strict)", overrun, "runs past the unpacked length")
    expect_decode("overrunning match stops quietly", overrun, b"ab", strict=False)

    # Corrupt blocks: each must be refused, under either rules, for its reason.
    good = store_block(b"\x04ab" + _match(1, 10) + b"c", 13)
    expect_decode("the good block the corruptions start from", good, b"ab" + b"b" * 10 + b"c")
    corrupt = [
        ("wrong marker", b"\x00\xe1" + good[2:], "marker 0x"),
        ("block length past the bytes given", good[:-1], "but only"),
        ("block length below the header", bytes.fromhex("00e0050000000000"), "shorter than the header"),
        ("no complete header", b"\x00\xe0\x0c", "no complete header"),
        ("unpacked length too small", good[:4] + _le16(12) + good[6:], "go past the unpacked length"),
        ("distance 0", store_block(b"\x02a" + _le16(0) + b"bc", 3), "distance 0"),
        ("distance before the output start", store_block(b"\x02a" + _match(2, 3) + b"\x00\x00", 5),
         "reaches 2 bytes back with only 1"),
        ("first item a match", store_block(b"\x01" + _match(1, 3) + b"abc", 6), "reaches 1 bytes back with only 0"),
        ("token cut by the stream's end", store_block(b"\x00" + _le16(3) + b"cab\x02z\x01", 6),
         "inside a match token"),
        ("length byte missing", store_block(b"\x00" + _le16(2) + b"ab\x02c" + _le16(0xF801), 40),
         "inside a match length byte"),
        ("2-byte length cut", store_block(b"\x02c" + _le16(0xF801) + b"\xff\x2c", 302),
         "inside a 2-byte match length"),
        ("run count cut", store_block(b"\x00" + _le16(2) + b"ab\x00\x05", 3), "inside a run count"),
        ("run longer than the stream", store_block(b"\x00" + _le16(9) + b"abcdef", 9), "inside a run of 9"),
        ("run of 0", store_block(b"\x00" + _le16(0) + b"abc", 3), "run of 0 bytes"),
    ]
    for name, block, because in corrupt:
        expect_reject(name, block, because)
        expect_reject(name + " (engine rules)", block, because, strict=False)
    expect_reject("unpacked length too large", good[:4] + _le16(14) + good[6:], "header says 14")
    expect_decode("unpacked length too large (engine rules)", good[:4] + _le16(14) + good[6:],
                  b"ab" + b"b" * 10 + b"c", strict=False)
    # Forms only strict decoding refuses.
    not_last = store_block(b"\x00" + _le16(1) + b"a" + b"\x02b" + _match(1, 3), 5)
    expect_reject("run of 1 before the end", not_last, "not the stream's last item")
    expect_decode("run of 1 before the end, non-strict", not_last, b"abbbb", strict=False)
    far = b"\x00" + _le16(2047) + bytes(2045) + b"\x01\x02" + b"\x01" + _le16(0x07FF)
    expect_reject("distance 2,047", store_block(far, 2050), "beyond the window")
    expect_decode("distance 2,047, non-strict", store_block(far, 2050), b"\x01\x02" + bytes(2045) + b"\x01\x02\x00",
                  strict=False)
    short_byte = store_block(b"\x00" + _le16(2) + b"ab\x01" + _le16(0xF801) + bytes([20]), 22)
    expect_reject("length 20 with the byte escape", short_byte, "with the byte escape")
    expect_decode("length 20 with the byte escape, non-strict", short_byte, b"ab" + b"b" * 20, strict=False)
    short_word = store_block(b"\x00" + _le16(2) + b"ab\x01" + _le16(0xF801) + b"\xff" + _le16(200), 202)
    expect_reject("length 200 with the 2-byte escape", short_word, "with the 2-byte escape")

    for failure in failures:
        print("FAIL " + failure)
    print("reference decoder self-test: %d passed, %d failed" % (checks - len(failures), len(failures)))
    return 0 if not failures else 1


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return self_test()
    if len(argv) == 2 and os.path.isdir(argv[1]):
        return check_directory(argv[1])
    sys.stderr.write("usage: reference_decoder.py DIR | --self-test\n")
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
