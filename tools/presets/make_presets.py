#!/usr/bin/python3
"""Writes the built-in preset documents and the factory catalog into resources/.

    /usr/bin/python3 tools/presets/make_presets.py

Every preset is described compactly below (a voice list, the two voice groups and the polish
choices); the full voice-preset documents are expanded from a default voice and group. Run it
again after changing a definition and commit the regenerated files; the build embeds them and
the preset tests check that every document validates and loads.
"""

import copy
import json
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
OUT = os.path.join(ROOT, "resources", "presets")
CATALOG = os.path.join(ROOT, "resources", "factory_catalog.json")

# ---------------------------------------------------------------------------------------------
# Building blocks

def flat(value, n):
    return [value] * n


def default_voice():
    return {
        "synthesisType": 0,
        "resynthesisGroup": 0,
        "unvoicedGainDb": 0,
        "hiPassNoiseGainDb": 0,
        "maxSinusoids": 128,
        "voiceAdjustmentDb": 0,
        "skipNoise": 0,
        "vibratoStrategy": 0,
        "vibratoAmplitude": 0,
        "vibratoFrequency": 0,
        "vibratoAttackSec": 0,
        "frequencyStrategy": 0,
        "stretchCoefficient": 1,
        "noiseShiftAmount": 0,
        "formantStrategy": 0,
        "formantPivot": 0,
        "formantMul": 1,
        "formantConstant": 0,
        "spectralEqType": 0,
        "eqSpeed": 0,
        "eqAmount": 0,
        "eq": flat(0, 60),
        "evidenceThreshold": 1,
        "clampFactor": 1,
        "panningType": 0,
        "panLfoSpeed": 0,
        "panLfoAmount": 0,
        "panData": flat(0.5, 60),
        "harmonicEq": flat(0, 32),
        "harmony": flat(0, 12),
        "sequencer": flat(1, 16),
    }


def default_group():
    return {
        "busGain": 0,
        "distortionOn": 0,
        "distortionFunction": 1,
        "distortionMultiplier": 1,
        "distortionPostGain": 0.159155,
        "chopperOn": 0,
        "gateAttackTime": 0.05,
        "gateHoldTime": 0.5,
        "gateReleaseTime": 0.2,
        "gateSequencer": flat(1, 16),
        "ringModEnabled": 0,
        "ringModF0Mul": 1,
        "ringModUnvoicedFreqMul": 200,
        "vibratoEnabled": 0,
        "vibratoFrequency": 0,
        "vibratoDepth": 0,
        "chorusEnabled": 0,
        "chorusLfoPeriodBeats": 8,
        "chorusLfoDepthSec": 0.02,
        "chorusFbLeftDb": -3,
        "chorusFbRightDb": -3,
        "chorusWetMixLeftDb": -3,
        "chorusWetMixRightDb": -3,
        "vtfAlterationAlgo": 0,
        "vtfMultiplier": 1,
        "formantExponential": 1,
    }


def voice(**changes):
    v = default_voice()
    harmony = changes.pop("harmony", None)
    if harmony is not None:
        v["harmony"] = list(harmony) if isinstance(harmony, (list, tuple)) else flat(harmony, 12)
    pan = changes.pop("pan", None)
    if pan is not None:
        v["panData"] = flat(pan, 60)
    v.update(changes)
    return v


def group(**changes):
    g = default_group()
    g.update(changes)
    return g


def polish(comp=1, deess=0, eq=2, delay=0, reverb=3):
    """Section choices; a section record (a dict) in place of an index becomes a custom section."""
    return {
        "compressor_preset": comp,
        "de_esser_preset": deess,
        "eq_preset": eq,
        "delay_preset": delay,
        "reverb_preset": reverb,
    }


def delay_section(left, right, fb_left, fb_right, wet, sync=1, duck=0, crossover=-20):
    return {
        "enabled": 1, "tempo_sync": sync, "duck": duck, "pre_release_time_sec": 0.04,
        "release_time_sec": 0.04 if not duck else 0.25, "attack_time_sec": 0.02, "threshold": -32,
        "right_time_param": right, "right_fb_db": fb_right, "left_time_param": left,
        "left_fb_db": fb_left, "crossover_db": crossover, "wet_db": wet, "dry_db": 0,
    }


def reverb_section(mix, room, damp, width, pre_delay):
    return {"enabled": 1, "damp": damp, "mix": mix, "room_size": room, "width": width,
            "pre_delay_ms": pre_delay}


def eq_section(bands, low_cut=100, shelf=0):
    section = {"enabled": 1}
    for i, gain in enumerate(bands[:6]):
        section["band%d_gain" % (i + 1)] = gain
    section["band7_gain"] = bands[6] if len(bands) > 6 else 0
    section["high_shelf_boost"] = shelf
    section["high_shelf_freq"] = 12000
    section["low_cut_freq"] = low_cut
    return section


