#!/usr/bin/python3
"""Trains the engine's voicing network (11-64-32-1) and writes its weights as C++ source.

Input: a features CSV (see README.md) with one row per analysis frame: item, rate,
end (one past the frame's last sample), the eleven raw features in the network's
input order, and optionally f0 (the analyzer's pitch candidate in Hz, -1 for none).
Labels come from the corpus: the frame's N newest samples [end - N, end) are
looked up in the item's per-sample labels (corpus_io.frame_label).

The features are normalised with the engine's fixed centres and scales; the
network is ReLU, ReLU, logistic; training is Adam on class-balanced binary cross
entropy with mini-batches, deterministic from --seed. Items (not frames) are held
out, a share of every group, so that the figures reflect unseen material at all rates.

  tools/voicing/train.py --features FILE [--weights-out engine/voicing_model_weights.cpp]
  tools/voicing/train.py --python-features      # development run on numpy features
  tools/voicing/train.py --self-test

With --python-features the features are computed by features_np.py, an
approximation of the engine's analyzer; such weights go to the output folder only.
"""

import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # same summation order on every run
os.environ.setdefault("OMP_NUM_THREADS", "1")

import argparse  # noqa: E402
import csv  # noqa: E402
import datetime  # noqa: E402
import hashlib  # noqa: E402
import sys  # noqa: E402

import numpy as np  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import corpus_io as cio  # noqa: E402

FEATURE_NAMES = ("level", "centroid", "clarity", "best_score", "subharmonic_ratio",
                 "correlation_peaks", "flatness", "low_band_ratio", "voice_band_ratio",
                 "level_change", "cepstral_peak_prominence")

# The engine's fixed normalisation, (feature - centre) / scale, in feature order.
CENTRE = np.array([-63.046383, 2646.235, 0.6497127, 5.944607, 0.022120234, 5.7996206,
                   0.5541126, 0.31922534, 0.53352475, 0.0029992042, 2134.5315])
SCALE = np.array([22.459074, 1257.8722, 0.24663027, 6.144748, 0.0904388, 6.5388556,
                  0.2203878, 0.24616204, 0.27145943, 3.5972297, 1063.2544])

THRESHOLD = 0.7  # the analyzer's lowest voicing probability of a voiced frame
SIZES = (11, 64, 32, 1)


# ---------------------------------------------------------------------------
# Data

def load_features(path):
    with open(path, newline="") as f:
        reader = csv.reader(f)
        header = next(reader)
        need = ["item", "rate", "end"] + list(FEATURE_NAMES)
        missing = [c for c in need if c not in header]
        if missing:
            raise SystemExit(f"{path}: missing columns {missing}")
        col = {c: header.index(c) for c in header}
        items, rates, ends, feats, f0 = [], [], [], [], []
        for row in reader:
            items.append(row[col["item"]])
            rates.append(int(row[col["rate"]]))
            ends.append(int(row[col["end"]]))
            feats.append([float(row[col[c]]) for c in FEATURE_NAMES])
            f0.append(float(row[col["f0"]]) if "f0" in col else np.nan)
    return (np.array(items), np.array(rates), np.array(ends), np.array(feats, dtype=np.float64),
            np.array(f0))


def attach_labels(corpus_dir, items, rates, ends):
    manifest = {(r["item"], r["rate"]): r for r in cio.read_manifest(corpus_dir)}
    labels = np.full(len(items), -1, dtype=np.int64)
    groups = np.empty(len(items), dtype=object)
    cache_key, voiced = None, None
    for i, (item, rate, end) in enumerate(zip(items, rates, ends)):
        key = (item, int(rate))
        if key not in manifest:
            raise SystemExit(f"features name {item} at {rate} Hz, which the corpus manifest lacks")
        if key != cache_key:
            voiced, _, _ = cio.read_labels(os.path.join(corpus_dir, manifest[key]["labels"]))
            cache_key = key
        labels[i] = cio.frame_label(voiced, int(end), cio.FRAME_SIZE[int(rate)])
        groups[i] = manifest[key]["group"]
    return labels, groups


