/*
 * Pins how Deepgram replies become timed text segments, mostly by comparing the whole dumped JSON,
 * so member order and the integer or float form of a time count as well as the values. The parse
 * tests walk the order in which a reply is read: paragraph sentences, then utterances, then the
 * bare transcript, and an error when none of them holds text. Others cover the cleaning of texts
 * on its own: trimming, Python-style conversion of other values and the removal of spaces in
 * Chinese. The direct route is compared with the parse route and differs for a reply without
 * channels.
 */
#include "asr/deepgram_normalize.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "base/json.h"

namespace qvn::asr {
namespace {

json::Json J(const char* text) { return json::parse(text); }

// Returns the message of the std::runtime_error that parsing raises, or a marker when it raises
// nothing. An exception of another type is not caught here and fails the calling test.
std::string error_of(const json::Json& reply, std::string_view lang = "en", bool paragraphs = true) {
  try {
    _deepgram_parse_dict_response(reply, lang, paragraphs);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

// A reply shaped like a Nova-3 pre-recorded answer with paragraphs,
// utterances and diarised words.
const char* kReply = R"({
  "metadata": {"request_id": "5d3f1c2a", "duration": 12.48, "channels": 1},
  "results": {
    "channels": [{
      "alternatives": [{
        "transcript": "Welcome back to the show. Today we talk about open models. Where do I download them?",
        "confidence": 0.9982,
        "words": [{"word": "welcome", "start": 0.08, "end": 0.48, "speaker": 0}],
        "paragraphs": {
          "transcript": "\nSpeaker 0: Welcome back ...",
          "paragraphs": [
            {"sentences": [
               {"text": "Welcome back to the show.", "start": 0.08, "end": 1.2345},
               {"text": "Today we talk about open models.", "start": 1.52, "end": 3.9}],
             "speaker": 0, "num_words": 11, "start": 0.08, "end": 3.9},
            {"sentences": [{"text": "  Where do I download them?  ", "start": 4.4, "end": 6.0}],
             "speaker": 1, "num_words": 5, "start": 4.4, "end": 6.0}
          ]
        }
      }]
    }],
    "utterances": [
      {"start": 0.08, "end": 3.9, "confidence": 0.99, "channel": 0, "transcript": "Welcome back to the show. Today we talk about open models.", "speaker": 0, "id": "a1"},
      {"start": 4.4, "end": 6.0, "confidence": 0.97, "channel": 0, "transcript": "Where do I download them?", "speaker": 1, "id": "a2"}
    ]
  }
})";

TEST(DeepgramParse, PrefersSentencesThenUtterances) {
  // Both calls read the same reply and differ only in the paragraphs flag, which gives three
  // sentences or two utterances. The speaker is null although the reply names speakers 0 and 1,
  // the time 1.2345 is not rounded, and the padded third sentence comes out trimmed.
  const json::Json reply = J(kReply);
  EXPECT_EQ(json::dumps(_deepgram_parse_dict_response(reply, "en")),
            R"([{"start": 0.08, "end": 1.2345, "text": "Welcome back to the show.", "speaker": null}, )"
            R"({"start": 1.52, "end": 3.9, "text": "Today we talk about open models.", "speaker": null}, )"
            R"({"start": 4.4, "end": 6.0, "text": "Where do I download them?", "speaker": null}])");
  EXPECT_EQ(json::dumps(_deepgram_parse_dict_response(reply, "en", false)),
            R"([{"start": 0.08, "end": 3.9, "text": "Welcome back to the show. Today we talk about open models.", "speaker": null}, )"
            R"({"start": 4.4, "end": 6.0, "text": "Where do I download them?", "speaker": null}])");
}

TEST(DeepgramParse, FallsThroughBlankStages) {
  // Blank sentences give way to the utterances.
  json::Json reply = J(R"({"results": {"channels": [{"alternatives": [{"transcript": "x",
      "paragraphs": {"paragraphs": [{"sentences": [{"text": "  ", "start": 1, "end": 2}, 7]}, "junk"]}}]}],
      "utterances": [{"transcript": "你好 世界", "start": 0.5, "end": 1.5}, "junk", {"transcript": "", "start": 2}]}})");
  // The utterance "junk" and the one with an empty transcript yield nothing, so a single segment
  // is left. zh-CN loses the space between the two words while ja keeps it: the removal depends on
  // the language.
  EXPECT_EQ(json::dumps(_deepgram_parse_dict_response(reply, "zh-CN")),
            R"([{"start": 0.5, "end": 1.5, "text": "你好世界", "speaker": null}])");
  EXPECT_EQ(json::dumps(_deepgram_parse_dict_response(reply, "ja")),
            R"([{"start": 0.5, "end": 1.5, "text": "你好 世界", "speaker": null}])");

  // No utterances and no paragraphs: the whole transcript, spaces kept, no
  // speaker member, integer zero times.
  reply = J(R"({"results": {"channels": [{"alternatives": [{"transcript": " 你好 世界 "}]}], "utterances": []}})");
  // The inner space survives even under zh-CN, unlike in the sentence and utterance stages; only
  // the outer ones are trimmed.
  EXPECT_EQ(json::dumps(_deepgram_parse_dict_response(reply, "zh-CN")), R"([{"start": 0, "end": 0, "text": "你好 世界"}])");
}