def document(voices, version=14, group1=None, group2=None, pol=None, correction=1, vco=1,
             level=0, scale_length=7, tempo=120, **top):
    doc = {
        "engineVersion": version,
        "numVoices": len(voices),
        "tempo": tempo,
        "presetScaleLength": scale_length,
        "presetSelectionIndex": -1,
        "suggestedScaleIdx": -1,
        "tonicPitchClass": -1,
        "nrThreshold": 12,
        "nrRatio": 2,
        "levelAdjustment": level,
        "usesPitchCorrection": correction,
        "vcoStrategy": vco,
        "usesArp": 0,
        "sequencerLength": 16,
        "grooveTiming": 0,
    }
    doc.update(top)
    doc["voices"] = [copy.deepcopy(v) for v in voices]
    uses_group2 = any(v.get("resynthesisGroup", 0) == 1 for v in voices)
    doc["group1"] = group1 if group1 is not None else group()
    if group2 is not None or uses_group2:
        doc["group2"] = group2 if group2 is not None else group()
    doc["polish"] = pol if pol is not None else polish()
    return doc


# Attack speeds through the evidence threshold: 0 snaps (1 ms), 2 is quick (50 ms), 4 is smooth
# (200 ms), 6 is slow (about 0.6 s), 8 glides (1 s).
SNAP, QUICK, SMOOTH, SLOW = 0, 2, 4, 6


def tuned(strength, speed, synthesis=0, **changes):
    return voice(synthesisType=synthesis, clampFactor=strength, evidenceThreshold=speed, **changes)


def glottal(source, params=None, **changes):
    v = voice(synthesisType=4, glottalSynthType=source, **changes)
    if params is not None:
        v["glottalSynthParams"] = params
    return v


def glottal_params(**changes):
    p = {
        "filteredDiffMul": 1, "gciAmpMul": 0, "gciSpeedChange": 0, "glottalJitter": 0,
        "glottalMovAvgNum": 0, "glottalShimmer": 0, "iirShapeCoef": 0, "maxRandAmpMul": 0,
        "numAmpRandoms": 0, "rdWiggle": 0, "secondaryGciAmp": 0, "shapedNoiseMaxMul": 0,
        "shapedNoiseMinMul": 0, "subharmonicAmp": 1, "subharmonicOrder": 2,
        "tremorDepthSemitones": 0, "tremorMaxFreqHz": 0, "vocalFryAmount": 0,
    }
    p.update(changes)
    return p


def fm_voice(architecture, operators, **changes):
    ops = []
    for number, op in operators:
        entry = {"operatorNumber": number}
        entry.update(op)
        ops.append(entry)
    return glottal(12, {"fmVoiceParams": {"fmArchType": architecture, "operators": ops}}, **changes)


def semis(coarse, fine=0, **rest):
    return dict(tuningType=0, coarseTuning=coarse, fineTuning=fine, **rest)


def ratio(f0_mul, **rest):
    return dict(tuningType=1, f0Mul=f0_mul, **rest)


def fixed(hz, **rest):
    return dict(tuningType=2, hzTarget=hz, **rest)


def spread(count, width):
    """Pan positions of count voices spread evenly across width around the centre."""
    if count == 1:
        return [0.5]
    return [round(0.5 - width / 2 + width * i / (count - 1), 3) for i in range(count)]


def tilt(low_db, high_db):
    """An equaliser curve over the 60 bands rising from low_db to high_db."""
    return [round(low_db + (high_db - low_db) * i / 59, 2) for i in range(60)]


def formant_peaks(centres, gain, width=3):
    curve = [-6.0] * 60
    for c in centres:
        for i in range(60):
            d = abs(i - c)
            if d <= width:
                curve[i] = max(curve[i], round(gain * (1 - d / (width + 1)), 2))
    return curve


GATE_16THS = [1, 0] * 8
GATE_TRANCE = [1, 1, 0, 1, 1, 0, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1]
GATE_STUTTER = [1, 1, 1, 1, 0, 0, 1, 0, 1, 1, 1, 1, 0, 1, 0, 1]
GATE_OFFBEAT = [0, 1] * 8
GATE_TRIPLETS = [1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 1, 0, 1, 0, 1, 0]

# ---------------------------------------------------------------------------------------------
# The five starters. Their numbers of voices, correction, strategies, levels, synthesis types,
# strengths, harmonies and shared polish are fixed; the rest suits each sound.

STARTER_POLISH = polish(comp=1, deess=0, eq=2, delay=0, reverb=3)

