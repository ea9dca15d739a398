#!/usr/bin/env python3
"""Builds the boot disk of the PC tests: pcboot, the parameters, a DOS
program and one file.   mkimg.py BOOT.BIN PROGRAM.EXE IMAGE [--file NAME PATH] [ARGS...]"""
import sys

args = sys.argv[1:]
boot, exe, out = args[0], args[1], args[2]
rest = args[3:]
fname, fdata = b"", b""
if rest[:1] == ["--file"]:
    fname = rest[1].upper().encode()
    fdata = open(rest[2], "rb").read()
    rest = rest[3:]
tail = (" " + " ".join(rest)).encode() if rest else b""
assert len(tail) <= 126 and len(fname) <= 12 and len(fdata) <= 32 * 1024

b = open(boot, "rb").read()
assert len(b) <= 5 * 512, "pcboot is longer than its five sectors"
params = bytearray(512)
params[0] = len(tail)
params[1:1 + len(tail)] = tail
params[1 + len(tail)] = 0x0D
params[128:128 + len(fname)] = fname
params[144:148] = len(fdata).to_bytes(4, "little")
e = open(exe, "rb").read()
assert len(e) <= 192 * 512, "the program is longer than 96 KiB"
img = b.ljust(5 * 512, b"\0") + bytes(params) + e.ljust(192 * 512, b"\0") + fdata.ljust(64 * 512, b"\0")
img = img.ljust(4 * 16 * 63 * 512, b"\0")   # 4 cylinders of 16 heads x 63 sectors
open(out, "wb").write(img)
