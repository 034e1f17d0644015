#!/usr/bin/python3
"""Builds the labelled voicing corpus on this machine, reproducibly from a seed.

Four groups of items, each rendered at the five host rates:
  speech   espeak-ng speech (several languages, variants, pitches, speeds, two
           whispered), labelled by praat's autocorrelation pitch tracker run on
           the clean speech (praat serves only as the labeller);
  sung     synthetic sung vowels: Rosenberg glottal pulses through a cascade of
           formant resonators, with vibrato, glides, jitter, shimmer and
           breathiness; voicing and pitch labels are exact;
  unvoiced white/pink/brown noise, breath, fricatives, plosive bursts, digital
           silence and near-silence at levels from -110 to -10 dBFS;
  mix      sung vowels plus noise at 20, 10, 5 and 0 dB SNR, labelled by the vowel.

Output (default out/voicing/corpus, gitignored): manifest.csv, wav/<rate>/<item>.wav
(mono float32), labels/<rate>/<item>.npz (per-sample voicing, pitch track), and
SHA256SUMS. See README.md in this folder for the formats.

  tools/voicing/make_corpus.py [--out DIR] [--seed N] [--scale X]
  tools/voicing/make_corpus.py --self-test
"""

import argparse
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import corpus_io as cio  # noqa: E402

BASE_RATE = 96000  # synthetic material is made here and band-limited down to each host rate
SPEECH_RATE = 22050  # espeak-ng's output rate

GROUP_CODES = {"speech": 1, "sung": 2, "unvoiced": 3, "mix": 4}
DEFAULT_COUNTS = {"speech": 12, "sung": 14, "unvoiced": 14, "mix": 8}


def db_to_amp(db):
    return 10.0 ** (db / 20.0)


def rms(x):
    return float(np.sqrt(np.mean(np.square(x)))) if len(x) else 0.0


# ---------------------------------------------------------------------------
# Rate conversion: exact band-limited resampling of a whole item by FFT.
# Items start and end quietly, so the circular wrap of the transform is harmless.

def resample(x, src_rate, dst_rate):
    if src_rate == dst_rate:
        return np.array(x, dtype=np.float64)
    n = len(x)
    n_out = int(round(n * dst_rate / src_rate))
    spectrum = np.fft.rfft(x)
    k_out = n_out // 2 + 1
    band = min(len(spectrum), k_out)
    out = np.zeros(k_out, dtype=complex)
    out[:band] = spectrum[:band]
    # Raised-cosine taper over the top 4 % of the narrower band keeps transients from ringing.
    taper = max(1, int(0.04 * band))
    ramp = 0.5 + 0.5 * np.cos(np.linspace(0.0, np.pi, taper))
    out[band - taper:band] *= ramp
    return np.fft.irfft(out, n_out) * (n_out / n)


def map_labels(voiced, f0, src_rate, dst_rate, n_out):
    idx = np.minimum((np.arange(n_out) * (src_rate / dst_rate)).astype(np.int64), len(voiced) - 1)
    return voiced[idx], f0[idx]


# ---------------------------------------------------------------------------
# Filters and noise in the frequency domain.

def shape_noise(rng, n, rate, gain_of_freq):
    """White Gaussian noise of n samples shaped by an amplitude response gain_of_freq(f)."""
    spectrum = np.fft.rfft(rng.standard_normal(n))
    f = np.fft.rfftfreq(n, 1.0 / rate)
    return np.fft.irfft(spectrum * gain_of_freq(f), n)


def colour(kind):
    if kind == "white":
        return lambda f: np.ones_like(f)
    if kind == "pink":
        return lambda f: 1.0 / np.sqrt(np.maximum(f, 20.0))
    if kind == "brown":
        return lambda f: 1.0 / np.maximum(f, 20.0)
    raise ValueError(kind)


def band(lo, hi, edge=1.3):
    """Smooth band-pass magnitude: flat between lo and hi, 12 dB/octave-ish skirts."""
    def g(f):
        f = np.maximum(f, 1.0)
        low = 1.0 / (1.0 + (lo / f) ** (2 * edge))
        high = 1.0 / (1.0 + (f / hi) ** (2 * edge))
        return low * high
    return g


