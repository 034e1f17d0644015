#pragma once
// The FM generator's preset values inside a voice's GlottalSynthParams: the architecture's
// routing of the five operators and the "fmVoiceParams" JSON object.

#include <stdint.h>

struct cJSON;
struct GlottalSynthParams;

#define FM_ARCHITECTURE_COUNT 7

/** The operator targets of an architecture 0..6 (-1 idle, 0 sounds, k > 0 modulates operator
    k), in operator order; false, with targets untouched, for any other architecture. */
bool fm_voice_params_architecture_targets (int32_t architecture, int32_t targets[5]);

/** Routes the operators for the record's fmArchType: sets each operator's target and its
    modulator flag (target > 0). An architecture outside 0..6 leaves the routing as it is. */
void fm_voice_params_set_routing (GlottalSynthParams* params);

/** The "fmVoiceParams" object, a new JSON object owned by the caller (null when params is null
    or memory runs out): "fmArchType" and "operators", one object for each operator whose target
    is 0 or more. With routing clear the targets are the operators' own (as the FM voice set
    them); with routing set they are those of the record's fmArchType. */
cJSON* fm_voice_params_to_json (const GlottalSynthParams* params, int32_t routing);