def split_items(items, groups, seed, holdout):
    """Held-out items: a share of every group, chosen by the seed."""
    rng = np.random.default_rng([seed, 99])
    held = set()
    by_group = {}
    for it, g in sorted(set(zip(items.tolist(), groups.tolist()))):
        by_group.setdefault(g, []).append(it)
    for g in sorted(by_group):
        its = by_group[g]
        k = max(1, int(round(holdout * len(its))))
        for j in rng.permutation(len(its))[:k]:
            held.add(its[j])
    return np.array([it in held for it in items])


# ---------------------------------------------------------------------------
# Network

def init_params(rng):
    p = {}
    for k, (a, b) in enumerate(zip(SIZES[:-1], SIZES[1:]), start=1):
        p[f"W{k}"] = rng.standard_normal((a, b)) * np.sqrt(2.0 / a)
        p[f"b{k}"] = np.full(b, 0.01) if k < 3 else np.zeros(b)
    return p


def forward(p, z):
    s1 = z @ p["W1"] + p["b1"]
    u = np.maximum(s1, 0.0)
    s2 = u @ p["W2"] + p["b2"]
    v = np.maximum(s2, 0.0)
    y = v @ p["W3"][:, 0] + p["b3"][0]
    return s1, u, s2, v, y


def probability(p, z):
    y = forward(p, z)[4]
    return 1.0 / (1.0 + np.exp(-y))


def silent_response(p):
    """Output when every layer-1 unit is silent (what a non-number feature gives in the engine)."""
    y0 = p["b3"][0] + np.maximum(p["b2"], 0.0) @ p["W3"][:, 0]
    return 1.0 / (1.0 + np.exp(-y0))


def grads(p, z, t, w, silent_weight):
    """Weighted binary cross entropy; plus a term that keeps the silent-layer-1 response unvoiced."""
    s1, u, s2, v, y = forward(p, z)
    prob = 1.0 / (1.0 + np.exp(-y))
    wsum = np.sum(w)
    dy = w * (prob - t) / wsum
    g = {}
    g["W3"] = (v.T @ dy)[:, None]
    g["b3"] = np.array([np.sum(dy)])
    dv = dy[:, None] * p["W3"][:, 0][None, :]
    ds2 = dv * (s2 > 0)
    g["W2"] = u.T @ ds2
    g["b2"] = ds2.sum(axis=0)
    du = ds2 @ p["W2"].T
    ds1 = du * (s1 > 0)
    g["W1"] = z.T @ ds1
    g["b1"] = ds1.sum(axis=0)
    eps = 1e-7
    loss = -np.sum(w * (t * np.log(prob + eps) + (1 - t) * np.log(1 - prob + eps))) / wsum
    if silent_weight > 0:
        v0 = np.maximum(p["b2"], 0.0)
        y0 = p["b3"][0] + v0 @ p["W3"][:, 0]
        q0 = 1.0 / (1.0 + np.exp(-y0))
        d0 = silent_weight * q0  # target 0
        g["W3"] += (d0 * v0)[:, None]
        g["b3"] += d0
        g["b2"] += d0 * p["W3"][:, 0] * (p["b2"] > 0)
        loss += -silent_weight * np.log(1 - q0 + eps)
    return loss, g


def train(z, t, seed, epochs, batch, lr, weight_decay, silent_weight, log=print):
    rng = np.random.default_rng([seed, 1])
    p = init_params(rng)
    m = {k: np.zeros_like(v) for k, v in p.items()}
    s = {k: np.zeros_like(v) for k, v in p.items()}
    n_pos = max(1, int(np.sum(t == 1)))
    n_neg = max(1, int(np.sum(t == 0)))
    w = np.where(t == 1, len(t) / (2.0 * n_pos), len(t) / (2.0 * n_neg))
    b1, b2, eps = 0.9, 0.999, 1e-8
    step = 0
    for epoch in range(epochs):
        order = rng.permutation(len(t))
        rate = lr * (0.5 * (1 + np.cos(np.pi * epoch / epochs)))  # cosine decay
        total = 0.0
        for start in range(0, len(order), batch):
            idx = order[start:start + batch]
            loss, g = grads(p, z[idx], t[idx], w[idx], silent_weight)
            total += loss * len(idx)
            step += 1
            for k in p:
                gk = g[k] + (weight_decay * p[k] if k.startswith("W") else 0.0)
                m[k] = b1 * m[k] + (1 - b1) * gk
                s[k] = b2 * s[k] + (1 - b2) * gk * gk
                mh = m[k] / (1 - b1 ** step)
                sh = s[k] / (1 - b2 ** step)
                p[k] = p[k] - rate * mh / (np.sqrt(sh) + eps)
        if log and (epoch % 10 == 0 or epoch == epochs - 1):
            log(f"  epoch {epoch:3d}  loss {total / len(t):.4f}")
    return p