# Vowel formants (Hz) of an adult male voice; bandwidths (Hz) per formant.
VOWELS = {
    "a": (730, 1090, 2440, 3400, 4200),
    "e": (530, 1840, 2480, 3400, 4200),
    "i": (270, 2290, 3010, 3500, 4200),
    "o": (570, 840, 2410, 3400, 4200),
    "u": (300, 870, 2240, 3400, 4200),
    "schwa": (500, 1500, 2500, 3400, 4200),
    "ae": (660, 1720, 2410, 3400, 4200),
}
BANDWIDTHS = (80, 90, 120, 180, 250)


def formant_response(formants, bandwidths, rate):
    """Magnitude-and-phase response of a cascade of unity-DC-gain two-pole resonators."""
    def h(f):
        z1 = np.exp(-2j * np.pi * f / rate)
        out = np.ones_like(z1)
        for fc, bw in zip(formants, bandwidths):
            if fc >= 0.47 * rate:
                continue
            r = np.exp(-np.pi * bw / rate)
            c = 2.0 * r * np.cos(2.0 * np.pi * fc / rate)
            out = out * ((1.0 - c + r * r) / (1.0 - c * z1 + r * r * z1 * z1))
        return out
    return h


def filter_fd(x, rate, response, pad_seconds=0.15):
    pad = int(pad_seconds * rate)
    n = len(x) + pad
    spectrum = np.fft.rfft(np.concatenate([x, np.zeros(pad)]))
    f = np.fft.rfftfreq(n, 1.0 / rate)
    return np.fft.irfft(spectrum * response(f), n)[:len(x)]


def fade(n, rate, attack, release):
    """Raised-cosine attack and release envelope of n samples."""
    env = np.ones(n)
    a = min(n, max(1, int(attack * rate)))
    r = min(n - a, max(1, int(release * rate)))
    env[:a] = 0.5 - 0.5 * np.cos(np.pi * np.arange(a) / a)
    if r > 0:
        env[n - r:] = 0.5 + 0.5 * np.cos(np.pi * (np.arange(r) + 1) / r)
    return env


# ---------------------------------------------------------------------------
# Sung vowels.

VOICE_TYPES = {
    # name: (lowest MIDI, highest MIDI, formant scale)
    "bass": (40, 62, 1.0),
    "tenor": (48, 69, 1.03),
    "alto": (53, 74, 1.15),
    "soprano": (60, 83, 1.18),
    "child": (60, 79, 1.3),
}


def midi_to_hz(m):
    return 440.0 * 2.0 ** ((np.asarray(m) - 69.0) / 12.0)


def rosenberg_flow(phase, open_q, skew):
    """Rosenberg glottal flow over one period, phase in [0, 1)."""
    tp = open_q * skew
    tn = open_q * (1.0 - skew)
    g = np.zeros_like(phase)
    rising = phase < tp
    g[rising] = 0.5 - 0.5 * np.cos(np.pi * phase[rising] / tp)
    falling = (phase >= tp) & (phase < tp + tn)
    g[falling] = np.cos(0.5 * np.pi * (phase[falling] - tp) / tn)
    return g


def glottal_source(rng, f0, rate, open_q, skew, jitter, shimmer_db, breath_db):
    """Differentiated Rosenberg flow following the f0 contour (Hz per sample; 0 = off)."""
    phase = np.cumsum(f0 / rate)
    if jitter > 0:
        periods = int(phase[-1]) + 2
        dev = 1.0 + jitter * rng.standard_normal(periods)
        f0 = f0 * dev[phase.astype(np.int64)]
        phase = np.cumsum(f0 / rate)
    k = phase.astype(np.int64)
    flow = rosenberg_flow(phase - k, open_q, skew)
    if shimmer_db > 0:
        amp = db_to_amp(shimmer_db * rng.standard_normal(int(phase[-1]) + 2))
        flow = flow * amp[k]
    src = np.diff(flow, prepend=0.0) * rate / 1000.0
    if breath_db is not None:
        noise = shape_noise(rng, len(src), rate, band(400.0, 9000.0))
        noise *= 0.25 + flow  # aspiration follows the glottal opening
        noise *= rms(src) / max(rms(noise), 1e-12) * db_to_amp(breath_db)
        src = src + noise
    return src


