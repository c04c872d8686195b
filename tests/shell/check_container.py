#!/usr/bin/env python3
"""Checks the message catalogue that the build appended to a program file.

It reads the file's last 16 bytes (last entry's CRC, program length,
directory offset, magic "(-." NUL), walks the directory entry (32 name bytes,
total, data, CRC), checks the CRC of the data, decodes every block of the
chain with the independent reference decoder, and compares the text with the
catalogue source byte for byte.

Usage: check_container.py PROGRAM SOURCE
Exits 0 when the catalogue is the source, 1 otherwise (with the reason).
"""

import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import reference_decoder  # noqa: E402

MAGIC = b"(-.\0"


def crc32_msb(data):
    """CRC-32, polynomial 0x04C11DB7, most significant bit first, start 0, no final inversion."""
    crc = 0
    for byte in data:
        crc ^= byte << 24
        for _ in range(8):
            crc = ((crc << 1) ^ 0x04C11DB7) if crc & 0x80000000 else (crc << 1)
            crc &= 0xFFFFFFFF
    return crc


def fail(text):
    print("check_container: " + text)
    sys.exit(1)


def main(argv):
    if len(argv) != 3:
        print(__doc__)
        return 2
    with open(argv[1], "rb") as f:
        program = f.read()
    with open(argv[2], "rb") as f:
        source = f.read()
    if len(program) < 16 or program[-4:] != MAGIC:
        fail("the program file ends without the container magic")
    last_crc, program_length, directory = struct.unpack_from("<III", program, len(program) - 16)
    if program_length != directory:
        fail("program length %d and directory offset %d differ" % (program_length, directory))
    if program[:4] != b"\x7fELF":
        fail("the program part is not an ELF file")
    (total,) = struct.unpack_from("<I", program, directory + 32)
    data = program[directory + 36:directory + 36 + total]
    (crc,) = struct.unpack_from("<I", program, directory + 36 + total)
    if directory + 36 + total + 4 + 12 != len(program):
        fail("the entry does not end in front of the trailer")
    if crc != last_crc or crc != crc32_msb(data):
        fail("CRC of the block chain is wrong")
    text = b""
    pos = 0
    pieces = 0
    while True:
        marker, length, unpacked = struct.unpack_from("<HHH", data, pos)
        if (marker, length, unpacked) == (0, 0, 0):
            break
        try:
            block_text = reference_decoder.decode_block(data[pos:pos + length])
        except reference_decoder.BlockError as error:
            fail("block %d: %s" % (pieces, error))
        if len(block_text) != unpacked or len(block_text) < 3:
            fail("block %d unpacks to %d bytes" % (pieces, len(block_text)))
        text += bytes(block_text)
        pos += length
        pieces += 1
    if pos + 6 != len(data):
        fail("bytes follow the chain's end header")
    if text != source:
        fail("the unpacked catalogue differs from the source")
    print("catalogue of %d bytes in %d blocks checked" % (len(text), pieces))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
