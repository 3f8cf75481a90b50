// Stand-ins for a user's own local inference services, for the set-up demo
// (never for tests): on one loopback port it answers transcription with the
// lines and times the demo clip was made from (it does not listen), chat
// completions by translating each line offline with apertium (eng-spa),
// and clone speech by speaking the text with espeak-ng's Spanish voice.
//
//   demo_local_services --transcript FILE --port-file FILE
//
// FILE given to --transcript holds {"segments": [...]}; the chosen port is
// written to the port file once the server listens. Runs until killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <httplib.h>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/text.h"

namespace {

using qvn::json::Json;
namespace fs = std::filesystem;

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// English text into Spanish, or the text unchanged when apertium fails.
std::string to_spanish(const std::string& english) {
  qvn::proc::Options options;
  options.output = qvn::proc::Output::Separate;
  options.input = english;
  const qvn::proc::Result r = qvn::proc::run({"apertium", "-u", "eng-spa"}, options);
  const std::string out = qvn::text::strip(r.output);
  return r.ok() && !out.empty() ? out : english;
}

Json chat_reply(const std::string& content) {
  return Json{{"id", "demo"},
              {"object", "chat.completion"},
              {"choices", Json::array({Json{{"index", 0},
                                            {"message", {{"role", "assistant"}, {"content", content}}},
                                            {"finish_reason", "stop"}}})}};
}

// The translator's requests: a JSON list of cues on the last line of the
// last user message ("src" to translate, "draft" to polish, "current" to
// shorten), a single "Text: ..." or the background brief.
std::string chat_content(const Json& body) {
  std::string user;
  for (const Json& m : body.value("messages", Json::array())) {
    if (m.is_object() && m.value("role", "") == "user" && m.contains("content") && m["content"].is_string()) {
      user = m["content"].get<std::string>();
    }
  }
  const std::size_t lf = user.rfind('\n');
  try {
    const Json items = qvn::json::parse(lf == std::string::npos ? user : user.substr(lf + 1));
    if (items.is_array()) {
      Json out = Json::array();
      for (const Json& item : items) {
        if (item.is_object() && item.contains("draft")) {
          out.push_back(item["draft"]);
        } else if (item.is_object() && item.contains("current")) {
          out.push_back(item["current"]);
        } else {
          const Json& src = item.is_object() && item.contains("src") ? item["src"] : item;
          out.push_back(to_spanish(src.is_string() ? src.get<std::string>() : src.dump()));
        }
      }
      return qvn::json::dumps(out);
    }
  } catch (const std::exception&) {
  }
  constexpr std::string_view kText = "\n\nText: ";
  const std::size_t start = user.find(kText);
  const std::size_t end = user.rfind("\n\n");
  if (start != std::string::npos && end != std::string::npos && end > start + kText.size()) {
    return to_spanish(user.substr(start + kText.size(), end - start - kText.size()));
  }
  return "A short demonstration clip: a greeting, a remark on the weather and a farewell.";
}

// The text spoken by espeak-ng's Spanish voice, as WAV bytes.
std::string speak_spanish(const std::string& text) {
  const std::string wav = qvn::files::make_unique_file(qvn::files::system_temp_dir(), "demo-tts-", ".wav");
  qvn::proc::Options options;
  options.output = qvn::proc::Output::Separate;
  options.input = text;
  const qvn::proc::Result r = qvn::proc::run({"espeak-ng", "-v", "es", "-w", wav, "--stdin"}, options);
  std::string bytes;
  if (r.ok()) {
    try {
      bytes = qvn::files::read_all(wav);
    } catch (const std::exception&) {
    }
  }
  ::unlink(wav.c_str());
  return bytes;
}

void json_answer(httplib::Response& res, const Json& value, int status = 200) {
  res.status = status;
  res.set_content(qvn::json::dumps(value), "application/json");
}

}  // namespace

int main(int argc, char** argv) {
  std::string transcript_file;
  std::string port_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--transcript") transcript_file = argv[i + 1];
    else if (name == "--port-file") port_file = argv[i + 1];
  }
  if (transcript_file.empty() || port_file.empty()) {
    std::cerr << "usage: demo_local_services --transcript FILE --port-file FILE\n";
    return 2;
  }
  const Json transcript = qvn::json::parse_file(transcript_file);

  httplib::Server server;
  server.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (ends_with(req.path, "/audio/transcriptions")) {
      if (!req.has_file("file")) return json_answer(res, Json{{"error", "no file part"}}, 400);
      return json_answer(res, transcript);
    }
    if (ends_with(req.path, "/chat/completions")) {
      Json body;
      try {
        body = qvn::json::parse(req.body);
      } catch (const std::exception&) {
        return json_answer(res, Json{{"error", "body is no JSON"}}, 400);
      }
      return json_answer(res, chat_reply(chat_content(body)));
    }
    if (ends_with(req.path, "/tts/generate")) {
      if (!req.has_file("text") || !req.has_file("reference_audio")) {
        return json_answer(res, Json{{"error", "text and reference_audio are required"}}, 422);
      }
      const std::string audio = speak_spanish(req.get_file_value("text").content);
      if (audio.empty()) return json_answer(res, Json{{"error", "speech failed"}}, 500);
      res.set_content(audio, "audio/wav");
      return;
    }
    json_answer(res, Json{{"error", "not found"}}, 404);
  });
  server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    if (ends_with(req.path, "/models")) return json_answer(res, Json{{"data", Json::array({{{"id", "demo"}}})}});
    // The clone-speech capabilities: the voice it offers and the one
    // language it speaks, in the declared-capability shape.
    json_answer(res, Json{{"data", Json::array({{{"id", "demo-voice"}}})},
                          {"capabilities",
                           {{"languages",
                             {{"mode", "list"},
                              {"items", Json::array({{{"language", "Spanish"}, {"request_value", "es"}}})}}}}}});
  });

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "demo_local_services: cannot listen on 127.0.0.1\n";
    return 1;
  }
  {
    const std::string temp = port_file + ".tmp";
    std::ofstream(temp) << port << "\n";
    fs::rename(temp, port_file);
  }
  server.listen_after_bind();
  return 0;
}