def sung_phrase(rng, rate, allow_gaps=True):
    """Returns (signal, voiced label, f0 Hz, description) at the given rate, unscaled."""
    vname = rng.choice(list(VOICE_TYPES))
    lo, hi, fscale = VOICE_TYPES[vname]
    vowel = str(rng.choice(list(VOWELS)))
    formants = tuple(f * fscale * rng.uniform(0.95, 1.05) for f in VOWELS[vowel])
    bandwidths = tuple(b * rng.uniform(0.8, 1.6) for b in BANDWIDTHS)
    n_notes = int(rng.integers(1, 4))
    legato = (not allow_gaps) or rng.random() < 0.5
    vib_depth = float(rng.choice([0.0, 15.0, 40.0, 80.0]))  # cents
    vib_rate = rng.uniform(4.5, 7.0)
    jitter = float(rng.choice([0.0, 0.003, 0.01, 0.02]))
    shimmer = float(rng.choice([0.0, 0.3, 0.8, 1.5]))
    breath = rng.choice([None, -25.0, -15.0, -8.0])
    breath = None if breath is None else float(breath)
    open_q = rng.uniform(0.4, 0.8)
    skew = rng.uniform(0.55, 0.75)
    tilt_hz = rng.uniform(1500.0, 6000.0)

    lead = int(rng.uniform(0.08, 0.2) * rate)
    tail = int(rng.uniform(0.08, 0.2) * rate)
    notes = rng.uniform(lo, hi, n_notes)
    durs = rng.uniform(0.25, 0.55, n_notes)
    segments = []  # (start, stop, midi contour)
    pos = lead
    if legato:
        glide = rng.uniform(0.04, 0.2)
        total = int(durs.sum() * rate)
        t = np.arange(total) / rate
        bounds = np.concatenate([[0.0], np.cumsum(durs)])
        midi = np.full(total, notes[0])
        for j in range(1, n_notes):
            c = bounds[j]
            x = np.clip((t - (c - glide / 2)) / glide, 0.0, 1.0)
            x = x * x * (3 - 2 * x)
            midi = midi + (notes[j] - notes[j - 1]) * x
        segments.append((pos, pos + total, midi))
        pos += total
    else:
        for j in range(n_notes):
            n = int(durs[j] * rate)
            segments.append((pos, pos + n, np.full(n, notes[j])))
            pos += n + int(rng.uniform(0.06, 0.2) * rate)
    length = pos + tail
    x = np.zeros(length)
    voiced = np.full(length, cio.UNVOICED, dtype=np.uint8)
    f0_all = np.zeros(length)
    tilt = lambda f: 1.0 / np.sqrt(1.0 + (f / tilt_hz) ** 2)  # noqa: E731
    tract = formant_response(formants, bandwidths, rate)
    response = lambda f: tract(f) * tilt(f)  # noqa: E731
    for start, stop, midi in segments:
        n = stop - start
        t = np.arange(n) / rate
        onset = np.clip(t / 0.25, 0.0, 1.0)
        vib = vib_depth / 100.0 * onset * np.sin(2 * np.pi * vib_rate * t + rng.uniform(0, 2 * np.pi))
        f0 = np.minimum(midi_to_hz(midi + vib), 1000.0)
        src = glottal_source(rng, f0, rate, open_q, skew, jitter, shimmer, breath)
        env = fade(n, rate, rng.uniform(0.015, 0.06), rng.uniform(0.02, 0.08))
        seg = filter_fd(src * env, rate, response)
        x[start:stop] += seg
        lab = np.where(env >= 0.1, cio.VOICED, np.where(env > 0, cio.UNKNOWN, cio.UNVOICED))
        voiced[start:stop] = lab
        f0_all[start:stop] = f0
    # The resonators ring on for a few ms after a note: not a trainable frame either way.
    ring = int(0.01 * rate)
    for _, stop, _ in segments:
        voiced[stop:stop + ring] = np.where(voiced[stop:stop + ring] == cio.UNVOICED, cio.UNKNOWN,
                                            voiced[stop:stop + ring])
    desc = (f"{vname} /{vowel}/ notes={np.round(midi_to_hz(notes), 1).tolist()} "
            f"{'legato' if legato else 'detached'} vib={vib_depth:g}c@{vib_rate:.1f}Hz "
            f"jitter={jitter:g} shimmer={shimmer:g}dB breath={breath}")
    return x, voiced, f0_all, desc