STARTERS = [
    ("hard_autotune", "Hard Tune", document(
        [tuned(1, SNAP, 0, harmony=0)], level=1, correction=1, vco=1, pol=STARTER_POLISH)),
    ("natural_pitch_correction", "Natural Tune", document(
        [tuned(0.8, SMOOTH, 2, harmony=0)], level=1, correction=1, vco=1, pol=STARTER_POLISH)),
    ("super_vocoder", "Super Vocoder", document(
        [tuned(1, SNAP, 1, harmony=-7, maxSinusoids=64, unvoicedGainDb=-6, voiceAdjustmentDb=12)],
        group1=group(busGain=6), level=-12, correction=1, vco=0, pol=STARTER_POLISH)),
    ("zarmik_major_chorus", "Big Chorus", document(
        [tuned(0.850109, QUICK, 0, harmony=h, pan=p, voiceAdjustmentDb=a)
         for h, p, a in zip(
             [flat(7, 12),
              [4, 4, 5, 4, 5, 5, 5, 4, 8, 8, 8, 8],
              [2, 2, 2, 2, 3, 2, 2, 2, 6, 6, 6, 6],
              flat(0, 12),
              [-3, -3, -2, -3, -2, -2, -2, -3, 2, 2, 2, 2],
              [-5, -5, -5, -5, -4, -5, -5, -5, -5, -5, -5, -5],
              flat(-7, 12)],
             [0.5, 0.2, 0.8, 0.5, 0.3, 0.7, 0.5],
             [-9, -7, -7, 0, -7, -7, -9])],
        level=0, correction=1, vco=1, pol=STARTER_POLISH)),
    ("no_effect", "Clean", document(
        [voice(synthesisType=3, clampFactor=1, evidenceThreshold=SMOOTH, harmony=0)],
        level=0, correction=0, vco=2, pol=STARTER_POLISH)),
]

# ---------------------------------------------------------------------------------------------
# The eleven factory packs: (sku, pack name, pack description, [(uid, name, document), ...]).

def natural_pack():
    return ("natural_tuning", "Natural Tuning",
            "Transparent correction that keeps the singer's phrasing, from barely there to polished pop.", [
        ("natural_gentle_lead", "Gentle Lead", document(
            [tuned(0.6, SMOOTH, 2)], pol=polish(comp=1, eq=2, reverb=6))),
        ("natural_soft_touch", "Soft Touch", document(
            [tuned(0.4, SLOW, 2)], pol=polish(comp=3, eq=1, reverb=6))),
        ("natural_ballad_glide", "Ballad Glide", document(
            [tuned(0.7, SLOW, 2)], pol=polish(comp=3, eq=3, reverb=5))),
        ("natural_pop_polish", "Pop Polish", document(
            [tuned(0.85, 3, 0)], pol=polish(comp=2, eq=4, reverb=3))),
        ("natural_rnb_runs", "R&B Runs", document(
            [tuned(0.75, 2.5, 0)], pol=polish(comp=4, eq=2, delay=2, reverb=6))),
        ("natural_folk_warmth", "Folk Warmth", document(
            [tuned(0.5, SMOOTH, 2)], pol=polish(comp=3, eq=1, reverb=4))),
        ("natural_tight_backing", "Tight Backing", document(
            [tuned(0.95, QUICK, 0, unvoicedGainDb=-3)], level=0.2, pol=polish(comp=5, eq=4, reverb=6))),
        ("natural_vibrato_keeper", "Vibrato Keeper", document(
            [tuned(0.65, 7, 2)], pol=polish(comp=1, eq=2, reverb=2))),
    ])


def hard_pack():
    return ("hard_tuning", "Hard Tuning",
            "Instant, stepped correction for the robotic lead sound, with a few twists.", [
        ("hard_robot_lead", "Robot Lead", document(
            [tuned(1, SNAP, 0)], level=0, pol=polish(comp=2, eq=4, reverb=3))),
        ("hard_trap_snap", "Trap Snap", document(
            [tuned(1, SNAP, 0, unvoicedGainDb=-2)], level=1.2, pol=polish(comp=5, eq=4, delay=5, reverb=6))),
        ("hard_glass_steps", "Glass Steps", document(
            [tuned(1, SNAP, 1, harmonicEq=[0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 4, 4, 3, 3, 2, 2] + flat(1, 16))],
            level=-5, pol=polish(comp=2, eq=3, reverb=2))),
        ("hard_stretched_steps", "Stretched Steps", document(
            [tuned(1, SNAP, 0, frequencyStrategy=1, stretchCoefficient=1.015)],
            pol=polish(comp=2, eq=2, delay=1, reverb=3))),
        ("hard_step_vibrato", "Step Vibrato", document(
            [tuned(1, SNAP, 0, vibratoStrategy=1, vibratoAmplitude=0.35, vibratoFrequency=5.5,
                   vibratoAttackSec=0.4)], pol=polish(comp=2, eq=4, reverb=3))),
        ("hard_octave_robot", "Octave Robot", document(
            [tuned(1, SNAP, 0, harmony=0, pan=0.5),
             tuned(1, SNAP, 0, harmony=7, voiceAdjustmentDb=-8, unvoicedGainDb=-12)],
            pol=polish(comp=2, eq=4, delay=1, reverb=3))),
    ])


