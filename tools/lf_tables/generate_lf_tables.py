#!/usr/bin/python3
"""Generates engine/lf_tables.cpp: the LF glottal pulse's source templates and level table.

The LF pulse is the one the glottal voice renders: per period (phase 0..1) and shape Rd,
    ta = (4.8 Rd - 1) / 100, Rk = (11.8 Rd + 22.4) / 100, d = 1.2 Rk + 0.5,
    Rg = 0.25 Rk d / (0.11 Rd - ta d), tp = 1 / (2 Rg), te = tp (1 + Rk),
    eps = exp(-(1 - te) / ta), wg = pi / tp, s = sin(wg te),
    alpha = ln((((eps - 1) ta + (1 - te) eps) / (1 - eps) - 0.5 (te - tp)) pi s / (2 tp)) / (0.5 tp - te),
    E0 = -1 / (exp(alpha te) s),
    v(p) = exp(alpha p) E0 sin(wg p) for p <= te, else -(exp(-(p - te) / ta) - eps) / (1 - eps).

Source templates: 240 rows for Rd = 0.30 + 0.01 r; row r holds the levels in dB of harmonics 1 to
127 relative to harmonic 1, from the DFT of one period sampled at 256 points (p = i / 256, the
fewest points that hold 127 harmonics).

Level table: 241 entries for Rd = 0.30 + 0.01 i; the level in dB of the first harmonic (its
amplitude, twice the magnitude of the Fourier coefficient) of the pulse train, which the glottal
voice compares with the singer's first partial. The table is fitted through six calibrated points
(LEVEL_POINTS_FIT): the model's level plus a smooth correction, the monotone cubic (Fritsch-Carlson)
through the calibrated points' differences from the model, so that the table passes exactly through
every calibrated point, keeps the model's shape between them and still rises monotonically.

Both are checked against reference values before anything is written; the program exits with
status 1 when a check fails. Run it with Debian's python3-numpy (tools/lf_tables/install-deps.sh):
    /usr/bin/python3 tools/lf_tables/generate_lf_tables.py [output.cpp]
"""

import os
import sys

import numpy as np

TEMPLATE_ROWS = 240
TEMPLATE_HARMONICS = 127
LEVEL_ENTRIES = 241
POINTS = 256           # samples per period of the template DFT
LEVEL_POINTS = 1 << 16 # samples per period of the level integral


def lf_params (rd):
    ta = (4.8 * rd - 1.0) / 100.0
    rk = (11.8 * rd + 22.4) / 100.0
    d = 1.2 * rk + 0.5
    rg = 0.25 * rk * d / (0.11 * rd - ta * d)
    tp = 1.0 / (2.0 * rg)
    te = tp * (1.0 + rk)
    eps = np.exp (-(1.0 - te) / ta)
    wg = np.pi / tp
    s = np.sin (wg * te)
    arg = (((eps - 1.0) * ta + (1.0 - te) * eps) / (1.0 - eps) - 0.5 * (te - tp)) * np.pi * s / (2.0 * tp)
    alpha = np.log (arg) / (0.5 * tp - te)
    e0 = -1.0 / (np.exp (alpha * te) * s)
    return ta, te, eps, wg, alpha, e0


def lf_period (rd, points):
    ta, te, eps, wg, alpha, e0 = lf_params (rd)
    p = np.arange (points) / points
    opening = np.exp (alpha * p) * e0 * np.sin (wg * np.minimum (p, te))
    closing = -(np.exp (-(p - te) / ta) - eps) / (1.0 - eps)
    return np.where (p <= te, opening, closing)


def harmonic_amplitudes (rd, points, count):
    x = np.fft.rfft (lf_period (rd, points)) / points
    return 2.0 * np.abs (x[1:count + 1])


def template_row (r):
    a = harmonic_amplitudes (0.30 + 0.01 * r, POINTS, TEMPLATE_HARMONICS)
    db = 20.0 * np.log10 (a)
    return (db - db[0]).astype (np.float32)


def level (i):
    a = harmonic_amplitudes (0.30 + 0.01 * i, LEVEL_POINTS, 1)
    return 20.0 * np.log10 (a[0])


# Calibrated first-harmonic levels (entry, dB) the table passes through. The model's own values lie
# up to 0.7 dB below them around Rd 0.5 to 1.0 and within 0.06 dB elsewhere.
LEVEL_POINTS_FIT = [(0, -22.122), (20, -15.480), (70, -7.769), (120, -5.323), (170, -3.905), (240, -2.541)]


def monotone_cubic (xs, ys, x):
    """Fritsch-Carlson monotone cubic Hermite interpolation of (xs, ys) at the points x."""
    xs = np.asarray (xs, dtype=float)
    ys = np.asarray (ys, dtype=float)
    h = np.diff (xs)
    delta = np.diff (ys) / h
    m = np.zeros_like (ys)
    m[0] = delta[0]
    m[-1] = delta[-1]
    for k in range (1, len (xs) - 1):
        if delta[k - 1] * delta[k] <= 0.0:
            m[k] = 0.0
        else:
            w1 = 2.0 * h[k] + h[k - 1]
            w2 = h[k] + 2.0 * h[k - 1]
            m[k] = (w1 + w2) / (w1 / delta[k - 1] + w2 / delta[k])
    out = np.empty (len (x))
    for j, v in enumerate (x):
        k = min (max (int (np.searchsorted (xs, v, side="right")) - 1, 0), len (xs) - 2)
        t = (v - xs[k]) / h[k]
        h00 = (1 + 2 * t) * (1 - t) ** 2
        h10 = t * (1 - t) ** 2
        h01 = t * t * (3 - 2 * t)
        h11 = t * t * (t - 1)
        out[j] = h00 * ys[k] + h10 * h[k] * m[k] + h01 * ys[k + 1] + h11 * h[k] * m[k + 1]
    return out