def scale_to_peak(x, peak_db):
    p = np.max(np.abs(x))
    return x if p == 0 else x * (db_to_amp(peak_db) / p)


def make_sung(rng):
    x, voiced, f0, desc = sung_phrase(rng, BASE_RATE)
    level = rng.uniform(-50.0, -6.0)
    x = scale_to_peak(x, level)
    floor_db = rng.choice([None, -90.0, -70.0])
    if floor_db is not None:
        noise = shape_noise(rng, len(x), BASE_RATE, colour("pink"))
        x = x + noise / max(rms(noise), 1e-12) * db_to_amp(float(floor_db))
    return x, voiced, f0, f"{desc} peak={level:.1f}dBFS floor={floor_db}", BASE_RATE


def make_mix(rng):
    x, voiced, f0, desc = sung_phrase(rng, BASE_RATE)
    x = scale_to_peak(x, rng.uniform(-35.0, -6.0))
    snr = float(rng.choice([20.0, 10.0, 5.0, 0.0]))
    kind = str(rng.choice(["white", "pink", "breath"]))
    if kind == "breath":
        noise = shape_noise(rng, len(x), BASE_RATE, band(300.0, 3500.0))
    else:
        noise = shape_noise(rng, len(x), BASE_RATE, colour(kind))
    sig = rms(x[voiced == cio.VOICED])
    noise *= sig / max(rms(noise), 1e-12) * db_to_amp(-snr)
    return x + noise, voiced, f0, f"{desc} + {kind} noise at {snr:g} dB SNR", BASE_RATE


# ---------------------------------------------------------------------------
# Unvoiced material.

def breath_event(rng, rate):
    n = int(rng.uniform(0.3, 0.7) * rate)
    vowel = VOWELS[str(rng.choice(list(VOWELS)))]
    tract = formant_response(vowel, tuple(b * 3 for b in BANDWIDTHS), rate)
    g = band(rng.uniform(200, 600), rng.uniform(2500, 6000))
    x = shape_noise(rng, n, rate, lambda f: np.abs(tract(f)) * g(f))
    env = np.sin(np.pi * np.arange(n) / n) ** rng.uniform(1.0, 3.0)
    return x * env, "breath"


FRICATIVES = {"s": (4000, 10000), "sh": (2000, 6500), "f": (1000, 12000), "h": (400, 5000)}


def fricative_event(rng, rate):
    name = str(rng.choice(list(FRICATIVES)))
    lo, hi = FRICATIVES[name]
    n = int(rng.uniform(0.08, 0.3) * rate)
    x = shape_noise(rng, n, rate, band(lo, hi, edge=2.0))
    return x * fade(n, rate, 0.02, 0.03), name


def burst_event(rng, rate):
    n_burst = int(rng.uniform(0.005, 0.02) * rate)
    n_asp = int(rng.uniform(0.0, 0.06) * rate)
    n = n_burst + n_asp + int(0.01 * rate)
    t = np.arange(n) / rate
    env = np.exp(-t / rng.uniform(0.003, 0.012))
    env[n_burst:n_burst + n_asp] += 0.2 * np.sin(np.pi * np.arange(n_asp) / max(n_asp, 1))
    x = shape_noise(rng, n, rate, band(rng.uniform(300, 2500), rng.uniform(4000, 12000)))
    return x * env, "burst"


def noise_event(rng, rate):
    kind = str(rng.choice(["white", "pink", "brown"]))
    n = int(rng.uniform(0.05, 0.4) * rate)
    return shape_noise(rng, n, rate, colour(kind)) * fade(n, rate, 0.005, 0.02), kind + "-burst"


