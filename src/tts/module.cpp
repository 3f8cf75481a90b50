/*
 * Keeps the FFmpeg path in a function-local static, initialised once even across threads.
 */
#include "tts/module.h"

#include "runtime/ffmpeg_utils.h"

namespace qvn::tts {

const std::string& ffmpeg_exe() {
  static const std::string exe = runtime::get_ffmpeg_exe();
  return exe;
}

}  // namespace qvn::tts
