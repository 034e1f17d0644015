#!/usr/bin/python3
"""Approximate voicing features in numpy, for developing the training tool only.

The real features come from the engine's frame analyzer, run over the corpus by
the C++ extractor (see README.md). This module follows the same definitions
(level, long-frame spectrum, decimated normalised correlation, candidate scoring,
the eleven features) but is not bit-exact and differs where the engine's own
stages are not reproduced:
  - the harmonic comb of the pitch scoring is a smooth stand-in with the same
    shape (main lobes at the harmonics, shrinking, negative lobes between);
  - the pitch prior is reinforced on frames this module calls voiced by a simple
    rule (a pitch was found and clarity >= 0.75), not by the model's decision;
  - computation is in double precision.
Weights trained on these features are for checking the pipeline, not for shipping.

  tools/voicing/features_np.py [--corpus DIR] [--out FILE]
  tools/voicing/features_np.py --self-test
"""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus_io as cio  # noqa: E402

FEATURE_NAMES = ("level", "centroid", "clarity", "best_score", "subharmonic_ratio",
                 "correlation_peaks", "flatness", "low_band_ratio", "voice_band_ratio",
                 "level_change", "cepstral_peak_prominence")
CSV_HEADER = ("item", "rate", "end") + FEATURE_NAMES + ("f0",)

DECIMATION = {22050: 2, 24000: 2, 32000: 4, 44100: 4, 48000: 4}


def one_pole(x, b, a, chunk=128):
    """y[n] = b x[n] + a y[n-1] along the last axis, state starting at 0 (vectorised)."""
    x = np.asarray(x, dtype=np.float64)
    n = x.shape[-1]
    y = np.empty_like(x)
    i = np.arange(chunk)
    tri = np.where(i[:, None] >= i[None, :], a ** np.maximum(i[:, None] - i[None, :], 0), 0.0)
    carry_gain = a ** (i + 1)
    prev = np.zeros(x.shape[:-1])
    for s in range(0, n, chunk):
        c = min(chunk, n - s)
        blk = b * (x[..., s:s + c] @ tri[:c, :c].T) + prev[..., None] * carry_gain[:c]
        y[..., s:s + c] = blk
        prev = blk[..., -1]
    return y


def amp_to_db(a):
    a = np.asarray(a, dtype=np.float64)
    with np.errstate(divide="ignore"):
        return np.where(a == 0, -120.0, 20.0 * np.log10(np.where(a == 0, 1.0, a)))


def comb_weights():
    """Stand-in harmonic comb: 24 entries per harmonic spacing, 512 entries."""
    peaks = [0.0891, 1.1591, 0.5811, 0.6411, 0.4376, 0.4194, 0.1354, 0.2385]
    dips = [-0.2631, -0.3559, -0.3437, -0.2693, -0.2835, -0.2204, -0.1051]
    w = np.zeros(512)
    for p in range(512):
        h = p / 24.0
        n = int(np.floor(h + 0.5))
        d = h - n
        lobe = np.cos(2 * np.pi * d)
        peak = peaks[n] if n < len(peaks) else 0.15 * np.exp(-(n - 8) / 6.0)
        j = n if d >= 0 else n - 1  # dip between harmonic j and j + 1
        dip = dips[j] if 0 <= j < len(dips) else -0.1 * np.exp(-(j - 7) / 6.0)
        w[p] = peak * max(lobe, 0.0) + abs(dip) * min(lobe, 0.0)
    return w


COMB = comb_weights()


def hz_to_midi(f):
    return 69.0 + 12.0 * np.log2(f / 440.0)