def make_unvoiced(rng):
    rate = BASE_RATE
    style = str(rng.choice(["steady", "events", "events", "silence"]))
    n = int(rng.uniform(0.7, 1.1) * rate)
    x = np.zeros(n)
    parts = []
    if style == "silence":
        level = rng.choice([None, -110.0, -100.0, -96.0])
        if level is not None:
            x = rng.standard_normal(n) * db_to_amp(float(level))
        parts.append("digital silence" if level is None else f"near-silence {level:g}dBFS")
    elif style == "steady":
        kind = str(rng.choice(["white", "pink", "brown"]))
        level = rng.uniform(-85.0, -10.0)
        noise = shape_noise(rng, n, rate, colour(kind))
        x = noise / rms(noise) * db_to_amp(level)
        x *= fade(n, rate, rng.uniform(0.005, 0.3), rng.uniform(0.005, 0.3))
        parts.append(f"{kind} {level:.1f}dBFS")
    else:
        floor = rng.choice([None, -100.0, -80.0, -60.0])
        if floor is not None:
            noise = shape_noise(rng, n, rate, colour("pink"))
            x = noise / rms(noise) * db_to_amp(float(floor))
        parts.append(f"floor={floor}")
        for _ in range(int(rng.integers(1, 5))):
            maker = [breath_event, fricative_event, burst_event, noise_event][int(rng.integers(0, 4))]
            ev, name = maker(rng, rate)
            level = rng.uniform(-70.0, -15.0)
            ev = ev / max(rms(ev[np.abs(ev) > 0.05 * np.max(np.abs(ev))]), 1e-12) * db_to_amp(level)
            at = int(rng.integers(0, max(1, n - len(ev))))
            stop = min(n, at + len(ev))
            x[at:stop] += ev[:stop - at]
            parts.append(f"{name}@{at / rate:.2f}s {level:.0f}dBFS")
    voiced = np.full(n, cio.UNVOICED, dtype=np.uint8)
    return x, voiced, np.zeros(n), " ".join(parts), rate


# ---------------------------------------------------------------------------
# Speech from espeak-ng, labelled by praat.

SENTENCES = [
    ("en-us", "The quiet river sings."),
    ("en-gb", "Shall we sing it again?"),
    ("de", "Wir singen ein altes Lied."),
    ("fr", "La chanson du matin."),
    ("es", "Cantamos bajo la luna."),
    ("it", "Una voce chiara e dolce."),
    ("pt", "A música começa devagar."),
    ("nl", "De zanger zingt zacht."),
    ("sv", "Vi sjunger om havet."),
    ("pl", "Śpiewamy o wiośnie."),
    ("fi", "Laulaja laulaa illalla."),
    ("cs", "Zpíváme píseň o horách."),
    ("en-us", "Six thick thistle sticks."),
    ("ro", "Cântăm un cântec vechi."),
]
VARIANTS = ["m1", "m2", "m3", "m5", "m7", "f1", "f2", "f3", "f4", "f5", "klatt", "klatt3"]
WHISPER_VARIANTS = ["whisper", "whisperf"]

PRAAT_SCRIPT = """form args
  sentence inFile
  sentence outFile
endform
s = Read from file: inFile$
p = To Pitch (ac): 0.005, 60, 15, "no", 0.03, 0.45, 0.01, 0.35, 0.14, 700
n = Get number of frames
writeFileLine: outFile$, "t,f0"
for i to n
  t = Get time from frame number: i
  f = Get value in frame: i, "Hertz"
  appendFileLine: outFile$, fixed$(t, 6), ",", f
endfor
"""


def praat_pitch(wav_path, work_dir):
    """Runs praat's autocorrelation tracker; returns (times s, f0 Hz with nan = unvoiced)."""
    script = os.path.join(work_dir, "pitch.praat")
    if not os.path.exists(script):
        with open(script, "w") as f:
            f.write(PRAAT_SCRIPT)
    out = wav_path + ".pitch.csv"
    subprocess.run(["praat", "--run", script, wav_path, out], check=True,
                   stdout=subprocess.DEVNULL)
    times, f0 = [], []
    with open(out) as f:
        next(f)
        for line in f:
            t, v = line.strip().split(",", 1)
            times.append(float(t))
            f0.append(float("nan") if "undefined" in v else float(v))
    return np.array(times), np.array(f0)