def metrics(prob, t, threshold=THRESHOLD, extra_gate=None):
    pred = prob >= threshold
    if extra_gate is not None:
        pred = pred & extra_gate
    tp = int(np.sum(pred & (t == 1)))
    fp = int(np.sum(pred & (t == 0)))
    fn = int(np.sum(~pred & (t == 1)))
    tn = int(np.sum(~pred & (t == 0)))
    n = tp + fp + fn + tn
    return {"n": n, "accuracy": (tp + tn) / n if n else float("nan"),
            "precision": tp / (tp + fp) if tp + fp else float("nan"),
            "recall": tp / (tp + fn) if tp + fn else float("nan"),
            "voiced": tp + fn, "unvoiced": tn + fp}


def fmt(m):
    return (f"accuracy {100 * m['accuracy']:.1f}%  precision {100 * m['precision']:.1f}%  "
            f"recall {100 * m['recall']:.1f}%  ({m['n']} frames: {m['voiced']} voiced, {m['unvoiced']} unvoiced)")


# ---------------------------------------------------------------------------
# Output

def c_floats(values, per_line=8, indent="    "):
    vals = np.asarray(values, dtype=np.float32).ravel()
    if not np.all(np.isfinite(vals)):
        raise SystemExit("refusing to write weights that are not finite")
    lines = []
    for i in range(0, len(vals), per_line):
        lines.append(indent + ", ".join(f"{str(v)}f" if "e" in str(v) or "." in str(v) else f"{str(v)}.0f"
                                        for v in vals[i:i + per_line]) + ",")
    return "\n".join(lines)


HEADER_TEXT = """#pragma once
// Trained weights of the voicing network (11-64-32-1): written by tools/voicing/train.py.

extern const char* const voicing_model_identifier;
extern const float voicing_model_w1[11 * 64]; // row j: the 64 weights of input j
extern const float voicing_model_b1[64];
extern const float voicing_model_w2[64 * 32]; // row i: the 32 weights of layer-1 unit i
extern const float voicing_model_b2[32];
extern const float voicing_model_w3[32];
extern const float voicing_model_b3;
"""


def write_cpp(path, p, identifier, comment_lines):
    header_name = "voicing_model_weights.h"
    body = ["// Generated file: do not edit by hand.", *[f"// {c}" for c in comment_lines], "",
            f'#include "{header_name}"', "",
            f'const char* const voicing_model_identifier = "{identifier}";', ""]
    for name, arr in (("w1[11 * 64]", p["W1"]), ("b1[64]", p["b1"]), ("w2[64 * 32]", p["W2"]),
                      ("b2[32]", p["b2"]), ("w3[32]", p["W3"][:, 0])):
        body += [f"const float voicing_model_{name} = {{", c_floats(arr), "};", ""]
    b3 = np.float32(p["b3"][0])
    b3s = str(b3) if ("." in str(b3) or "e" in str(b3)) else str(b3) + ".0"
    body += [f"const float voicing_model_b3 = {b3s}f;", ""]
    with open(path, "w") as f:
        f.write("\n".join(body))
    with open(os.path.join(os.path.dirname(path), header_name), "w") as f:
        f.write(HEADER_TEXT)


def read_cpp(path):
    """The network in a weights source written by write_cpp, as float32 values in float64 arrays."""
    import re
    text = re.sub(r"//[^\n]*", "", open(path).read())
    identifier = re.search(r'voicing_model_identifier\s*=\s*"([^"]*)"', text).group(1)

    def values(name):
        m = re.search(r"voicing_model_" + name + r"\s*(?:\[[^\]]*\])?\s*=\s*\{?([^};]*)\}?;", text)
        nums = [v.strip().rstrip("f") for v in m.group(1).split(",") if v.strip()]
        return np.array([np.float32(v) for v in nums], dtype=np.float64)

    p = {"W1": values("w1").reshape(11, 64), "b1": values("b1"), "W2": values("w2").reshape(64, 32),
         "b2": values("b2"), "W3": values("w3").reshape(32, 1), "b3": values("b3")}
    return identifier, p


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