def fitted_levels (model):
    xs = [i for i, _ in LEVEL_POINTS_FIT]
    corrections = [v - model[i] for i, v in LEVEL_POINTS_FIT]
    return model + monotone_cubic (xs, corrections, np.arange (len (model), dtype=float))


# Reference values: (row, harmonic index, value, tolerance in dB).
TEMPLATE_CHECKS = [
    (0, 0, 0.0, 1e-6), (0, 1, 3.64, 0.01), (0, 2, 3.48, 0.01), (0, 3, 1.23, 0.01), (0, 4, -1.06, 0.01),
    (0, 5, -2.41, 0.01), (0, 6, -3.97, 0.01), (0, 126, -35.4, 0.05),
    (70, 0, 0.0, 1e-6), (70, 1, -4.06, 0.01), (70, 2, -9.96, 0.01), (70, 3, -14.56, 0.01), (70, 4, -16.87, 0.01),
    (239, 0, 0.0, 1e-6), (239, 1, -15.82, 0.01), (239, 2, -21.21, 0.01), (239, 3, -25.57, 0.01),
    (239, 4, -30.31, 0.01),
    # The last harmonic of the smoothest pulse lies near the sampled period's noise of aliases
    # (about -94.5 dB here against -96.4 quoted): only its order of magnitude is checked.
    (239, 126, -96.4, 2.5),
]
# (entry, value, tolerance in dB): the fitted table passes through the calibrated points.
LEVEL_CHECKS = [(i, v, 1e-4) for i, v in LEVEL_POINTS_FIT]
# The model's own levels at the calibrated points: the fit never moves far from the model.
MODEL_CHECKS = [
    (0, -22.122, 0.02), (20, -15.480, 0.35), (70, -7.769, 0.75), (120, -5.323, 0.06), (170, -3.905, 0.01),
    (240, -2.541, 0.01),
]


def check (templates, levels, model):
    ok = True
    for i, want, tol in MODEL_CHECKS:
        if abs (float (model[i]) - want) > tol:
            print ("model level entry %d: %.4f, expected %.4f (within %.2f)" % (i, model[i], want, tol))
            ok = False
    if np.max (np.abs (levels - model)) > 0.75:
        print ("the fitted level table strays more than 0.75 dB from the model")
        ok = False
    for r, k, want, tol in TEMPLATE_CHECKS:
        got = float (templates[r][k])
        if abs (got - want) > tol:
            print ("template row %d harmonic %d: %.4f, expected %.4f (within %.2f)" % (r, k + 1, got, want, tol))
            ok = False
    for i, want, tol in LEVEL_CHECKS:
        got = float (levels[i])
        if abs (got - want) > tol:
            print ("level entry %d: %.4f, expected %.4f (within %.2f)" % (i, got, want, tol))
            ok = False
    if not all (np.all (np.isfinite (row)) for row in templates) or not np.all (np.isfinite (levels)):
        print ("a value is not finite")
        ok = False
    if not np.all (np.diff (levels) > 0.0):
        print ("the level table does not rise monotonically")
        ok = False
    # Levels fall more steeply with growing Rd: the mean slope over harmonics 2..20 grows with Rd.
    slopes = [float (np.mean (row[1:20])) for row in templates]
    if not all (b < a for a, b in zip (slopes, slopes[1:])):
        print ("the templates do not fall more steeply with growing Rd")
        ok = False
    return ok


def fmt (x):
    s = "%.7g" % float (x)
    if "e" not in s and "." not in s:
        s += ".0"
    return s + "f"


def write (path, templates, levels):
    lines = [
        "// Generated by tools/lf_tables/generate_lf_tables.py; do not edit.",
        "// The LF glottal pulse's harmonic levels (source templates) and first-harmonic level table.",
        "#include \"lf_tables.h\"",
        "",
        "const float lf_source_templates[LF_TEMPLATE_ROWS][LF_TEMPLATE_HARMONICS] = {",
    ]
    for r, row in enumerate (templates):
        lines.append ("    { // Rd %.2f" % (0.30 + 0.01 * r))
        for start in range (0, len (row), 8):
            lines.append ("      " + ", ".join (fmt (v) for v in row[start:start + 8]) + ",")
        lines.append ("    },")
    lines.append ("};")
    lines.append ("")
    lines.append ("const float lf_level_table[LF_LEVEL_ENTRIES] = {")
    for start in range (0, len (levels), 8):
        lines.append ("    " + ", ".join (fmt (v) for v in levels[start:start + 8]) + ",")
    lines.append ("};")
    with open (path, "w") as f:
        f.write ("\n".join (lines) + "\n")


def main ():
    here = os.path.dirname (os.path.abspath (__file__))
    out = sys.argv[1] if len (sys.argv) > 1 else os.path.join (here, "..", "..", "engine", "lf_tables.cpp")
    templates = [template_row (r) for r in range (TEMPLATE_ROWS)]
    model = np.array ([level (i) for i in range (LEVEL_ENTRIES)])
    levels = fitted_levels (model).astype (np.float32)
    if not check (templates, levels, model):
        return 1
    write (out, templates, levels)
    print ("wrote %s" % os.path.normpath (out))
    return 0


if __name__ == "__main__":
    sys.exit (main ())