def labels_from_track(times, f0, n, rate, margin=0.012):
    """Per-sample labels from a frame track: nearest frame decides, transitions get a margin."""
    t = np.arange(n) / rate
    step = times[1] - times[0] if len(times) > 1 else 0.005
    idx = np.clip(np.round((t - times[0]) / step).astype(np.int64), 0, len(times) - 1)
    is_voiced = np.isfinite(f0)[idx]
    voiced = np.where(is_voiced, cio.VOICED, cio.UNVOICED).astype(np.uint8)
    change = np.flatnonzero(np.diff(is_voiced.astype(np.int8)) != 0)
    m = int(margin * rate)
    for c in change:
        voiced[max(0, c - m):c + m + 1] = cio.UNKNOWN
    # Below 65 Hz the tracker's floor is near and the engine detects no pitch: do not train there.
    voiced[(voiced == cio.VOICED) & (np.nan_to_num(f0, nan=1e9)[idx] < 65.0)] = cio.UNKNOWN
    vt = times[np.isfinite(f0)]
    vf = f0[np.isfinite(f0)]
    pitch = np.interp(t, vt, vf) if len(vt) else np.zeros(n)
    return voiced, np.where(voiced == cio.VOICED, pitch, 0.0)


def make_speech(rng, index, work_dir):
    lang, text = SENTENCES[index % len(SENTENCES)]
    whisper = index % 6 == 5
    variant = str(rng.choice(WHISPER_VARIANTS if whisper else VARIANTS))
    pitch = int(rng.integers(30, 90))
    speed = int(rng.integers(120, 210))
    wav = os.path.join(work_dir, f"speech{index}.wav")
    subprocess.run(["espeak-ng", "-v", f"{lang}+{variant}", "-p", str(pitch), "-s", str(speed),
                    "-w", wav, text], check=True)
    rate, x = cio.read_wav(wav)
    if rate != SPEECH_RATE:
        raise RuntimeError(f"espeak-ng wrote {rate} Hz, expected {SPEECH_RATE}")
    times, f0 = praat_pitch(wav, work_dir)
    voiced, pitch_hz = labels_from_track(times, f0, len(x), rate)
    level = rng.uniform(-40.0, -3.0)
    x = scale_to_peak(x, level)
    floor_db = rng.choice([None, None, -80.0, -65.0])
    if floor_db is not None:
        noise = shape_noise(rng, len(x), rate, colour("pink"))
        x = x + noise / max(rms(noise), 1e-12) * db_to_amp(float(floor_db))
    desc = (f"espeak-ng {lang}+{variant} pitch={pitch} speed={speed} peak={level:.1f}dBFS "
            f"floor={floor_db} \"{text}\"")
    return x, voiced, pitch_hz, desc, rate


# ---------------------------------------------------------------------------

def item_rng(seed, group, index):
    return np.random.default_rng([seed, GROUP_CODES[group], index])


def write_item(out_dir, item, group, x, voiced, f0, desc, src_rate, rows):
    for rate in cio.HOST_RATES:
        y = resample(x, src_rate, rate).astype(np.float32)
        v, p = map_labels(voiced, f0, src_rate, rate, len(y))
        wav_rel = os.path.join("wav", str(rate), item + ".wav")
        lab_rel = os.path.join("labels", str(rate), item + ".npz")
        cio.write_wav_float(os.path.join(out_dir, wav_rel), rate, y)
        cio.write_labels(os.path.join(out_dir, lab_rel), v, p)
        rows.append({"item": item, "group": group, "rate": rate, "samples": len(y),
                     "wav": wav_rel, "labels": lab_rel, "description": desc})


def require_tools(*names):
    missing = [n for n in names if shutil.which(n) is None]
    if missing:
        raise SystemExit(f"missing {', '.join(missing)}: run tools/voicing/install-deps.sh")