def doubles_pack():
    return ("doubles_octaves", "Doubles & Octaves",
            "A second voice beside the lead: a wide double, octaves above and below, a circling twin.", [
        ("doubles_wide_double", "Wide Double", document(
            [tuned(0.9, QUICK, 0, pan=0.15), tuned(0.75, SMOOTH, 2, pan=0.85, stretchCoefficient=1.0)],
            pol=polish(comp=1, eq=2, reverb=3))),
        ("doubles_octave_down", "Octave Down", document(
            [tuned(0.9, QUICK, 0), tuned(0.9, QUICK, 0, harmony=-7, voiceAdjustmentDb=-4)],
            pol=polish(comp=3, eq=1, reverb=6))),
        ("doubles_octave_up", "Octave Up", document(
            [tuned(0.9, QUICK, 0), tuned(0.9, QUICK, 0, harmony=7, voiceAdjustmentDb=-9,
                                          formantStrategy=1, formantPivot=800, formantMul=0.9)],
            pol=polish(comp=1, eq=3, reverb=2))),
        ("doubles_circling_twin", "Circling Twin", document(
            [tuned(0.85, QUICK, 0), tuned(0.85, SMOOTH, 0, panningType=1, panLfoSpeed=0.25,
                                           panLfoAmount=0.8, voiceAdjustmentDb=-3)],
            pol=polish(comp=1, eq=2, delay=2, reverb=3))),
    ])


def stack(harmonies, strength=0.9, speed=QUICK, width=0.7, gains=None, synthesis=0, **changes):
    pans = spread(len(harmonies), width)
    gains = gains or [0] + [-6] * (len(harmonies) - 1)
    return [tuned(strength, speed, synthesis, harmony=h, pan=p, voiceAdjustmentDb=g, **changes)
            for h, p, g in zip(harmonies, pans, gains)]


def harmony_pack():
    return ("harmony_stacks", "Harmony Stacks",
            "Scale-aware harmonies built on the sung note: thirds, fifths, gospel stacks and a choir.", [
        ("harmony_third_above", "Third Above", document(
            stack([0, 2], width=0.4), pol=polish(comp=1, eq=2, reverb=3))),
        ("harmony_third_below", "Third Below", document(
            stack([0, -2], width=0.4), pol=polish(comp=1, eq=2, reverb=3))),
        ("harmony_power_fifths", "Power Fifths", document(
            stack([0, 4, -3], width=0.6), level=-2.5, pol=polish(comp=2, eq=4, reverb=3))),
        ("harmony_gospel_stack", "Gospel Stack", document(
            stack([0, 2, 4, 7], width=0.8, gains=[0, -5, -6, -9]), level=-2, pol=polish(comp=3, eq=3, reverb=5))),
        ("harmony_choir", "Choir", document(
            stack([0, 2, 4, -3, -5, -7], strength=0.8, speed=SMOOTH, width=1.0, gains=[0, -6, -7, -6, -7, -9]),
            group1=group(chorusEnabled=1, chorusLfoPeriodBeats=8, chorusLfoDepthSec=0.01,
                         chorusWetMixLeftDb=-6, chorusWetMixRightDb=-6),
            level=-4, pol=polish(comp=3, eq=3, reverb=5))),
        ("harmony_pentatonic_rise", "Pentatonic Rise", document(
            stack([0, 1, 2], width=0.6), scale_length=5, suggestedScaleIdx=2,
            level=-2, pol=polish(comp=1, eq=4, delay=2, reverb=3))),
    ])


