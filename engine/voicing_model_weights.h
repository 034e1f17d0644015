#pragma once
// Trained weights of the voicing network (11-64-32-1): written by tools/voicing/train.py.

extern const char* const voicing_model_identifier;
extern const float voicing_model_w1[11 * 64]; // row j: the 64 weights of input j
extern const float voicing_model_b1[64];
extern const float voicing_model_w2[64 * 32]; // row i: the 32 weights of layer-1 unit i
extern const float voicing_model_b2[32];
extern const float voicing_model_w3[32];
extern const float voicing_model_b3;
