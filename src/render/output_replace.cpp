/*
 * Builds the temporary name beside a video and moves the finished file over its destination. Each
 * failed rename is sorted by its error number: one that can mean a busy file is logged and waited
 * out, any other is thrown at once. The rename and the clock are passed in, so the same loop
 * serves direct calls, pending outputs and tests without real waiting.
 */
#include "render/output_replace.h"

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include <fmt/format.h>

#include "base/console.h"
#include "base/paths.h"
#include "base/text.h"

namespace qvn::render {

std::string _temp_output_path(std::string_view output_path, std::string_view suffix) {
  const std::string abs = paths::abspath(output_path);
  std::string folder = paths::dirname(abs);
  if (folder.empty()) folder = ".";
  // Only the last extension goes, so clip.final.mov keeps clip.final and the suffix supplies the
  // new ending.
  const std::string stem = paths::splitext(paths::basename(abs)).first;
  return paths::join(folder, "_" + stem + std::string(suffix));
}

int system_rename(const std::string& from, const std::string& to) {
  return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

bool rename_error_can_mean_busy(int error_number) {
  switch (error_number) {
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:
    case EINTR:
      return true;
    default:
      return false;
  }
}

bool _replace_with_retry(const std::string& src, const std::string& dst, std::string_view label, Clock& clock,
                         const RenameCall& rename) {
  constexpr int kAttempts = 6;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    const int err = rename(src, dst);
    if (err == 0) return true;
    const paths::OsError error(err, src, dst);
    // Thrown before the log line and the wait, so a lasting error costs no delay.
    if (!rename_error_can_mean_busy(err)) throw error;
    console::print_line(
        fmt::format("[{}] Output file busy, retrying ({}/{}) ... {}", label, attempt, kAttempts, error.what()));
    console::flush();
    // The waits are 0.5, 1.0, 1.5 s and so on.
    clock.sleep(0.5 * attempt);
  }
  throw std::runtime_error(OUTPUT_FILE_BUSY_MESSAGE);
}

void commit_with_retry(outfile::PendingOutput& output, std::string_view label, Clock& clock,
                       const RenameCall& rename) {
  output.commit([&](const std::filesystem::path& from, const std::filesystem::path& to) {
    // The result can be ignored because failure leaves as an exception, through commit.
    _replace_with_retry(from.string(), to.string(), label, clock, rename);
  });
}

bool _is_mp4_audio_copy_mux_error(std::string_view stderr_text) {
  // Markers must be in lower case, as they are searched for in lowered text.
  static constexpr const char* kMarkers[] = {
      "codec not currently supported in container",
      "could not find tag for codec",
      "incompatible with output codec id",
      "muxer does not support codec",
  };
  const std::string detail = text::lower(stderr_text);
  for (const char* marker : kMarkers) {
    if (detail.find(marker) != std::string::npos) return true;
  }
  return false;
}

}  // namespace qvn::render