TEST(DeepgramParse, SentenceTimesAndSpaces) {
  json::Json reply = J(R"({"results": {"channels": [{"alternatives": [{"paragraphs": {"paragraphs": [
      {"sentences": [{"text": "我们 今天 聊 模型"}, {"text": "好的", "start": 1.2345, "end": null}]}]}}]}]}})");
  // A missing time becomes the integer 0, but one that is present and null stays null: the first
  // sentence has neither member, the second an explicit null end. zh-TW drops spaces just as zh-CN
  // does.
  EXPECT_EQ(json::dumps(_deepgram_parse_dict_response(reply, "zh-TW")),
            R"([{"start": 0, "end": 0, "text": "我们今天聊模型", "speaker": null}, )"
            R"({"start": 1.2345, "end": null, "text": "好的", "speaker": null}])");
}

TEST(DeepgramParse, NoRecognizableSpeech) {
  const std::string no_speech(DEEPGRAM_NO_SPEECH_ERROR);
  EXPECT_EQ(no_speech, "Deepgram returned no recognizable speech");
  // Each reply breaks the path to the text at a different point: no results, a wrong type in place
  // of an object or list, an empty list, or a transcript of spaces. All must end in this one
  // error, not in a JSON type error.
  for (const char* reply : {
           R"({})", R"([])", R"({"results": []})", R"({"results": {"channels": []}})",
           R"({"results": {"channels": {}}})",
           R"({"results": {"channels": [{"alternatives": [{"transcript": "   "}]}]}})",
           R"({"results": {"channels": [{"alternatives": []}], "utterances": []}})",
           R"({"results": {"channels": ["x"]}})",
           R"({"results": {"channels": [{"alternatives": [{}]}]}})",
       }) {
    EXPECT_EQ(error_of(J(reply)), no_speech) << reply;
  }
  EXPECT_EQ(error_of(J("null")), no_speech);
}

TEST(DeepgramNormalize, KeepsOrderAndOtherMembers) {
  // Four of the eleven elements remain. null, 0, false and "" are dropped like Python's falsy
  // values, whereas 5, true and 1.5 become "5", "True" and "1.5". U+3000 counts as blank, so the
  // last element goes too.
  json::Json in = J(R"([{"start": 1, "text": "  a  ", "x": [1]}, "junk", {"text": null}, {"text": 0}, {"text": false},
      {"text": ""}, {"start": 2}, {"text": 5, "end": 3}, {"text": true}, {"text": 1.5}, {"text": " \u3000 "}])");
  EXPECT_EQ(json::dumps(_normalize_deepgram_segments(in)),
            R"([{"start": 1, "text": "a", "x": [1]}, {"text": "5", "end": 3}, {"text": "True"}, {"text": "1.5"}])");
  // An object in place of the list gives an empty list without an error; the require variant is
  // the one that throws when no segment is left.
  EXPECT_EQ(_normalize_deepgram_segments(json::Json::object()), json::Json::array());
  EXPECT_THROW(_require_deepgram_segments(J(R"([{"text": "  "}])")), std::runtime_error);
  EXPECT_EQ(_require_deepgram_segments(J(R"([{"text": "ok"}])")).size(), 1u);
}

