// Real-time factor of the engine playing built-in voice-preset documents at 48 kHz in blocks of
// 512: the Hard Tune starter and the documents with the most voices.
#include "bench_support.h"
#include "engine_test_support.h"
#include "preset_io.h"
#include "vocoder.h"

#include <cJSON.h>

#include <fstream>
#include <sstream>
#include <string>

namespace
{
const char* const kDocuments[] = { "hard_autotune", "harmony_choir", "zarmik_major_chorus", "vocoder_string_machine" };

void BM_PresetRealTimeFactor (benchmark::State& state)
{
    const std::string name = kDocuments[state.range (0)];
    state.SetLabel (name);
    std::ifstream file (std::string (KESTRUNEL_PRESET_DOCUMENTS) + "/" + name + ".json");
    std::stringstream text;
    text << file.rdbuf();
    engine_test::ScopedFlushToZero ftz;
    engine_test::ScopedEngine e (48000, 512);
    cJSON* root = cJSON_Parse (text.str().c_str());
    if (e.v == nullptr || root == nullptr || ! preset_io_load_preset (e.v, root))
    {
        cJSON_Delete (root);
        state.SkipWithError ("the document did not load");
        return;
    }
    cJSON_Delete (root);
    vocoder_set_free_running (e.v, 1);
    bench_support::runRealTimeFactor (state, e.v, 512, 48000);
}
BENCHMARK (BM_PresetRealTimeFactor)->DenseRange (0, 3);
} // namespace