def vocoder_pack():
    return ("vocoders", "Vocoders",
            "Synth-voice vocoders: the words stay, the voice becomes a chord of pure harmonics.", [
        ("vocoder_classic_chord", "Classic Chord", document(
            stack([0, 2, 4], strength=1, speed=SNAP, synthesis=1, maxSinusoids=64),
            level=-6, vco=0, pol=polish(comp=2, eq=2, reverb=3))),
        ("vocoder_robot_bass", "Robot Bass", document(
            stack([-7, -14], strength=1, speed=SNAP, synthesis=1, width=0.2, gains=[0, -3], maxSinusoids=48),
            level=-1, vco=0, pol=polish(comp=5, eq=1, reverb=0))),
        ("vocoder_string_machine", "String Machine", document(
            stack([0, 2, 4, 7], strength=1, speed=SNAP, synthesis=1, width=1.0, gains=[0, -4, -4, -8]),
            group1=group(chorusEnabled=1, chorusLfoPeriodBeats=4, chorusLfoDepthSec=0.012,
                         chorusWetMixLeftDb=-3, chorusWetMixRightDb=-3, chorusFbLeftDb=-9, chorusFbRightDb=-9),
            level=-14, vco=0, pol=polish(comp=3, eq=3, reverb=5))),
        ("vocoder_talk_box", "Talk Box", document(
            [tuned(1, SNAP, 1, maxSinusoids=40, eq=formant_peaks([12, 30], 6))],
            group1=group(distortionOn=1, distortionFunction=1, distortionMultiplier=3, distortionPostGain=0.35),
            level=-4, vco=0, pol=polish(comp=2, eq=4, reverb=6))),
        ("vocoder_disco_lead", "Disco Lead", document(
            stack([0, 7], strength=1, speed=SNAP, synthesis=1, width=0.3, gains=[0, -6]),
            level=-8, vco=0, pol=polish(comp=2, eq=4, delay=1, reverb=3))),
    ])


BELL_RATIOS = [1, 2.76, 5.4, 8.93, 13.34, 18.64, 24.8, 31.87] + [r * 1.0 for r in range(9, 33)]


def synth_pack():
    return ("synth_voices", "Synth Voices",
            "The voice reshaped into instruments: bells, stretched pads, hollow leads and moving filters.", [
        ("synth_bell_voice", "Bell Voice", document(
            [tuned(1, SNAP, 1, frequencyStrategy=2, harmRatios=BELL_RATIOS, maxSinusoids=32,
                   harmonicEq=tilt(0, -18)[:32])],
            level=-6, vco=0, pol=polish(comp=1, eq=3, delay=4, reverb=5))),
        ("synth_stretch_pad", "Stretch Pad", document(
            stack([0, 4], strength=1, speed=SLOW, synthesis=1, width=0.8, gains=[0, -4],
                  frequencyStrategy=1, stretchCoefficient=1.04, spectralEqType=1, eqSpeed=0.3, eqAmount=6,
                  eq=tilt(3, -9)),
            level=-6.7, vco=0, pol=polish(comp=3, eq=1, reverb=5))),
        ("synth_sweep_lead", "Sweep Lead", document(
            [tuned(1, SNAP, 0, spectralEqType=2, eqSpeed=2, eq=formant_peaks([8, 28, 48], 9))],
            level=-3, pol=polish(comp=2, eq=4, delay=1, reverb=3))),
        ("synth_hollow_square", "Hollow Square", document(
            [tuned(1, SNAP, 1, harmonicEq=[0 if i % 2 == 0 else -30 for i in range(32)])],
            level=-4, vco=0, pol=polish(comp=2, eq=4, reverb=3))),
        # An octave up with the formants going up with it: each partial reads the envelope at
        # half its new frequency, where it came from, so the voice keeps its own spectrum (and
        # its level) and only sounds smaller.
        ("synth_tiny_voice", "Tiny Voice", document(
            [tuned(1, QUICK, 0, harmony=7, formantStrategy=1, formantPivot=0, formantMul=0.5,
                   spectralEqType=3, eqSpeed=0.5)],
            pol=polish(comp=2, eq=3, reverb=6))),
    ])


def glottal_pack():
    return ("glottal_voices", "Glottal Voices",
            "New vocal folds under the singer's own vocal tract: pulse trains, fry, breath and PSOLA.", [
        ("glottal_pure_pulse", "Pure Pulse", document(
            [glottal(0, glottal_params(glottalJitter=0.005, glottalShimmer=0.02, rdWiggle=0.1),
                     clampFactor=1, evidenceThreshold=SNAP)],
            pol=polish(comp=2, eq=2, reverb=3))),
        ("glottal_vocal_fry", "Vocal Fry", document(
            [glottal(0, glottal_params(glottalJitter=0.03, glottalShimmer=0.2, rdWiggle=0.6,
                                       vocalFryAmount=0.6, subharmonicAmp=0.5, subharmonicOrder=2),
                     clampFactor=0.9, evidenceThreshold=QUICK, harmony=-7)],
            group1=group(vtfMultiplier=0.9, formantExponential=1.1),
            level=3, pol=polish(comp=3, eq=1, reverb=4))),
        ("glottal_psola_clean", "PSOLA Clean", document(
            [glottal(9, glottal_params(), clampFactor=1, evidenceThreshold=QUICK)],
            version=16, pol=polish(comp=1, eq=2, reverb=3))),
        ("glottal_raw_source", "Raw Source", document(
            [glottal(11, glottal_params(tremorDepthSemitones=0.3, tremorMaxFreqHz=6),
                     clampFactor=1, evidenceThreshold=SNAP)],
            group1=group(vtfAlterationAlgo=1, vtfMultiplier=1.2, formantExponential=0.9),
            version=16, level=5, pol=polish(comp=2, eq=3, reverb=6))),
    ])


