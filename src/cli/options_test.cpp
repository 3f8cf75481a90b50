/*
 * Pins down the command-line parser by feeding it argument lists and looking at which of the two
 * outcomes comes back. Successful parses go through one helper that unwraps the options, so those
 * tests compare plain fields. Usage errors and help requests are unwrapped in place, and their
 * status, stream flag and text are checked together. The cases share no state and the parser runs
 * in the test process, because it returns an exit request and does not end the process itself.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace qvn::cli {
namespace {

// A parse that asks for an exit is recorded as a failure but does not stop the caller, which goes
// on with default options. The first message to read is therefore this one, not the field
// mismatches that follow it.
CliOptions parse_ok(std::vector<std::string> args) {
  ParseOutcome out = parse_options(args);
  if (auto* exit = std::get_if<ParseExit>(&out)) {
    ADD_FAILURE() << "unexpected exit " << exit->status << ": " << exit->text;
    return {};
  }
  return std::get<CliOptions>(out);
}

TEST(CliOptions, DefaultsFollowTheTable) {
  CliOptions o = parse_ok({"--action", "asr"});
  EXPECT_EQ(o.action, "asr");
  EXPECT_FALSE(o.input.has_value());
  EXPECT_FALSE(o.json);
  EXPECT_EQ(o.asr, "auto");
  EXPECT_EQ(o.tts_service, "indextts2");
  EXPECT_EQ(o.strategy, "auto_speedup");
  EXPECT_EQ(o.performance_profile, "balanced");
  EXPECT_EQ(o.batch_size, 5);
  EXPECT_EQ(o.speaker_count, 0);
  EXPECT_DOUBLE_EQ(o.bgm_volume, 0.3);
  EXPECT_DOUBLE_EQ(o.tts_volume, 1.2);
  EXPECT_EQ(o.subtitle_mode, "burn");
  EXPECT_EQ(o.subtitle_style, "");
  EXPECT_EQ(o.keywords, "");
  EXPECT_FALSE(o.usage_stage.has_value());
  EXPECT_FALSE(o.start.has_value());
  EXPECT_TRUE(is_true(o.smart_format));
  EXPECT_TRUE(is_true(o.vocal_sep_gpu));
  EXPECT_FALSE(is_true(o.vocal_separation));
  EXPECT_FALSE(is_true(o.force_serial_tts));
}

TEST(CliOptions, ArgumentForms) {
  // Several rules meet in one list: "--act" and "--inp" are unique prefixes, "-1.5" as a separate
  // argument passes for a negative number, and " 12 " loses its blanks and becomes 12. A value
  // starting with a hyphen that is no number, such as "-dash", needs the "=" form.
  CliOptions o = parse_ok({"--act=merge", "--input", "a b.mp4", "--start", "-1.5", "--duration=-.5",
                           "--text=-dash", "--json", "--json", "--speaker", "7", "--batch_size", " 12 ",
                           "--output", "", "--model_dir", "x", "--performance_profile", "fast",
                           "--usage_stage", "tts", "--inp", "second.mp4", "--tts_volume", "nan"});
  EXPECT_EQ(o.action, "merge");
  EXPECT_EQ(o.input, "second.mp4");  // the last value wins
  EXPECT_DOUBLE_EQ(*o.start, -1.5);
  EXPECT_DOUBLE_EQ(*o.duration, -0.5);
  EXPECT_EQ(o.text, "-dash");
  EXPECT_TRUE(o.json);
  EXPECT_EQ(o.speaker, "7");  // written in full: never --speaker_count
  EXPECT_EQ(o.speaker_count, 0);
  EXPECT_EQ(o.batch_size, 12);
  EXPECT_EQ(o.output, "");
  EXPECT_EQ(o.performance_profile, "fast");
  EXPECT_EQ(o.usage_stage, "tts");
  EXPECT_TRUE(std::isnan(o.tts_volume));
}

TEST(CliOptions, ValueWithBlankOrLoneHyphenIsAValue) {
  // A separate argument starting with a hyphen is still a value when it contains a blank or is the
  // hyphen alone. After "=" even text that looks like a long option is taken as it stands.
  CliOptions o = parse_ok({"--action", "x", "--text", "-a b", "--lang", "-", "--input=--x y"});
  EXPECT_EQ(o.text, "-a b");
  EXPECT_EQ(o.lang, "-");
  EXPECT_EQ(o.input, "--x y");
}

TEST(CliOptions, YesNoTexts) {
  struct Case {
    const char* text;
    bool value;
  };
  for (Case c : {Case{"True", true}, Case{"TRUE", true}, Case{"true", true}, Case{"tRuE", true},
                 Case{"1", false}, Case{"yes", false}, Case{"", false}, Case{"true ", false},
                 Case{"False", false}}) {
    // The "=" form keeps the text in one argument, so the empty case becomes "--smart_format=" and
    // still gives a value. The parser accepts every text here; the blank in "true " is kept, which
    // makes it false.
    CliOptions o = parse_ok({"--action", "asr", "--smart_format=" + std::string(c.text)});
    EXPECT_EQ(is_true(o.smart_format), c.value) << c.text;
  }
}

TEST(CliOptions, UsageErrorsExitTwoOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    const char* reason;
  };
  // Near misses show the borders: "-1e5" is refused as a separate value although "-1.5" is
  // accepted elsewhere, and choices are case-sensitive, so "Fast" fails where "fast" passes.
  // "--spe" fits two options and stays ambiguous, while the full "--speaker" does not.
  const std::vector<Case> cases = {
      {{}, "the following arguments are required: --action"},
      {{"--input", "a"}, "the following arguments are required: --action"},
      {{"--action", "x", "--bogus"}, "unrecognized arguments: --bogus"},
      {{"--action", "x", "stray"}, "unrecognized arguments: stray"},
      {{"--self-check"}, "unrecognized arguments: --self-check"},
      {{"--action", "x", "--s", "1"}, "ambiguous option: --s could match"},
      {{"--action", "x", "--spe=1"}, "ambiguous option: --spe could match --speaker_count, --speaker"},
      {{"--action", "x", "--json=1"}, "argument --json: ignored explicit argument '1'"},
      {{"--action", "x", "--json="}, "argument --json: ignored explicit argument ''"},
      {{"--action", "x", "--batch_size", "5.0"}, "argument --batch_size: invalid int value: '5.0'"},
      {{"--action", "x", "--speaker_count", "two"}, "argument --speaker_count: invalid int value: 'two'"},
      {{"--action", "x", "--start", "soon"}, "argument --start: invalid float value: 'soon'"},
      {{"--action", "x", "--performance_profile", "Fast"}, "argument --performance_profile: invalid choice: 'Fast'"},
      {{"--action", "x", "--performance_profile", "quality"}, "argument --performance_profile: invalid choice: 'quality' (choose from 'compatible', 'balanced', 'fast')"},
      {{"--action", "x", "--subtitle_mode", "soft"}, "argument --subtitle_mode: invalid choice: 'soft'"},
      {{"--action", "x", "--usage_stage", "llm"}, "argument --usage_stage: invalid choice: 'llm'"},
      {{"--action"}, "argument --action: expected one argument"},
      {{"--action", "x", "--text", "-dash"}, "argument --text: expected one argument"},
      {{"--action", "x", "--start", "-1e5"}, "argument --start: expected one argument"},
      {{"--action", "x", "-x"}, "unrecognized arguments: -x"},
      // The first error wins, also over a later help request.
      {{"--bogus", "--help"}, "unrecognized arguments: --bogus"},
  };
  for (const Case& c : cases) {
    ParseOutcome out = parse_options(c.args);
    // The check has to be fatal, since std::get below throws when the variant holds options.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(out)) << c.reason;
    const ParseExit& exit = std::get<ParseExit>(out);
    EXPECT_EQ(exit.status, 2) << c.reason;
    EXPECT_TRUE(exit.to_stderr);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(exit.text.rfind("usage: qvn-backend [-h] --action ACTION", 0), 0u) << exit.text;
    // The reason is searched as a substring, so a table entry may stop early, as the "--s" case
    // does before its list of candidates.
    EXPECT_NE(exit.text.find(std::string("qvn-backend: error: ") + c.reason), std::string::npos)
        << "want " << c.reason << "\n got " << exit.text;
    EXPECT_EQ(exit.text.back(), '\n');
  }
}

TEST(CliOptions, HelpRequest) {
  // "--he" is a unique prefix of "--help". In the last list the help request comes before the
  // unknown option, and the parse ends there with status 0.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--help"}, {"--he"}, {"--action", "x", "--help", "--bogus"}}) {
    ParseOutcome out = parse_options(args);
    ASSERT_TRUE(std::holds_alternative<ParseExit>(out));
    const ParseExit& exit = std::get<ParseExit>(out);
    EXPECT_EQ(exit.status, 0);
    EXPECT_FALSE(exit.to_stderr);
    EXPECT_EQ(exit.text, help_text());
  }
  // Wrapped lines joined again, so each help text reads whole.
  std::string help;
  // A line break becomes one blank and the indentation after it is dropped, so "ACTION\n
  // Action" reads "ACTION Action" and the pieces below match wherever the text wraps.
  for (char c : help_text()) {
    if (c == '\n') {
      help += ' ';
    } else if (c != ' ' || help.empty() || help.back() != ' ') {
      help += c;
    }
  }
  for (const char* piece :
       {"Quorvane Backend CLI", "-h, --help", "--action ACTION", "Action to perform",
        "--performance_profile {compatible,balanced,fast} Render resource profile", "--usage_stage {asr,tts}",
        "Read one-use local provider credentials from stdin (never argv/env/disk)",
        "Opaque caller tag echoed in translate [PARTIAL] events (for batch task routing)"}) {
    EXPECT_NE(help.find(piece), std::string::npos) << piece;
  }
  const std::string raw = help_text();
  // Each step measures one line without its newline, in bytes, and moves just past that newline;
  // the walk ends once the text's final newline has been passed.
  for (std::size_t start = 0; start < raw.size();) {
    std::size_t end = raw.find('\n', start);
    EXPECT_LE(end - start, 80u) << raw.substr(start, end - start);
    start = end + 1;
  }
}

}  // namespace
}  // namespace qvn::cli
