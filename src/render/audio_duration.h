// The media probes of the render steps: the shared ones of the runtime.
#pragma once

#include "render/ffmpeg_runner.h"
#include "runtime/media_probe.h"

namespace qvn::render {

using runtime::format_duration;
using runtime::get_audio_duration;
using runtime::probe_media;

}  // namespace qvn::render