def fm_pack():
    return ("fm_voices", "FM Voices",
            "Sung notes played by a five-operator FM synthesiser: organ, brass, bells and a growl.", [
        ("fm_drawbar_organ", "Drawbar Organ", document(
            [fm_voice(6, [(1, ratio(16, ampOutDb=-24)), (2, ratio(8, ampOutDb=-15)), (3, ratio(4, ampOutDb=-6)),
                          (4, ratio(2, feedbackIndex=0.05, ampOutDb=-3)), (5, ratio(1, feedbackIndex=0.02, ampOutDb=0))],
                      clampFactor=1, evidenceThreshold=SNAP, lfoType=1, lfoFreq=6)],
            group1=group(chorusEnabled=1, chorusLfoPeriodBeats=2, chorusLfoDepthSec=0.004),
            version=16, level=-6, pol=polish(comp=2, eq=1, reverb=4))),
        ("fm_brass_section", "Brass Section", document(
            [fm_voice(4, [(1, semis(0, 0, ampOutDb=0)), (2, ratio(1, ampOutDb=-6)), (3, ratio(2, modIndex=2.5)),
                          (4, semis(0, 0.03, modIndex=3, feedbackIndex=0.05)), (5, ratio(1.003, modIndex=1.2, feedbackIndex=0.03))],
                      clampFactor=1, evidenceThreshold=QUICK)],
            version=16, level=-6, pol=polish(comp=2, eq=4, reverb=3))),
        ("fm_glass_bells", "Glass Bells", document(
            [fm_voice(5, [(1, fixed(1800, ampOutDb=-12)), (2, ratio(3.5, modIndex=4)), (3, ratio(7.01, ampOutDb=-14)),
                          (4, ratio(1.41, modIndex=1.5, feedbackIndex=0)), (5, ratio(1, feedbackIndex=0.04, ampOutDb=-3))],
                      clampFactor=1, evidenceThreshold=SNAP)],
            version=16, level=-2, pol=polish(comp=1, eq=3, delay=4, reverb=5))),
        ("fm_feedback_growl", "Feedback Growl", document(
            [fm_voice(3, [(4, semis(0, 0.02, feedbackIndex=0.35)), (5, semis(-12, -0.02, feedbackIndex=0.3))],
                      clampFactor=1, evidenceThreshold=SNAP, lfoType=2, lfoFreq=3)],
            group1=group(distortionOn=1, distortionFunction=4, distortionMultiplier=2, distortionPostGain=0.5),
            version=16, level=-2.7, pol=polish(comp=5, eq=4, reverb=6))),
    ])


def chopped_pack():
    return ("chopped_gated", "Chopped & Gated",
            "Tempo-locked gates and steps that turn sustained notes into rhythm.", [
        ("chop_sixteenths", "Sixteenths", document(
            [tuned(1, SNAP, 0)],
            group1=group(chopperOn=1, gateSequencer=GATE_16THS, gateAttackTime=0.02, gateHoldTime=0.35,
                         gateReleaseTime=0.1),
            pol=polish(comp=2, eq=4, delay=3, reverb=6))),
        ("chop_trance_gate", "Trance Gate", document(
            stack([0, 4], strength=1, speed=SNAP, synthesis=1, width=0.5, gains=[0, -5]),
            group1=group(chopperOn=1, gateSequencer=GATE_TRANCE, gateAttackTime=0.01, gateHoldTime=0.3,
                         gateReleaseTime=0.15),
            level=-4, vco=0, pol=polish(comp=2, eq=3, delay=1, reverb=3))),
        ("chop_stutter_harmony", "Stutter Harmony", document(
            [tuned(0.95, QUICK, 0, pan=0.4), tuned(0.95, QUICK, 0, harmony=4, pan=0.7, voiceAdjustmentDb=-4,
                                                  resynthesisGroup=1)],
            group2=group(chopperOn=1, gateSequencer=GATE_STUTTER, gateAttackTime=0.01, gateHoldTime=0.15,
                         gateReleaseTime=0.05),
            grooveTiming=0.1, level=-2, pol=polish(comp=2, eq=4, delay=5, reverb=3))),
        ("chop_arp_steps", "Arp Steps", document(
            [tuned(1, SNAP, 1, sequencer=[1, 0.7, 0.85, 0.7, 1, 0.7, 0.85, 0.6, 1, 0.7, 0.85, 0.7, 1, 0.8, 0.9, 0.65])],
            group1=group(chopperOn=1, gateSequencer=GATE_TRIPLETS, gateAttackTime=0.02, gateHoldTime=1.0,
                         gateReleaseTime=0.1, distortionOn=1, distortionFunction=7, distortionMultiplier=1.5,
                         distortionPostGain=0.3),
            usesArp=1, sequencerLength=16, level=2, vco=0, pol=polish(comp=5, eq=4, delay=2, reverb=6))),
    ])


