#!/usr/bin/env python3
"""How far two builds' renders of the built-in documents lie apart.

document_bench writes each document's output as raw interleaved 32-bit floats (name.f32) into a
folder. Render with the old build into one folder and with the new build into another, at the
same rate and block size:

    old/bench/engine/document_bench /tmp/old [- [rate block]]
    new/bench/engine/document_bench /tmp/new [- [rate block]]
    tools/compare_document_outputs.py /tmp/old /tmp/new [--limit -100]

For every document present in both folders this prints the largest difference of a sample
(over both channels) relative to the old output's RMS and to its peak, in dB, and the RMS of the
difference relative to the output's RMS. "same" means every byte is equal. The exit status is 1
when a document's largest difference over its RMS is above the limit (default -100 dB), when
the two outputs differ in length, or when one holds a value that is not finite and the other
does not hold the same.
"""
import argparse
import math
import os
import struct
import sys


def read_floats(path):
    with open(path, "rb") as f:
        data = f.read()
    if len(data) % 4 != 0:
        raise ValueError(f"{path}: {len(data)} bytes is not a whole number of floats")
    return data, struct.unpack(f"<{len(data) // 4}f", data)


def decibels(ratio):
    return -math.inf if ratio == 0.0 else 20.0 * math.log10(ratio)


def compare(old_path, new_path):
    """(status, figures): status is "same", "differs" or a reason the two cannot be compared."""
    old_bytes, old = read_floats(old_path)
    new_bytes, new = read_floats(new_path)
    if old_bytes == new_bytes:
        return "same", None
    if len(old) != len(new):
        return f"lengths differ ({len(old)} and {len(new)} values)", None
    largest = 0.0
    squares = 0.0
    difference_squares = 0.0
    peak = 0.0
    for a, b in zip(old, new):
        if not (math.isfinite(a) and math.isfinite(b)):
            if struct.pack("<f", a) != struct.pack("<f", b):
                return "a value that is not finite differs", None
            continue
        d = abs(a - b)
        largest = max(largest, d)
        difference_squares += d * d
        squares += a * a
        peak = max(peak, abs(a))
    rms = math.sqrt(squares / len(old)) if old else 0.0
    if rms == 0.0:
        return "the old output is silent but the new one is not", None
    return "differs", {
        "max_over_rms": decibels(largest / rms),
        "max_over_peak": decibels(largest / peak),
        "rms_over_rms": decibels(math.sqrt(difference_squares / len(old)) / rms),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("old", help="folder of the old build's .f32 outputs")
    parser.add_argument("new", help="folder of the new build's .f32 outputs")
    parser.add_argument("--limit", type=float, default=-100.0,
                        help="largest difference over the output's RMS allowed, in dB (default -100)")
    args = parser.parse_args()

    old_names = {n[:-4] for n in os.listdir(args.old) if n.endswith(".f32")}
    new_names = {n[:-4] for n in os.listdir(args.new) if n.endswith(".f32")}
    failed = False
    for name in sorted(old_names ^ new_names):
        print(f"{name:<28} only in {'the old' if name in old_names else 'the new'} folder")
        failed = True
    print(f"{'document':<28} {'max/RMS dB':>11} {'max/peak dB':>12} {'RMS/RMS dB':>11}")
    worst = None
    for name in sorted(old_names & new_names):
        status, figures = compare(os.path.join(args.old, name + ".f32"), os.path.join(args.new, name + ".f32"))
        if status == "same":
            print(f"{name:<28} {'same':>11}")
            continue
        if figures is None:
            print(f"{name:<28} {status}")
            failed = True
            continue
        print(f"{name:<28} {figures['max_over_rms']:11.1f} {figures['max_over_peak']:12.1f} {figures['rms_over_rms']:11.1f}")
        if worst is None or figures["max_over_rms"] > worst[1]:
            worst = (name, figures["max_over_rms"])
        failed = failed or figures["max_over_rms"] > args.limit
    if worst is None:
        print("every document the same to the bit" if not failed else "")
    else:
        print(f"largest difference over RMS: {worst[1]:.1f} dB ({worst[0]}); limit {args.limit:.1f} dB")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
