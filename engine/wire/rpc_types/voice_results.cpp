#include "engine/wire/rpc_types/voice_results.h"

#include "engine/wire/rpc_types/writer_impl.h"

using namespace rovedizi::rpc_types;
ROVEDIZI_RESULT_WRITER(VoiceCapabilities)
ROVEDIZI_RESULT_WRITER(VoicePreparation)
ROVEDIZI_RESULT_WRITER(VoiceMediaReport)
ROVEDIZI_RESULT_WRITER(VoiceSessionState)
ROVEDIZI_RESULT_WRITER(VoiceEvent)