# ---------------------------------------------------------------------------
# Self-test: gradients against finite differences, learning a known rule, and the
# generated C++ against an independent C++ forward pass of the engine's formulas.

REFERENCE_CPP = r"""
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include "voicing_model_weights.h"
static const float centre[11] = {@CENTRE@};
static const float scale[11] = {@SCALE@};
static float relu (float s) { return s > 0.0f ? s : 0.0f; } // 0 for a non-number too
int main ()
{
    std::printf ("%s\n", voicing_model_identifier);
    float x[11];
    while (std::scanf ("%f %f %f %f %f %f %f %f %f %f %f", &x[0], &x[1], &x[2], &x[3], &x[4], &x[5],
                       &x[6], &x[7], &x[8], &x[9], &x[10]) == 11)
    {
        float z[11], u[64], v[32];
        for (int j = 0; j < 11; ++j) z[j] = (x[j] - centre[j]) / scale[j];
        for (int i = 0; i < 64; ++i)
        {
            float s = voicing_model_b1[i];
            for (int j = 0; j < 11; ++j) s += z[j] * voicing_model_w1[j * 64 + i];
            u[i] = relu (s);
        }
        for (int o = 0; o < 32; ++o)
        {
            float s = voicing_model_b2[o];
            for (int i = 0; i < 64; ++i) s += u[i] * voicing_model_w2[i * 32 + o];
            v[o] = relu (s);
        }
        float y = voicing_model_b3;
        for (int o = 0; o < 32; ++o) y += voicing_model_w3[o] * v[o];
        std::printf ("%.9g\n", 1.0 / (1.0 + std::exp (-(double) y)));
    }
    return 0;
}
"""


def self_test():
    import shutil
    import subprocess
    import tempfile
    ok = True

    def check(cond, msg):
        print(("ok    " if cond else "FAIL  ") + msg, flush=True)
        return bool(cond)

    rng = np.random.default_rng(5)
    p = init_params(rng)
    for k in p:
        p[k] = p[k] + 0.05 * rng.standard_normal(p[k].shape)
    z = rng.standard_normal((40, 11))
    t = (rng.random(40) < 0.5).astype(float)
    w = rng.uniform(0.5, 2.0, 40)
    _, g = grads(p, z, t, w, 0.3)
    worst = 0.0
    for k in p:
        flat = p[k].ravel()
        for i in rng.choice(flat.size, min(6, flat.size), replace=False):
            old = flat[i]
            flat[i] = old + 1e-6
            lp = grads(p, z, t, w, 0.3)[0]
            flat[i] = old - 1e-6
            lm = grads(p, z, t, w, 0.3)[0]
            flat[i] = old
            num = (lp - lm) / 2e-6
            worst = max(worst, abs(num - g[k].ravel()[i]) / max(1e-6, abs(num) + abs(g[k].ravel()[i])))
    ok &= check(worst < 1e-4, f"gradients match finite differences (worst relative difference {worst:.1e})")

    # A rule the network can learn: voiced when clarity is high and the level is above -60 dB.
    n = 4000
    x = np.column_stack([rng.uniform(-120, 0, n), rng.uniform(0, 8000, n), rng.uniform(0, 1, n)]
                        + [rng.normal(CENTRE[j], SCALE[j], n) for j in range(3, 11)])
    lab = ((x[:, 2] > 0.6) & (x[:, 0] > -60)).astype(float)
    zz = (x - CENTRE) / SCALE
    q = train(zz[:3000], lab[:3000], 3, 40, 128, 3e-3, 1e-4, 0.05, log=None)
    m = metrics(probability(q, zz[3000:]), lab[3000:])
    ok &= check(m["accuracy"] > 0.95, f"learns a known rule on unseen rows: accuracy {100 * m['accuracy']:.1f}%")
    ok &= check(silent_response(q) < 0.5, f"silent layer-1 response stays unvoiced ({silent_response(q):.4f})")

    gxx = shutil.which("g++")
    if not gxx:
        print("skip  no g++: generated C++ not compiled")
    else:
        with tempfile.TemporaryDirectory(prefix="voicing-train-") as work:
            cpp = os.path.join(work, "voicing_model_weights.cpp")
            write_cpp(cpp, q, "kestrunel-voicing-selftest-3", ["self-test"])
            ref = REFERENCE_CPP.replace("@CENTRE@", ", ".join(f"{c!r}f" for c in CENTRE))
            ref = ref.replace("@SCALE@", ", ".join(f"{c!r}f" for c in SCALE))
            main_cpp = os.path.join(work, "main.cpp")
            with open(main_cpp, "w") as f:
                f.write(ref)
            exe = os.path.join(work, "ref")
            subprocess.run([gxx, "-std=c++17", "-Wall", "-Wextra", "-Werror", "-O1", "-I", work,
                            main_cpp, cpp, "-o", exe], check=True)
            rows = x[3000:3200].copy()
            rows[0, 1] = np.nan  # a non-number feature: every layer-1 unit silent
            text = "\n".join(" ".join(f"{v:.9g}" for v in r) for r in rows) + "\n"
            out = subprocess.run([exe], input=text, capture_output=True, text=True, check=True).stdout.split()
            ok &= check(out[0] == "kestrunel-voicing-selftest-3", "generated identifier reads back")
            got = np.array([float(v) for v in out[1:]])
            want = probability(q, (rows[1:] - CENTRE) / SCALE)
            diff = np.max(np.abs(got[1:] - want))
            ok &= check(len(got) == len(rows) and diff < 1e-4,
                        f"generated C++ weights give numpy's probabilities (max difference {diff:.1e})")
            ok &= check(abs(got[0] - silent_response(q)) < 1e-5,
                        f"a non-number feature gives the silent response in C++ ({got[0]:.4f})")
    print("self-test " + ("passed" if ok else "FAILED"))
    return 0 if ok else 1