def character_pack():
    return ("character_fx", "Character FX",
            "Voices with attitude: drive, megaphone, metallic rings, wobble, wide chorus and whispers.", [
        ("fx_warm_drive", "Warm Drive", document(
            [tuned(0.8, QUICK, 0)],
            group1=group(distortionOn=1, distortionFunction=1, distortionMultiplier=4, distortionPostGain=0.3),
            level=-2, pol=polish(comp=3, eq=1, reverb=6))),
        ("fx_megaphone", "Megaphone", document(
            [tuned(0.8, QUICK, 0)],
            group1=group(distortionOn=1, distortionFunction=5, distortionMultiplier=6, distortionPostGain=0.6),
            level=-4.9, pol=polish(comp=4, deess=1, eq=5, reverb=1))),
        ("fx_ring_metal", "Ring Metal", document(
            [tuned(1, SNAP, 0)],
            group1=group(ringModEnabled=1, ringModF0Mul=1.5, ringModUnvoicedFreqMul=400),
            level=-3, pol=polish(comp=2, eq=3, delay=1, reverb=3))),
        ("fx_wobble", "Wobble", document(
            [tuned(0.9, QUICK, 0)],
            group1=group(vibratoEnabled=1, vibratoFrequency=6.5, vibratoDepth=0.6),
            pol=polish(comp=1, eq=2, reverb=3))),
        ("fx_wide_chorus", "Wide Chorus", document(
            [tuned(0.85, QUICK, 0, pan=0.3), tuned(0.85, SMOOTH, 2, pan=0.7, voiceAdjustmentDb=-3)],
            group1=group(chorusEnabled=1, chorusLfoPeriodBeats=6, chorusLfoDepthSec=0.015, chorusWetMixLeftDb=-2,
                         chorusWetMixRightDb=-2, chorusFbLeftDb=-12, chorusFbRightDb=-10),
            pol=polish(comp=1, eq=3, reverb=2))),
        ("fx_whisper", "Whisper", document(
            [voice(synthesisType=3, clampFactor=0, evidenceThreshold=SMOOTH, unvoicedGainDb=3, hiPassNoiseGainDb=2,
                   noiseShiftAmount=200)],
            correction=0, vco=2, level=0.5, pol=polish(comp=2, deess=2, eq=3, reverb=5))),
    ])


def spaces_pack():
    return ("spaces_echoes", "Spaces & Echoes",
            "Tuned voices placed in rooms and echoes: slapback, dotted throws, dub delays and cathedrals.", [
        ("space_slapback", "Slapback", document(
            [tuned(0.8, QUICK, 0)],
            level=-1.5, pol=polish(comp=2, eq=4, reverb=0, delay=delay_section(0.11, 0.13, -12, -14, -8, sync=0)))),
        ("space_dotted_echo", "Dotted Echo", document(
            [tuned(0.9, QUICK, 0)], pol=polish(comp=2, eq=2, delay=4, reverb=3))),
        ("space_dub_throw", "Dub Throw", document(
            [tuned(0.9, QUICK, 0)],
            pol=polish(comp=2, eq=1, reverb=6, delay=delay_section(0.75, 1.5, -3, -4, -6, duck=1, crossover=-12)))),
        ("space_cathedral", "Cathedral", document(
            [tuned(0.8, SMOOTH, 2)],
            level=-2, pol=polish(comp=3, eq=3, reverb=reverb_section(0.35, 0.95, 0.4, 1.0, 80)))),
        ("space_dream_halo", "Dream Halo", document(
            [tuned(0.85, SMOOTH, 0), tuned(0.85, SMOOTH, 0, harmony=7, voiceAdjustmentDb=-12, pan=0.5,
                                           vibratoStrategy=2, vibratoAmplitude=0.1, vibratoFrequency=4.5,
                                           vibratoAttackSec=1)],
            pol=polish(comp=1, eq=eq_section([0, -1, -2, 0, 1, 2, 3], low_cut=120, shelf=3), delay=2,
                       reverb=reverb_section(0.3, 0.85, 0.6, 1.0, 40)))),
    ])


def fix_polish(p):
    """Turns a section record given in place of an index into its custom section."""
    for key in ("compressor", "de_esser", "eq", "delay", "reverb"):
        value = p[key + "_preset"]
        if isinstance(value, dict):
            p["custom_" + key + "_preset"] = value
            p[key + "_preset"] = 42000
    return p