class ItemFeatures:
    """Per-item state: one engine run over one item at one rate."""

    def __init__(self, rate):
        fs = cio.frame_sizes(rate)
        self.rate = rate
        self.N, self.M, self.hop, self.L = fs["N"], fs["M"], fs["hop"], fs["L"]
        self.B = rate / self.M
        self.g = DECIMATION[rate]
        self.W = self.L // self.g
        self.dec_rate = rate // self.g
        w = 2 * np.pi * 5000.0 / rate
        d = 2 - np.cos(w)
        self.lp_a = d - np.sqrt(d * d - 1)
        half = self.M // 2
        self.b80 = max(0, int(np.ceil(80.0 * self.M / rate)))
        self.b1000 = min(int(1000.0 * self.M / rate), half - 1)
        self.b4000 = min(int(4000.0 * self.M / rate), half - 1)
        c = (self.L - 1) / 2.0
        self.semicircle = np.sqrt(np.maximum(0.0, 1 - ((np.arange(self.L) - c) / c) ** 2))
        self.semicircle_gain_db = 20 * np.log10(0.7834 * self.L)
        self.qlo = max(2, rate // 500)
        self.qhi = rate // 50 if rate // 50 < half else half - 1
        self.prior = np.zeros(256)
        self.best_score = 0.0
        self.history = []

    # -- per item, vectorised over frames --------------------------------------------
    def frames(self, x):
        n_frames = len(x) // self.hop
        ends = np.arange(1, n_frames + 1) * self.hop
        padded = np.concatenate([np.zeros(self.L), x])
        idx = ends[:, None] + np.arange(-self.L, 0)[None, :] + self.L
        return ends, padded[idx]

    def correlation(self, dec):
        W, half = self.W, self.W // 2
        ref = dec[:, half:]
        e_ref = np.sum(ref * ref, axis=1)
        k = np.arange(half)
        idx = half + np.arange(half)[None, :] - k[:, None]  # [lag, m]
        shifted = dec[:, idx]  # frames x lags x m
        r = np.einsum("fm,fkm->fk", ref, shifted)
        e = np.sum(shifted * shifted, axis=2)
        denom = np.sqrt(e_ref)[:, None] * np.sqrt(np.maximum(e, 0.0))
        ok = np.isfinite(e_ref)[:, None] & (denom > 1e-10)
        return np.where(ok, r / np.where(ok, denom, 1.0), 0.0)

    @staticmethod
    def clarity(p):
        n = p.shape[1]
        dip = np.zeros_like(p, dtype=bool)
        dip[:, 1:n - 1] = (p[:, 1:n - 1] < p[:, :n - 2]) & (p[:, 1:n - 1] < p[:, 2:])
        has = dip.any(axis=1)
        first = np.argmax(dip, axis=1)
        after = np.arange(n)[None, :] >= first[:, None]
        best = np.max(np.where(after, np.maximum(p, 0.0), 0.0), axis=1)
        return np.where(has, best, 0.0)

    def harmonic_score(self, s, f):
        half = self.M // 2
        c = f / (24.0 * self.B)
        groups = 0
        while True:
            groups += 1
            if (4 * (groups - 1) + 7) * c >= half - 1 or groups * 4 >= 512:
                break
        k = np.arange(groups * 4)
        pos = k * c
        q = pos.astype(np.int64)
        q = np.minimum(q, half - 2)
        val = s[q] + (s[q + 1] - s[q]) * (pos - q)
        return float(np.dot(COMB[:len(k)], val))

    def detect(self, ncc, mag):
        s = np.sqrt(mag * 512.0 / self.M)
        best, best_lag, best_f = 0.0, -1, -1.0
        half = self.W // 2
        for i in range(5, half - 1):
            a, b, c = ncc[i - 1], ncc[i], ncc[i + 1]
            if not (b > a and b > c and b > 0.1):
                continue
            den = a - 2 * b + c
            v = i + (0.5 * (a - c) / den if den != 0 else 0.0)
            f = self.dec_rate / v
            m = hz_to_midi(f)
            if m < 35.5 or f > 1684.0:
                continue
            score = self.harmonic_score(s, f) + 0.35 * self.prior[int((m - 35.5) * 4)] + 4.0 * b
            if score > best:
                best, best_lag, best_f = score, i, f
        if best_lag < 0:
            return -1.0, -1
        self.best_score = best
        return best_f, best_lag

    def update_prior(self, f, h):
        c = int((hz_to_midi(f) - 36.0) * 4)
        for b in range(max(0, c - 32), min(c, 256)):
            self.prior[b] += (1 - (c - b) / 32.0) * h
        for b in range(max(0, c), min(c + 32, 256)):
            self.prior[b] += (1 - (b - c) / 32.0) * h

    def run(self, x):
        """Returns (ends, rows[frames, 12]): the eleven features and the pitch candidate (Hz, -1 none)
        for every frame whose long frame lies inside x."""
        N, M, L, half = self.N, self.M, self.L, self.M // 2
        ends, long_frames = self.frames(x)
        # Level: RMS of the DC-blocked signal over the N newest samples.
        dc = one_pole(np.diff(x, prepend=0.0), 1.0, 0.995)
        dc_pad = np.concatenate([np.zeros(L), dc])
        sq = np.concatenate([[0.0], np.cumsum(dc_pad * dc_pad)])
        e = ends + L
        level = np.maximum(amp_to_db(np.sqrt(np.maximum(sq[e] - sq[e - N], 0.0) / N)), -120.0)
        # Long-frame magnitude (plain DFT magnitude), centroid, dB spectrum.
        buf = np.zeros((len(ends), M))
        buf[:, :L] = long_frames * self.semicircle
        mag = np.abs(np.fft.rfft(buf, axis=1))[:, :half]
        kc = int(10000.0 / self.B)
        with np.errstate(invalid="ignore", divide="ignore"):
            centroid = (mag[:, :kc] @ (np.arange(kc) * self.B)) / mag[:, :kc].sum(axis=1)
        db = amp_to_db(mag) - self.semicircle_gain_db
        full = np.empty((len(ends), M))
        full[:, :half] = db
        full[:, half] = -120.0
        full[:, half + 1:] = db[:, 1:][:, ::-1]
        cep = 2.0 * np.fft.rfft(full, axis=1).real[:, :half]
        # Decimated correlation.
        y = one_pole(one_pole(long_frames, 1 - self.lp_a, self.lp_a), 1 - self.lp_a, self.lp_a)
        dec = y[:, :self.W * self.g].reshape(len(ends), self.W, self.g).sum(axis=2)
        ncc = self.correlation(dec)
        clarity = self.clarity(ncc)
        # Spectral shape features.
        band = mag[:, self.b80:self.b4000 + 1]
        logs = np.where(band <= 1e-10, -10.0, np.log10(np.maximum(band, 1e-300)))
        arith = band.mean(axis=1) if band.shape[1] else np.zeros(len(ends))
        flat = np.where(arith < 1e-10, 0.0, 10.0 ** logs.mean(axis=1) / np.maximum(arith, 1e-300))
        total = mag[:, 1:half].sum(axis=1)
        low = mag[:, self.b80:self.b1000 + 1].sum(axis=1)
        voice = band.sum(axis=1)
        tiny = total < 1e-10
        low_ratio = np.where(tiny, 0.0, low / np.where(tiny, 1.0, total))
        voice_ratio = np.where(tiny, 0.0, voice / np.where(tiny, 1.0, total))
        peaks_mask = ((ncc[:, 5:self.W // 2 - 1] > 0.3) & (ncc[:, 5:self.W // 2 - 1] > ncc[:, 4:self.W // 2 - 2])
                      & (ncc[:, 5:self.W // 2 - 1] > ncc[:, 6:self.W // 2]))
        corr_peaks = peaks_mask.sum(axis=1)
        # Cepstral peak prominence.
        q = np.arange(self.qlo, self.qhi + 1)
        cpp = np.zeros(len(ends))
        if self.qlo < self.qhi:
            cq = cep[:, self.qlo:self.qhi + 1]
            qmax = q[np.argmax(cq, axis=1)]
            cmax = cq.max(axis=1)
            qbar = q.mean()
            cbar = cq.mean(axis=1)
            sxx = np.sum(q * q) - len(q) * qbar * qbar
            sxy = cq @ q - len(q) * qbar * cbar
            slope = sxy / sxx if sxx > 1e-12 else np.zeros(len(ends))
            cpp = cmax - (cbar - slope * qbar + slope * qmax)
        # Sequential part: detection with the prior, best score, level history.
        feats = np.zeros((len(ends), 12))
        for j in range(len(ends)):
            f0, lag = self.detect(ncc[j], mag[j])
            pitch = max(f0, 0.0)
            if pitch > 0:
                gpos, spos = pitch / self.B, pitch / (2 * self.B)
                gval = self.interp(mag[j], gpos)
                sval = self.interp(mag[j], spos)
                sub = 0.0 if gval < 1e-10 else min(1.5, sval / gval)
            else:
                sub = 0.0
            change = level[j] - np.mean(self.history) if self.history else 0.0
            feats[j] = (level[j], centroid[j], clarity[j], self.best_score, sub, corr_peaks[j],
                        flat[j], low_ratio[j], voice_ratio[j], change, cpp[j], f0)
            self.history.append(level[j])
            self.history = self.history[-5:]
            self.prior *= 0.95
            if f0 > 0 and lag >= 0 and clarity[j] >= 0.75:
                self.update_prior(f0, ncc[j][lag])
        keep = ends >= L
        return ends[keep], feats[keep]

    def interp(self, mag, pos):
        half = self.M // 2
        if not (0 < pos < half):
            return 0.0
        q = int(pos)
        if q + 1 >= half:
            return float(mag[q])
        return float(mag[q] + (mag[q + 1] - mag[q]) * (pos - q))


def corpus_features(corpus_dir, out_path, progress=True):
    rows = cio.read_manifest(corpus_dir)
    t0 = time.time()
    with open(out_path, "w") as f:
        f.write(",".join(CSV_HEADER) + "\n")
        for k, r in enumerate(rows):
            rate, x = cio.read_wav(os.path.join(corpus_dir, r["wav"]))
            ends, feats = ItemFeatures(rate).run(x)
            for e, v in zip(ends, feats):
                f.write(f"{r['item']},{rate},{e}," + ",".join(f"{a:.9g}" for a in v) + "\n")
            if progress and (k + 1) % 40 == 0:
                print(f"  features: {k + 1}/{len(rows)} files, {time.time() - t0:.0f} s", flush=True)


def self_test():
    ok = True

    def check(cond, msg):
        print(("ok    " if cond else "FAIL  ") + msg, flush=True)
        return bool(cond)

    f = ItemFeatures(44100)
    ok &= check((f.b80, f.b1000, f.b4000, f.qlo, f.qhi) == (4, 46, 185, 88, 882),
                "band and quefrency limits at 44100 Hz: 4, 46, 185, 88, 882")
    worst = 0.0
    for rate in cio.HOST_RATES:
        t = np.arange(rate) / rate
        for f0 in (82.0, 220.0, 440.0, 880.0):
            x = sum(0.1 / h * np.sin(2 * np.pi * f0 * h * t + h) for h in range(1, int(0.45 * rate / f0)))
            _, rows = ItemFeatures(rate).run(x)
            cents = np.abs(1200 * np.log2(np.maximum(rows[:, 11], 1e-9) / f0))
            worst = max(worst, float(np.max(cents)))
    ok &= check(worst < 10.0, f"harmonic tones 82-880 Hz at the five rates: pitch candidate within "
                              f"{worst:.1f} cents (< 10)")
    rate = 48000
    _, rows = ItemFeatures(rate).run(np.zeros(rate // 2))
    ok &= check(np.all(np.isnan(rows[:, 1])) and np.all(rows[:, 11] == -1) and np.all(rows[:, 4] == 0)
                and np.all(rows[:, 0] == -120), "digital silence: level -120, centroid not a number, no pitch")
    noise = np.random.default_rng(3).standard_normal(rate) * 0.05
    _, rows = ItemFeatures(rate).run(noise)
    ok &= check(np.median(rows[:, 2]) < 0.5, f"white noise: median clarity {np.median(rows[:, 2]):.2f} (< 0.5)")
    print("self-test " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


def main():
    if "--self-test" in sys.argv[1:]:
        return self_test()
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--corpus", default=os.path.join(here, "..", "..", "out", "voicing", "corpus"))
    ap.add_argument("--out", default=os.path.join(here, "..", "..", "out", "voicing", "features-approx.csv"))
    args = ap.parse_args()
    corpus_features(os.path.normpath(args.corpus), os.path.normpath(args.out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