def build(out_dir, seed, scale):
    require_tools("espeak-ng", "praat")
    counts = {g: max(1, int(round(c * scale))) for g, c in DEFAULT_COUNTS.items()}
    if os.path.isdir(out_dir):
        shutil.rmtree(out_dir)
    for rate in cio.HOST_RATES:
        os.makedirs(os.path.join(out_dir, "wav", str(rate)))
        os.makedirs(os.path.join(out_dir, "labels", str(rate)))
    rows = []
    with tempfile.TemporaryDirectory(prefix="voicing-") as work:
        for group, count in counts.items():
            for i in range(count):
                rng = item_rng(seed, group, i)
                if group == "speech":
                    x, v, f0, desc, rate = make_speech(rng, i, work)
                elif group == "sung":
                    x, v, f0, desc, rate = make_sung(rng)
                elif group == "mix":
                    x, v, f0, desc, rate = make_mix(rng)
                else:
                    x, v, f0, desc, rate = make_unvoiced(rng)
                item = f"{group}{i:03d}"
                write_item(out_dir, item, group, x, v, f0, desc, rate, rows)
                known = v != cio.UNKNOWN
                share = np.count_nonzero(v == cio.VOICED) / max(1, np.count_nonzero(known))
                print(f"{item}: {len(x) / rate:.2f} s, voiced {100 * share:.0f}%  {desc}")
    cio.write_manifest(out_dir, rows)
    sums = []
    for r in rows:
        for rel in (r["wav"], r["labels"]):
            with open(os.path.join(out_dir, rel), "rb") as f:
                sums.append(f"{hashlib.sha256(f.read()).hexdigest()}  {rel}")
    with open(os.path.join(out_dir, "SHA256SUMS"), "w") as f:
        f.write("\n".join(sums) + "\n")
    with open(os.path.join(out_dir, "RECIPE"), "w") as f:
        f.write(f"seed={seed} scale={scale} counts={counts}\n")
    total = sum(os.path.getsize(os.path.join(out_dir, r[k])) for r in rows for k in ("wav", "labels"))
    print(f"{len(rows)} files per kind, {total / 1e6:.1f} MB in {out_dir}")


# ---------------------------------------------------------------------------
# Self-test: the synthetic vowel's labelled pitch against an independent
# autocorrelation estimate, and the speech labeller against exact labels.

