"""File formats of the voicing corpus: float WAV, per-sample labels, manifest.

Shared by make_corpus.py, features_np.py and train.py. numpy only.
"""

import csv
import os
import struct

import numpy as np

# The five rates the host feeds the engine, with the engine's frame size N per rate.
# FFT size M = 2N, hop = N/2 (overlap 2), long frame L = 1.5 N.
HOST_RATES = (22050, 24000, 32000, 44100, 48000)
FRAME_SIZE = {22050: 512, 24000: 512, 32000: 1024, 44100: 1024, 48000: 1024}

# Per-sample voicing labels.
UNVOICED = 0
VOICED = 1
UNKNOWN = 2  # not trained on: transitions, fades, disagreement

# The pitch track in a labels file has one value every F0_STEP samples.
F0_STEP = 32

MANIFEST_FIELDS = ("item", "group", "rate", "samples", "wav", "labels", "description")


def frame_sizes(rate):
    n = FRAME_SIZE[rate]
    return {"N": n, "M": 2 * n, "hop": n // 2, "L": n + n // 2}


def write_wav_float(path, rate, x):
    """Mono 32-bit IEEE float WAV (format tag 3) with a fact chunk."""
    data = np.asarray(x, dtype="<f4").tobytes()
    n = len(data) // 4
    fmt = struct.pack("<HHIIHHH", 3, 1, rate, rate * 4, 4, 32, 0)
    fact = struct.pack("<I", n)
    body = (b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt
            + b"fact" + struct.pack("<I", 4) + fact
            + b"data" + struct.pack("<I", len(data)) + data)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def read_wav(path):
    """Reads a mono or multichannel PCM16/PCM24/PCM32/float32 WAV; returns (rate, float64 mono)."""
    with open(path, "rb") as f:
        raw = f.read()
    if raw[:4] != b"RIFF" or raw[8:12] != b"WAVE":
        raise ValueError(f"{path}: not a RIFF/WAVE file")
    pos = 12
    fmt = None
    data = None
    while pos + 8 <= len(raw):
        cid = raw[pos:pos + 4]
        size = struct.unpack("<I", raw[pos + 4:pos + 8])[0]
        chunk = raw[pos + 8:pos + 8 + size]
        if cid == b"fmt ":
            fmt = struct.unpack("<HHIIHH", chunk[:16])
            if fmt[0] == 0xFFFE and len(chunk) >= 26:  # extensible: sub-format tag
                fmt = (struct.unpack("<H", chunk[24:26])[0],) + fmt[1:]
        elif cid == b"data":
            data = chunk
        pos += 8 + size + (size & 1)
    if fmt is None or data is None:
        raise ValueError(f"{path}: missing fmt or data chunk")
    tag, channels, rate, _, _, bits = fmt
    if tag == 3 and bits == 32:
        x = np.frombuffer(data, dtype="<f4").astype(np.float64)
    elif tag == 1 and bits == 16:
        x = np.frombuffer(data, dtype="<i2") / 32768.0
    elif tag == 1 and bits == 32:
        x = np.frombuffer(data, dtype="<i4") / 2147483648.0
    elif tag == 1 and bits == 24:
        b = np.frombuffer(data[:len(data) - len(data) % 3], dtype=np.uint8).reshape(-1, 3)
        v = (b[:, 0].astype(np.int32) | (b[:, 1].astype(np.int32) << 8) | (b[:, 2].astype(np.int32) << 16))
        v = np.where(v >= 1 << 23, v - (1 << 24), v)
        x = v / 8388608.0
    else:
        raise ValueError(f"{path}: unsupported WAV format tag {tag} with {bits} bits")
    if channels > 1:
        x = x[:len(x) - len(x) % channels].reshape(-1, channels).mean(axis=1)
    return rate, x


def write_labels(path, voiced, f0):
    """voiced: uint8 per sample (UNVOICED/VOICED/UNKNOWN); f0: Hz per sample, 0 where unknown."""
    voiced = np.asarray(voiced, dtype=np.uint8)
    f0 = np.asarray(f0, dtype=np.float64)
    track = np.where(voiced[::F0_STEP] == VOICED, f0[::F0_STEP], 0.0).astype(np.float32)
    np.savez_compressed(path, voiced=voiced, f0=track, f0_step=np.int32(F0_STEP))


def read_labels(path):
    with np.load(path) as z:
        return z["voiced"], z["f0"], int(z["f0_step"])


def read_manifest(corpus_dir):
    with open(os.path.join(corpus_dir, "manifest.csv"), newline="") as f:
        rows = list(csv.DictReader(f))
    for r in rows:
        r["rate"] = int(r["rate"])
        r["samples"] = int(r["samples"])
    return rows


def write_manifest(corpus_dir, rows):
    with open(os.path.join(corpus_dir, "manifest.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=MANIFEST_FIELDS)
        w.writeheader()
        for r in rows:
            w.writerow({k: r[k] for k in MANIFEST_FIELDS})


def frame_label(voiced, end, n, voiced_min=0.75, unvoiced_max=0.25, unknown_max=0.2):
    """Label of the analysis frame whose N newest samples are [end - N, end).

    1 voiced, 0 unvoiced, -1 skipped (mixed or mostly unknown)."""
    seg = voiced[max(0, end - n):end]
    if len(seg) == 0:
        return -1
    unknown = np.count_nonzero(seg == UNKNOWN)
    if unknown > unknown_max * len(seg):
        return -1
    known = len(seg) - unknown
    if known == 0:
        return -1
    v = np.count_nonzero(seg == VOICED) / known
    if v >= voiced_min:
        return 1
    if v <= unvoiced_max:
        return 0
    return -1