TEST(DeepgramParse, ChineseSpacesKeepLatinWordsApart) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"我们 今天 聊 模型", "我们今天聊模型"},
      {"用 Hugging Face 的 模型", "用Hugging Face的模型"},
      {"GPT  4 很 强", "GPT 4很强"},           // a run of spaces keeps one
      {"版本 3 发布", "版本3发布"},
      {"  Café Noir  ", "Café Noir"},          // Latin letters beyond ASCII count
      {"模型 。 OK", "模型。OK"},
      {"Привет мир", "Приветмир"},             // only the Latin script is kept apart
      {"a\u3000b", "a\u3000b"},               // only ASCII spaces go
      {"", ""},
  };
  // In these cases a space survives only with Latin letters or digits on both sides: "GPT  4"
  // keeps one space, while "3 发布" keeps none.
  for (const auto& [in, out] : cases) EXPECT_EQ(_drop_cjk_spaces(in), out) << in;

  const json::Json reply = J(R"({"results": {"channels": [{"alternatives": [{"paragraphs": {"paragraphs": [
      {"sentences": [{"text": "用 Hugging Face 的 模型", "start": 1, "end": 2}]}]}}]}]}})");
  // The same sentence under two languages shows that parsing removes the spaces for zh-CN and
  // leaves them for en.
  EXPECT_EQ(_deepgram_parse_dict_response(reply, "zh-CN")[0]["text"], "用Hugging Face的模型");
  EXPECT_EQ(_deepgram_parse_dict_response(reply, "en")[0]["text"], "用 Hugging Face 的 模型");
}

TEST(DeepgramParse, DirectRouteReadsUtterancesWithoutChannels) {
  const json::Json no_channels = J(R"({"results": {"utterances": [{"transcript": "你 好 AI 世界", "start": 1.5, "end": 2}]}})");
  // The parse route needs channels to accept a reply, even when its utterances hold text; the
  // direct route reads those utterances.
  EXPECT_EQ(error_of(no_channels), "Deepgram returned no recognizable speech");
  EXPECT_EQ(json::dumps(_deepgram_direct_segments(no_channels, "zh-CN")),
            R"([{"start": 1.5, "end": 2, "text": "你好AI世界", "speaker": null}])");
  // Otherwise both readings agree.
  for (const char* reply : {kReply, R"({"results": {"channels": [{"alternatives": [{"transcript": " a b "}]}]}})"}) {
    // kReply exercises the sentence and utterance stages through the flag; the second reply has
    // only a transcript, so both flag values end at the last stage.
    for (bool paragraphs : {true, false}) {
      EXPECT_EQ(_deepgram_direct_segments(J(reply), "en", paragraphs), _deepgram_parse_dict_response(J(reply), "en", paragraphs));
    }
  }
  for (const char* reply : {R"({})", R"({"results": {}})", R"({"results": {"channels": [], "utterances": []}})"}) {
    EXPECT_THROW(_deepgram_direct_segments(J(reply), "en"), std::runtime_error) << reply;
  }
}

// Replies read with exact big integers: a number beyond 64 bits and texts
// Python escapes read as Python writes them.
TEST(DeepgramNormalize, OddTextValuesTakePythonForms) {
  json::ReadOptions exact;
  exact.exact_big_integers = true;
  // 18446744073709551616 is 2 to the power of 64, one more than the largest unsigned 64-bit
  // integer.
  const json::Json segments = json::parse(
      R"([{"text": 18446744073709551616}, {"text": ["\u3000", -100000000000000000000000000000]},
          {"text": {"k": "it's\u00a0"}}])",
      exact);
  // Lists and objects take the form of Python's repr: U+3000 and U+00A0 appear as escapes, and a
  // text with an apostrophe is put in double quotes. The doubled backslashes come from dumping the
  // result as JSON.
  EXPECT_EQ(json::dumps(_normalize_deepgram_segments(segments)),
            R"([{"text": "18446744073709551616"}, {"text": "['\\u3000', -100000000000000000000000000000]"}, )"
            R"({"text": "{'k': \"it's\\xa0\"}"}])");
  const json::Json reply = json::parse(
      R"({"results": {"channels": [{"alternatives": [{"paragraphs": {"paragraphs": [{"sentences": [
          {"text": 123456789012345678901234567890, "start": 0.5, "end": 1}]}]}}]}]}})",
      exact);
  // A sentence's text goes through the same conversion while parsing, and all 30 digits must
  // survive it.
  EXPECT_EQ(json::dumps(_deepgram_parse_dict_response(reply, "en", true)),
            R"([{"start": 0.5, "end": 1, "text": "123456789012345678901234567890", "speaker": null}])");
}

}  // namespace
}  // namespace qvn::asr
