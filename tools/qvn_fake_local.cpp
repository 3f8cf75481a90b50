// The fake local inference service of the tests, for manual runs: serves
// chat completions, transcription, the model list and the clone-speech
// routes on a loopback port, prints its base URL, and stops when standard
// input closes (or on SIGINT/SIGTERM).
//
//   qvn_fake_local [--https] [--echo] [--latency SECONDS] [--models ID,ID...]
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_local_service.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_signal(int) { g_stop = 1; }

std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

int usage() {
  std::fprintf(stderr, "usage: qvn_fake_local [--https] [--echo] [--latency SECONDS] [--models ID,ID...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  qvn::testing::FakeLocalService::Options options;
  bool echo = false;
  double latency = 0;
  std::vector<std::string> models;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--https") {
      options.https = true;
    } else if (arg == "--echo") {
      echo = true;
    } else if (arg == "--latency" && i + 1 < argc) {
      latency = std::strtod(argv[++i], nullptr);
    } else if (arg == "--models" && i + 1 < argc) {
      models = split_commas(argv[++i]);
    } else {
      return usage();
    }
  }
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);
  std::signal(SIGPIPE, SIG_IGN);

  qvn::testing::FakeLocalService service(options);
  service.set_echo(echo);
  service.set_latency(latency);
  if (!models.empty()) service.set_models(models);
  std::printf("%s\n", service.url("/v1").c_str());
  std::fflush(stdout);

  while (!g_stop) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&p, 1, 200);
    if (ready > 0) {
      char buffer[256];
      if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
    }
  }
  return 0;
}