def acf_pitch(x, rate, fmin=70.0, fmax=1100.0):
    """Pitch of one window by normalised autocorrelation (first strong peak, parabolic vertex)."""
    x = x - np.mean(x)
    n = len(x)
    spectrum = np.fft.rfft(x, 2 * n)
    r = np.fft.irfft(np.abs(spectrum) ** 2)[:n]
    energy = np.cumsum(x[::-1] ** 2)[::-1]
    denom = np.sqrt(energy[0] * energy)
    lags = np.arange(n)
    nacf = np.where(denom > 0, r / np.maximum(denom, 1e-30), 0.0)
    lo, hi = int(rate / fmax), min(int(rate / fmin), n // 2)
    seg = nacf[lo:hi]
    best = np.max(seg)
    cand = [i for i in range(1, len(seg) - 1)
            if seg[i] >= seg[i - 1] and seg[i] > seg[i + 1] and seg[i] > 0.9 * best]
    if not cand:
        return 0.0
    i = cand[0]
    a, b, c = seg[i - 1], seg[i], seg[i + 1]
    d = 0.5 * (a - c) / (a - 2 * b + c) if (a - 2 * b + c) != 0 else 0.0
    return rate / (lags[lo + i] + d)


def check(cond, message):
    print(("ok    " if cond else "FAIL  ") + message)
    return bool(cond)


def self_test():
    require_tools("praat")
    ok = True
    rate = 44100
    rng = np.random.default_rng(7)
    # A steady /a/, one with 50-cent vibrato and one gliding a fifth in 0.2 s, made at the base
    # rate and band-limited to 44.1 kHz; window 1024 samples, hop 256.
    for name, glide, vib, med_max, max_max in (("steady", 0.0, 0.0, 2.0, 10.0),
                                               ("vibrato", 0.0, 50.0, 5.0, 15.0),
                                               ("glide", 7.0, 0.0, 5.0, 50.0)):
        n = int(1.0 * BASE_RATE)
        t = np.arange(n) / BASE_RATE
        midi = 57.0 + glide * np.clip((t - 0.4) / 0.2, 0, 1)
        f0 = midi_to_hz(midi + vib / 100.0 * np.sin(2 * np.pi * 5.5 * t))
        src = glottal_source(rng, f0, BASE_RATE, 0.6, 0.65, 0.0, 0.0, None)
        x = filter_fd(src * fade(n, BASE_RATE, 0.03, 0.03), BASE_RATE,
                      formant_response(VOWELS["a"], BANDWIDTHS, BASE_RATE))
        y = resample(x, BASE_RATE, rate)
        _, f0_r = map_labels(np.ones(n, np.uint8), f0, BASE_RATE, rate, len(y))
        errs = []
        win = 1024
        for c in range(int(0.1 * rate), int(0.9 * rate), 256):
            est = acf_pitch(y[c - win // 2:c + win // 2], rate, fmax=600.0)
            errs.append(abs(1200 * np.log2(est / f0_r[c])) if est > 0 else 1200.0)
        errs = np.array(errs)
        ok &= check(np.median(errs) < med_max and np.max(errs) < max_max,
                    f"{name} vowel: labelled pitch vs autocorrelation estimate, median "
                    f"{np.median(errs):.2f} cents (< {med_max:g}), max {np.max(errs):.1f} cents (< {max_max:g})")

    # The speech labeller (praat) against the exact labels of a detached-note sung phrase.
    with tempfile.TemporaryDirectory(prefix="voicing-test-") as work:
        agree_all, cents_all = [], []
        for k in range(4):
            x, v, f0, _ = sung_phrase(np.random.default_rng([11, k]), BASE_RATE, allow_gaps=True)
            x = scale_to_peak(x, -12.0)
            y = resample(x, BASE_RATE, SPEECH_RATE)
            v, f0 = map_labels(v, f0, BASE_RATE, SPEECH_RATE, len(y))
            path = os.path.join(work, f"t{k}.wav")
            cio.write_wav_float(path, SPEECH_RATE, y)
            times, pf = praat_pitch(path, work)
            lab, pitch = labels_from_track(times, pf, len(y), SPEECH_RATE, margin=0.0)
            known = v != cio.UNKNOWN
            agree_all.append(np.mean((lab[known] == cio.VOICED) == (v[known] == cio.VOICED)))
            both = (v == cio.VOICED) & (lab == cio.VOICED) & (f0 < 650)
            cents_all.append(np.abs(1200 * np.log2(pitch[both] / f0[both])))
        agree = float(np.mean(agree_all))
        cents = np.concatenate(cents_all)
        ok &= check(agree > 0.93, f"praat voicing agrees with exact labels on {100 * agree:.1f}% of samples")
        ok &= check(np.median(cents) < 10.0,
                    f"praat pitch vs exact pitch: median {np.median(cents):.2f} cents")

        # Round trip of the file formats and reproducibility of an item.
        x1 = make_unvoiced(item_rng(3, "unvoiced", 2))
        x2 = make_unvoiced(item_rng(3, "unvoiced", 2))
        ok &= check(np.array_equal(x1[0], x2[0]), "the same seed makes the same item")
        ok &= check(np.all(x1[1] == cio.UNVOICED), "unvoiced material is labelled unvoiced throughout")
        y = resample(x1[0], BASE_RATE, 24000).astype(np.float32)
        p = os.path.join(work, "rt.wav")
        cio.write_wav_float(p, 24000, y)
        r, back = cio.read_wav(p)
        ok &= check(r == 24000 and np.array_equal(back.astype(np.float32), y), "float WAV round trip")
        lp = os.path.join(work, "rt.npz")
        vv = np.array([0, 1, 1, 2, 0] * 40, np.uint8)
        cio.write_labels(lp, vv, np.full(len(vv), 220.0))
        back_v, track, step = cio.read_labels(lp)
        ok &= check(np.array_equal(back_v, vv) and step == cio.F0_STEP, "labels round trip")
    print("self-test " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--out", default=os.path.join(here, "..", "..", "out", "voicing", "corpus"))
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--scale", type=float, default=1.0, help="multiplies the number of items per group")
    ap.add_argument("--self-test", action="store_true")
    args = ap.parse_args()
    if args.self_test:
        return self_test()
    build(os.path.normpath(args.out), args.seed, args.scale)
    return 0


if __name__ == "__main__":
    sys.exit(main())
