// placeholder
#include "voicing_model.h"

const char* const voicing_model_identifier = "placeholder";
const float voicing_model_centre[VOICING_MODEL_FEATURES] = {
    -63.046383f, 2646.235f, 0.6497127f, 5.944607f, 0.022120234f, 5.7996206f, 0.5541126f, 0.31922534f, 0.53352475f, 0.0029992042f, 2134.5315f
};
const float voicing_model_scale[VOICING_MODEL_FEATURES] = {
    22.459074f, 1257.8722f, 0.24663027f, 6.144748f, 0.0904388f, 6.5388556f, 0.2203878f, 0.24616204f, 0.27145943f, 3.5972297f, 1063.2544f
};
// The static_asserts in voicing_model.h check the element counts of this array and of
// voicing_model_w2 against the layer widths, so the declared sizes and the model macros must
// change together.
const float voicing_model_w1[VOICING_MODEL_FEATURES * VOICING_MODEL_HIDDEN1] = {};
const float voicing_model_b1[VOICING_MODEL_HIDDEN1] = {};
const float voicing_model_w2[VOICING_MODEL_HIDDEN1 * VOICING_MODEL_HIDDEN2] = {};
const float voicing_model_b2[VOICING_MODEL_HIDDEN2] = {};
const float voicing_model_w3[VOICING_MODEL_HIDDEN2] = {};
const float voicing_model_b3 = 0.0f;