# Effect-only documents: voice effects without correction, the targets of effect references
# (a reference names one of them and brings its own polish).
def chain_only():
    return [
        ("chain_radio_voice", document(
            [voice(clampFactor=0, evidenceThreshold=SMOOTH)], correction=0, vco=2,
            group1=group(distortionOn=1, distortionFunction=2, distortionMultiplier=0.8, distortionPostGain=0.8),
            pol=polish(comp=4, eq=5, reverb=0))),
        ("chain_doubler", document(
            [voice(clampFactor=0, evidenceThreshold=SMOOTH, pan=0.35),
             voice(clampFactor=0, evidenceThreshold=SMOOTH, pan=0.65, stretchCoefficient=1.0, voiceAdjustmentDb=-3)],
            correction=0, vco=2,
            group1=group(chorusEnabled=1, chorusLfoPeriodBeats=3, chorusLfoDepthSec=0.008),
            pol=polish(comp=1, eq=2, reverb=3))),
        ("chain_robot_ring", document(
            [voice(clampFactor=0, evidenceThreshold=SMOOTH)], correction=0, vco=2,
            group1=group(ringModEnabled=1, ringModF0Mul=0.5, distortionOn=1, distortionFunction=8,
                         distortionMultiplier=3, distortionPostGain=0.3),
            level=1, pol=polish(comp=2, eq=4, reverb=6))),
        ("chain_gate_pulse", document(
            [voice(clampFactor=0, evidenceThreshold=SMOOTH)], correction=0, vco=2,
            group1=group(chopperOn=1, gateSequencer=GATE_OFFBEAT, gateAttackTime=0.05, gateHoldTime=0.6,
                         gateReleaseTime=0.2, distortionOn=1, distortionFunction=3, distortionMultiplier=2,
                         distortionPostGain=1),
            level=0.4, pol=polish(comp=2, eq=2, delay=2, reverb=3))),
    ]

# ---------------------------------------------------------------------------------------------
# Output

def dumps(doc):
    """Indented JSON with arrays of numbers kept on one line."""
    text = json.dumps(doc, indent=2, ensure_ascii=False)
    return re.sub(r"\[\s*([-0-9.eE,\s]+?)\s*\]",
                  lambda m: "[" + ", ".join(x.strip() for x in m.group(1).split(",")) + "]", text) + "\n"


def main():
    packs = [natural_pack(), hard_pack(), doubles_pack(), harmony_pack(), vocoder_pack(), synth_pack(),
             glottal_pack(), fm_pack(), chopped_pack(), character_pack(), spaces_pack()]
    expected_sizes = [8, 6, 4, 6, 5, 5, 4, 4, 4, 6, 5]
    sizes = [len(p[3]) for p in packs]
    if sizes != expected_sizes:
        sys.exit("pack sizes %s, expected %s" % (sizes, expected_sizes))

    documents = [(uid, doc) for uid, _, doc in STARTERS]
    for _, _, _, presets in packs:
        documents += [(uid, doc) for uid, _, doc in presets]
    documents += chain_only()
    uids = [uid for uid, _ in documents]
    if len(set(uids)) != len(uids) or len(uids) != 66:
        sys.exit("expected 66 distinct documents, got %d (%d distinct)" % (len(uids), len(set(uids))))
    newer = sum(1 for _, d in documents if d["engineVersion"] == 16)
    if newer != 6:
        sys.exit("expected six documents of engine version 16, got %d" % newer)

    os.makedirs(OUT, exist_ok=True)
    for stale in os.listdir(OUT):
        if stale.endswith(".json") and stale[:-5] not in uids:
            os.remove(os.path.join(OUT, stale))
    for uid, doc in documents:
        fix_polish(doc["polish"])
        with open(os.path.join(OUT, uid + ".json"), "w", encoding="utf-8", newline="\n") as f:
            f.write(dumps(doc))

    catalog = {
        "source": "Generated by tools/presets/make_presets.py",
        "packs": [{
            "sku": "starter",
            "name": "Starter",
            "description": "Five presets to begin with: hard and natural tuning, a chorus, a vocoder and a clean voice.",
            "presets": [{"uid": uid, "name": name} for uid, name, _ in STARTERS],
        }] + [{
            "sku": sku,
            "name": name,
            "description": description,
            "presets": [{"uid": uid, "name": preset_name} for uid, preset_name, _ in presets],
        } for sku, name, description, presets in packs],
        "chain_only": [uid for uid, _ in chain_only()],
    }
    with open(CATALOG, "w", encoding="utf-8", newline="\n") as f:
        f.write(json.dumps(catalog, indent=2, ensure_ascii=False) + "\n")
    print("wrote %d preset documents and the catalog" % len(documents))


if __name__ == "__main__":
    main()
