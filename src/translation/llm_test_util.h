// Shared pieces of the translator tests: the chat fake, a clock and the
// console, with translator options wired to the clock and a cloud that is
// never reached.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "runtime/cloud_manager.h"
#include "testing/console_capture.h"
#include "testing/fake_chat.h"
#include "translation/llm.h"

namespace qvn::translation::test {

// "stem 0", "stem 1", ...
inline std::vector<std::string> numbered(std::size_t n, std::string_view stem = "line") {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(fmt::format("{} {}", stem, i));
  return out;
}

class TranslatorFixture : public ::testing::Test {
 protected:
  LLMTranslator::Options options() {
    LLMTranslator::Options o;
    o.cloud = &cloud;
    o.clock = &clock;
    return o;
  }

  runtime::CloudManager cloud{"http://127.0.0.1:9"};
  FakeClock clock;
  testing::ConsoleCapture console;
  testing::FakeChatService chat{"sk-test"};
};

}  // namespace qvn::translation::test
