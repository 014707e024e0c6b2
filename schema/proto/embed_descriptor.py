#!/usr/bin/env python3
"""Writes the single FileDescriptorProto of a FileDescriptorSet as a C++ byte list.

Usage: embed_descriptor.py SET_FILE OUTPUT_INC

The set is what `protoc --descriptor_set_out` writes: field 1 (repeated FileDescriptorProto),
once per file. Only the first entry is kept; the schema has no imports, so there is exactly
one. The output is a comma-separated list of bytes meant to be #included inside an array
initialiser.
"""
import sys


def read_varint(data, pos):
    value = 0
    shift = 0
    while True:
        byte = data[pos]
        pos += 1
        value |= (byte & 0x7F) << shift
        if byte < 0x80:
            return value, pos
        shift += 7


def main():
    set_file, out_file = sys.argv[1], sys.argv[2]
    with open(set_file, "rb") as f:
        data = f.read()
    if not data or data[0] != 0x0A:  # field 1, wire type 2
        sys.exit(f"{set_file}: not a FileDescriptorSet with a file entry")
    length, pos = read_varint(data, 1)
    body = data[pos:pos + length]
    if len(body) != length:
        sys.exit(f"{set_file}: truncated file entry")
    lines = []
    for i in range(0, len(body), 16):
        lines.append(", ".join(f"0x{b:02X}" for b in body[i:i + 16]) + ",")
    text = "// Generated from " + set_file.split("/")[-1] + ". Do not edit.\n" + "\n".join(lines) + "\n"
    with open(out_file, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