# ---------------------------------------------------------------------------

def main():
    if "--self-test" in sys.argv[1:]:
        return self_test()
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    out_default = os.path.normpath(os.path.join(HERE, "..", "..", "out", "voicing"))
    ap.add_argument("--corpus", default=os.path.join(out_default, "corpus"))
    src = ap.add_mutually_exclusive_group(required=True)
    src.add_argument("--features", help="features CSV written by the C++ extractor")
    src.add_argument("--python-features", action="store_true",
                     help="compute approximate features with features_np.py (development only)")
    ap.add_argument("--out", default=out_default, help="folder for reports and approximate weights")
    ap.add_argument("--weights-out", help="where to write the weights .cpp (default: OUT/voicing_model_weights.cpp)")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--date", default=datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d"),
                    help="date in the model identifier (YYYYMMDD); default today (UTC)")
    ap.add_argument("--holdout", type=float, default=0.2, help="share of each group's items held out")
    ap.add_argument("--epochs", type=int, default=80)
    ap.add_argument("--batch", type=int, default=256)
    ap.add_argument("--lr", type=float, default=2e-3)
    ap.add_argument("--weight-decay", type=float, default=1e-4)
    ap.add_argument("--silent-weight", type=float, default=0.05,
                    help="weight of the term keeping the all-silent layer-1 response unvoiced")
    ap.add_argument("--folds", type=int, default=0,
                    help="also report an item-wise k-fold cross-validation (k models)")
    ap.add_argument("--evaluate", metavar="WEIGHTS_CPP",
                    help="train nothing: report the weights in this source on the features' held-out items")
    args = ap.parse_args()

    os.makedirs(args.out, exist_ok=True)
    if args.python_features:
        import features_np
        feat_path = os.path.join(args.out, "features-approx.csv")
        print(f"computing approximate features into {feat_path}")
        features_np.corpus_features(args.corpus, feat_path)
    else:
        feat_path = args.features
    weights_path = args.weights_out or os.path.join(args.out, "voicing_model_weights.cpp")
    if args.python_features and os.path.basename(os.path.dirname(os.path.abspath(weights_path))) == "engine":
        raise SystemExit("weights trained on approximate features do not go into engine/")

    items, rates, ends, x, f0 = load_features(feat_path)
    labels, groups = attach_labels(args.corpus, items, rates, ends)
    finite = np.all(np.isfinite(x), axis=1)
    use = (labels >= 0) & finite
    print(f"{len(items)} frames from {len(set(items.tolist()))} items; "
          f"{int(np.sum(labels < 0))} mixed or unknown frames skipped; "
          f"{int(np.sum(~finite & (labels >= 0)))} labelled frames with a non-number feature "
          f"(the engine gives them its silent response) not trained on")

    held = split_items(items, groups, args.seed, args.holdout)
    tr, te = use & ~held, use & held
    z = (x - CENTRE) / SCALE
    t = labels.astype(np.float64)
    print(f"training on {int(tr.sum())} frames ({int(np.sum(t[tr] == 1))} voiced); "
          f"held out {int(te.sum())} frames of {len(set(items[held].tolist()))} items: "
          f"{' '.join(sorted(set(items[held].tolist())))}")
    if args.evaluate:
        identifier, p = read_cpp(args.evaluate)
        print(f"evaluating {identifier} from {args.evaluate} (no training)")
    else:
        p = train(z[tr], t[tr], args.seed, args.epochs, args.batch, args.lr, args.weight_decay,
                  args.silent_weight)

    prob = probability(p, np.where(np.isfinite(z), z, 0.0))
    report = []
    report.append(f"training set: {fmt(metrics(prob[tr], t[tr]))}")
    report.append(f"held-out set: {fmt(metrics(prob[te], t[te]))}")
    if np.all(np.isfinite(f0[te])):
        report.append(f"held-out, voiced = p >= 0.7 and a pitch: {fmt(metrics(prob[te], t[te], extra_gate=f0[te] > 0))}")
    for g in sorted(set(groups.tolist())):
        sel = te & (groups == g)
        if sel.any():
            report.append(f"  held-out {g:9s} {fmt(metrics(prob[sel], t[sel]))}")
    for r in cio.HOST_RATES:
        sel = te & (rates == r)
        if sel.any():
            report.append(f"  held-out {r:5d} Hz  {fmt(metrics(prob[sel], t[sel]))}")
    nonfinite = (labels >= 0) & ~finite
    report.append(f"response with every layer-1 unit silent (a non-number feature): {silent_response(p):.4f}; "
                  f"{int(nonfinite.sum())} labelled frames have a non-number feature "
                  f"({int(np.sum(t[nonfinite] == 1))} of them voiced)")

    if args.folds > 1 and not args.evaluate:
        uniq = sorted(set(items[use].tolist()))
        rng = np.random.default_rng([args.seed, 7])
        fold_of = {it: k % args.folds for k, it in enumerate(rng.permutation(uniq).tolist())}
        fold = np.array([fold_of.get(it, -1) for it in items])
        all_prob = np.full(len(items), np.nan)
        for k in range(args.folds):
            a, b = use & (fold != k), use & (fold == k)
            pk = train(z[a], t[a], args.seed + 1000 * (k + 1), args.epochs, args.batch, args.lr,
                       args.weight_decay, args.silent_weight, log=None)
            all_prob[b] = probability(pk, z[b])
        report.append(f"{args.folds}-fold item-wise cross-validation: {fmt(metrics(all_prob[use], t[use]))}")

    print("\n".join(report))
    if args.evaluate:
        with open(os.path.join(args.out, f"evaluate-report-{identifier}.txt"), "w") as f:
            f.write("\n".join([identifier, f"features file sha256 {sha256(feat_path)}"] + report) + "\n")
        return 0
    identifier = f"kestrunel-voicing-{args.date}-seed{args.seed}"
    feature_kind = ("approximate numpy features (features_np.py), development only"
                    if args.python_features else "features from the engine's frame analyzer")
    comments = [
        f"Made by tools/voicing/train.py with seed {args.seed}, {args.epochs} epochs, batch {args.batch}.",
        f"Input: {feature_kind};",
        f"features file sha256 {sha256(feat_path)}.",
        f"Held-out items at the 0.7 threshold: {fmt(metrics(prob[te], t[te]))}.",
    ]
    write_cpp(weights_path, p, identifier, comments)
    with open(os.path.join(args.out, f"train-report-{identifier}.txt"), "w") as f:
        f.write("\n".join([identifier] + comments + report) + "\n")
    print(f"model {identifier}: weights in {weights_path}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
