// A misbehaving FFmpeg (or FFprobe) for tests, steered by the environment:
//   FAKE_FFMPEG_RECORD        append {"cwd": ..., "argv": [...]} as one line to this file
//   FAKE_FFMPEG_STDOUT        written to standard output
//   FAKE_FFMPEG_STDERR        written to standard error (bytes as given)
//   FAKE_FFMPEG_STDERR_LINES  N: "error line 1" ... "error line N", then blank lines
//   FAKE_FFMPEG_OUTPUT_BYTES  N: the last argument becomes a file of N zero bytes (sparse)
//   FAKE_FFMPEG_SLEEP_MS      sleep this long before ending
//   FAKE_FFMPEG_SIGNAL        end by this signal
//   FAKE_FFMPEG_EXIT          exit status (default 0)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

void put(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* record = env("FAKE_FFMPEG_RECORD")) {
    nlohmann::json line = {{"cwd", std::filesystem::current_path().string()}, {"argv", nlohmann::json::array()}};
    for (int i = 1; i < argc; ++i) line["argv"].push_back(argv[i]);
    std::ofstream(record, std::ios::app) << line.dump() << "\n";
  }
  if (const char* out = env("FAKE_FFMPEG_STDOUT")) put(1, out);
  if (const char* err = env("FAKE_FFMPEG_STDERR")) put(2, err);
  if (const char* lines = env("FAKE_FFMPEG_STDERR_LINES")) {
    std::string text;
    for (int i = 1, n = std::atoi(lines); i <= n; ++i) text += "error line " + std::to_string(i) + "\n";
    put(2, text + "\n  \n\n");
  }
  if (const char* bytes = env("FAKE_FFMPEG_OUTPUT_BYTES"); bytes && argc > 1) {
    int fd = ::open(argv[argc - 1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      if (::ftruncate(fd, std::atoll(bytes)) != 0) return 70;
      ::close(fd);
    }
  }
  if (const char* ms = env("FAKE_FFMPEG_SLEEP_MS")) std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms)));
  if (const char* sig = env("FAKE_FFMPEG_SIGNAL")) {
    std::signal(std::atoi(sig), SIG_DFL);
    std::raise(std::atoi(sig));
  }
  const char* status = env("FAKE_FFMPEG_EXIT");
  return status ? std::atoi(status) : 0;
}
