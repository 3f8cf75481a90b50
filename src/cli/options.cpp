/*
 * Parses the backend's command line into CliOptions and builds its usage and help texts. One
 * static table gives each option its name, kind, help, choices and the function that stores it;
 * the parser, usage_text and help_text all work from that table. parse_options classifies an
 * argument with read_argument, takes the value from the same or the next argument and stores it.
 * Mistakes travel as UsageError inside this code and come back to the caller as a ParseExit
 * holding the text, so nothing here prints or ends the process.
 */
#include "cli/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <stdexcept>

#include "base/numbers.h"

namespace qvn::cli {

namespace {

constexpr std::string_view kProg = "qvn-backend";
constexpr std::string_view kDescription = "Quorvane Backend CLI";
// Widths are counted in bytes, which equals columns as long as the help texts stay ASCII.
constexpr std::size_t kWidth = 78;
constexpr std::size_t kHelpColumn = 24;

// Only Flag changes how an option is parsed and shown. Numbers are checked by the store function,
// so kind and store have to be chosen to match.
enum class Kind { Text, Integer, Decimal, Flag };

// Thrown by the setters and the parser alike, and caught in parse_options.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Option {
  std::string_view name;  // without the leading hyphens
  Kind kind;
  std::string_view help;
  // Empty means that no list of choices restricts the value.
  std::vector<std::string_view> choices;
  // Writes the value into its field and may throw UsageError; a flag is handed an empty view.
  std::function<void(CliOptions&, std::string_view)> store;
  bool required = false;
};

// This and the next three helpers turn a pointer to a CliOptions member into a setter, which is
// how the table ties a name to a field. The value is copied into a string because v is only a view
// of the argument.
template <typename Field>
auto text_field(Field field) {
  return [field](CliOptions& o, std::string_view v) { o.*field = std::string(v); };
}

// The setter does not see the Option it belongs to, so the name for the error message is passed in
// again and must equal the one in the table.
template <typename Field>
auto int_field(Field field, std::string_view name) {
  return [field, name](CliOptions& o, std::string_view v) {
    auto n = num::parse_int(v);
    if (!n) throw UsageError(fmt::format("argument --{}: invalid int value: '{}'", name, v));
    o.*field = *n;
  };
}

template <typename Field>
auto float_field(Field field, std::string_view name) {
  return [field, name](CliOptions& o, std::string_view v) {
    auto x = num::parse_float(v);
    if (!x) throw UsageError(fmt::format("argument --{}: invalid float value: '{}'", name, v));
    o.*field = *x;
  };
}

template <typename Field>
auto flag_field(Field field) {
  return [field](CliOptions& o, std::string_view) { o.*field = true; };
}

// Built on first use and not changed afterwards: entries() keeps pointers to its elements. The
// order here is the order in the usage and help texts.
const std::vector<Option>& option_table() {
  using C = CliOptions;
  static const std::vector<Option> table = {
      {"action", Kind::Text, "Action to perform", {}, text_field(&C::action), true},
      {"input", Kind::Text, "Input file path or JSON string", {}, text_field(&C::input)},
      {"output", Kind::Text, "Output file path", {}, text_field(&C::output)},
      {"lang", Kind::Text, "Target language for translation", {}, text_field(&C::lang)},
      {"ref", Kind::Text, "Reference file path (e.g. segments.json)", {}, text_field(&C::ref)},
      {"prepared_cache", Kind::Text, "Directory reusing decoded/trimmed cue audio", {},
       text_field(&C::prepared_cache)},
      {"json", Kind::Flag, "Output result as JSON", {}, flag_field(&C::json)},
      {"model_dir", Kind::Text, "Directory for model assets", {}, text_field(&C::model_dir)},
      {"asr", Kind::Text, "ASR service provider (deepgram, tavro, or auto)", {}, text_field(&C::asr)},
      {"ori_lang", Kind::Text, "Original language of the video", {}, text_field(&C::ori_lang)},
      {"tts_service", Kind::Text, "TTS service provider", {}, text_field(&C::tts_service)},
      {"start", Kind::Decimal, "Start time for single segment", {}, float_field(&C::start, "start")},
      {"duration", Kind::Decimal, "Duration for single segment", {}, float_field(&C::duration, "duration")},
      {"strategy", Kind::Text, "Video processing strategy", {}, text_field(&C::strategy)},
      {"performance_profile", Kind::Text, "Render resource profile", {"compatible", "balanced", "fast"},
       text_field(&C::performance_profile)},
      {"batch_size", Kind::Integer, "Batch size for parallel processing", {},
       int_field(&C::batch_size, "batch_size")},
      {"text", Kind::Text, "Raw text for translation or TTS", {}, text_field(&C::text)},
      {"prompt_text", Kind::Text, "Original transcript text for reference audio prompting", {},
       text_field(&C::prompt_text)},
      {"fixed_reference_audio", Kind::Text, "Project-owned fixed reference WAV for all TTS cues", {},
       text_field(&C::fixed_reference_audio)},
      {"smart_format", Kind::Text, "Enable Deepgram smart format", {}, text_field(&C::smart_format)},
      {"utterances", Kind::Text, "Enable Deepgram utterances", {}, text_field(&C::utterances)},
      {"keywords", Kind::Text, "Comma separated Nova-3 keyterms for ASR", {}, text_field(&C::keywords)},
      {"paragraphs", Kind::Text, "Enable Deepgram paragraphs (sentence-level)", {}, text_field(&C::paragraphs)},
      {"diarize", Kind::Text, "Enable speaker diarization (always on in frontend ASR flows)", {},
       text_field(&C::diarize)},
      {"speaker_count", Kind::Integer, "Number of speakers for diarization (0 for auto)", {},
       int_field(&C::speaker_count, "speaker_count")},
      {"speaker", Kind::Text, "Speaker id for the current TTS segment", {}, text_field(&C::speaker)},
      {"token", Kind::Text, "QVN Session Token for Cloud API access", {}, text_field(&C::token)},
      {"vocal_separation", Kind::Text, "Enable vocal separation before ASR", {}, text_field(&C::vocal_separation)},
      {"vocal_sep_gpu", Kind::Text, "Use GPU for vocal separation", {}, text_field(&C::vocal_sep_gpu)},
      {"bgm_path", Kind::Text, "Path to separated BGM track for merge", {}, text_field(&C::bgm_path)},
      {"bgm_volume", Kind::Decimal, "BGM volume multiplier (0.0-1.0)", {},
       float_field(&C::bgm_volume, "bgm_volume")},
      {"force_serial_tts", Kind::Text, "Force cloud TTS batch workers to run serially", {},
       text_field(&C::force_serial_tts)},
      {"prompt_style", Kind::Text, "Translation prompt style: fast | standard | professional", {},
       text_field(&C::prompt_style)},
      {"progress_tag", Kind::Text,
       "Opaque caller tag echoed in translate [PARTIAL] events (for batch task routing)", {},
       text_field(&C::progress_tag)},
      {"subtitle_style", Kind::Text,
       "JSON subtitle style for merge burning: {enabled, fontFamily, fontSize, color, outlineColor, "
       "outlineWidth, bold, posY}",
       {}, text_field(&C::subtitle_style)},
      {"subtitle_mode", Kind::Text, "Burn translated subtitles into the source video", {"burn"},
       text_field(&C::subtitle_mode)},
      {"tts_volume", Kind::Decimal, "Dubbing (TTS) volume gain for merge, 0.5-3.0", {},
       float_field(&C::tts_volume, "tts_volume")},
      {"usage_video_id", Kind::Text, "Stable logical video usage id", {}, text_field(&C::usage_video_id)},
      {"usage_run_id", Kind::Text, "One user-initiated usage run id", {}, text_field(&C::usage_run_id)},
      {"usage_stage", Kind::Text, "Billable usage stage", {"asr", "tts"}, text_field(&C::usage_stage)},
      {"usage_segment_id", Kind::Text, "Optional TTS segment usage id", {}, text_field(&C::usage_segment_id)},
      {"usage_video_name", Kind::Text, "Display-only basename; never a local path", {},
       text_field(&C::usage_video_name)},
      {"usage_video_duration_sec", Kind::Decimal, "Optional source video duration", {},
       float_field(&C::usage_video_duration_sec, "usage_video_duration_sec")},
      {"local_provider_stdin", Kind::Flag,
       "Read one-use local provider credentials from stdin (never argv/env/disk)", {},
       flag_field(&C::local_provider_stdin)},
  };
  return table;
}

// An option name as the parser sees it: "--name", plus "-h"/"--help".
struct Entry {
  std::string flag;
  const Option* option;  // null for the help request
};

// The names the parser matches against, built once. The pointers into option_table() stay valid
// because that table is static too.
const std::vector<Entry>& entries() {
  static const std::vector<Entry> list = [] {
    std::vector<Entry> v;
    v.push_back({"-h", nullptr});
    v.push_back({"--help", nullptr});
    for (const Option& o : option_table()) v.push_back({"--" + std::string(o.name), &o});
    return v;
  }();
  return list;
}

// Changes a to z only, whatever the locale; underscores stay, so "batch_size" becomes
// "BATCH_SIZE".
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string metavar(const Option& o) {
  if (o.choices.empty()) return upper_ascii(o.name);
  // In the format string "{{" and "}}" stand for literal braces, giving for example "{asr,tts}".
  return fmt::format("{{{}}}", fmt::join(o.choices, ","));
}

// The argument reads as a negative number: -1, -1.5, -.5.
bool is_negative_number(std::string_view a) {
  if (a.size() < 2 || a[0] != '-') return false;
  std::string_view rest = a.substr(1);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto dot = rest.find('.');
  // Without a dot, find returns npos and whole is all of rest. For "-.5" whole is empty, which
  // all_of accepts, and the digits after the dot decide. "-5." and "-1e5" do not count as numbers.
  std::string_view whole = rest.substr(0, dot);
  if (!std::all_of(whole.begin(), whole.end(), digit)) return false;
  if (dot == std::string_view::npos) return !whole.empty();
  std::string_view frac = rest.substr(dot + 1);
  return !frac.empty() && std::all_of(frac.begin(), frac.end(), digit);
}

// How the parser reads one argument: an option (known, unknown or an
// ambiguous prefix) or a plain value.
struct Reading {
  enum class Kind { Value, Known, Unknown, Ambiguous } kind = Kind::Value;
  // Set only for Known.
  const Entry* entry = nullptr;
  // The text after "=". "--lang=" gives an empty string, which differs from no value at all.
  std::optional<std::string> explicit_value;
  // For Ambiguous only: the finished wording of the error, not a list.
  std::string candidates;
};

const Entry* exact(std::string_view flag) {
  for (const Entry& e : entries()) {
    if (flag == e.flag) return &e;
  }
  return nullptr;
}

// The order of the checks matters: exact name, name before "=", shortened name, and only then the
// tests that make an argument with a leading hyphen a plain value.
Reading read_argument(std::string_view arg) {
  Reading r;
  if (arg.empty() || arg[0] != '-') return r;
  // An exact name wins before shortened ones are tried; otherwise "--speaker" would be ambiguous
  // with "--speaker_count".
  if (const Entry* e = exact(arg)) {
    r.kind = Reading::Kind::Known;
    r.entry = e;
    return r;
  }
  // A lone "-" is a plain value.
  if (arg.size() == 1) return r;
  std::string_view name = arg;
  std::optional<std::string> value;
  // Only the first "=" splits, so "--input=a=b" gives the value "a=b".
  if (auto eq = arg.find('='); eq != std::string_view::npos) {
    name = arg.substr(0, eq);
    value = std::string(arg.substr(eq + 1));
    if (const Entry* e = exact(name)) {
      r.kind = Reading::Kind::Known;
      r.entry = e;
      r.explicit_value = value;
      return r;
    }
  }
  // A long option may be shortened to any beginning that fits one option.
  if (name.size() > 2 && name.substr(0, 2) == "--") {
    std::vector<const Entry*> hits;
    for (const Entry& e : entries()) {
      // The size test keeps "-h" out of the search for long names.
      if (e.flag.size() > 2 && std::string_view(e.flag).substr(0, name.size()) == name) hits.push_back(&e);
    }
    // "--dur" fits only "--duration" and is accepted; "--tts" fits both "--tts_service" and
    // "--tts_volume" and is ambiguous. Adding an option can therefore make a shortening that used
    // to work ambiguous.
    if (hits.size() == 1) {
      r.kind = Reading::Kind::Known;
      r.entry = hits.front();
      r.explicit_value = value;
      return r;
    }
    if (hits.size() > 1) {
      std::vector<std::string_view> names;
      for (const Entry* e : hits) names.push_back(e->flag);
      r.kind = Reading::Kind::Ambiguous;
      r.candidates = fmt::format("{} could match {}", name, fmt::join(names, ", "));
      return r;
    }
  }
  // Reached only when no option matched. "-1.5" and "-hello world" can thus serve as values, while
  // "-abc" is an unknown option. A bare "--" ends up as unknown too.
  if (is_negative_number(arg) || arg.find(' ') != std::string_view::npos) return r;
  r.kind = Reading::Kind::Unknown;
  return r;
}

// Lays words out in lines of at most width characters, the first line
// starting at column first, later ones at indent.
std::vector<std::string> wrap(const std::vector<std::string>& words, std::size_t first, std::size_t indent) {
  std::vector<std::string> lines;
  std::string line;
  std::size_t col = first;
  for (const std::string& w : words) {
    // The 1 is the space before the word: from column 70 a 7-character word ends at 78 and fits,
    // an 8-character one starts a new line. A word too long for any line is not cut but stands
    // alone, since an empty line is never pushed.
    if (!line.empty() && col + 1 + w.size() > kWidth) {
      lines.push_back(line);
      line.clear();
      col = indent;
    }
    if (!line.empty()) {
      line += ' ';
      ++col;
    }
    line += w;
    col += w.size();
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Only spaces separate words, and runs of them give no empty words.
std::vector<std::string> split_words(std::string_view s) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) words.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return words;
}

void store_value(CliOptions& out, const Option& o, std::string_view value) {
  // Storing comes first, so a rejected choice has already been written to out. That has no effect,
  // because the exception makes parse_options return an exit instead of the options.
  o.store(out, value);
  // The comparison is exact, including case: "ASR" is refused where "asr" is a choice.
  if (!o.choices.empty() && std::find(o.choices.begin(), o.choices.end(), value) == o.choices.end()) {
    std::vector<std::string> quoted;
    for (auto c : o.choices) quoted.push_back(fmt::format("'{}'", c));
    throw UsageError(fmt::format("argument --{}: invalid choice: '{}' (choose from {})", o.name, value,
                                 fmt::join(quoted, ", ")));
  }
}

}  // namespace

// Accepts "true" in any mix of case and nothing else; "1", "yes" and " true" are false.
bool is_true(std::string_view yes_no) {
  if (yes_no.size() != 4) return false;
  std::string lower(yes_no);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "true";
}

std::string usage_text() {
  std::vector<std::string> parts = {"[-h]"};
  for (const Option& o : option_table()) {
    std::string part = "--" + std::string(o.name);
    if (o.kind != Kind::Flag) part += " " + metavar(o);
    // Square brackets mark what may be left out, so a required option stands without them.
    parts.push_back(o.required ? part : "[" + part + "]");
  }
  // The head is 19 characters long, and later lines are indented by as much to line up under the
  // first option.
  std::string head = fmt::format("usage: {} ", kProg);
  // Keep "--opt VALUE" together on one line.
  std::vector<std::string> lines = wrap(parts, head.size(), head.size());
  std::string out = head;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n" + std::string(head.size(), ' ');
    out += lines[i];
  }
  return out + "\n";
}

std::string help_text() {
  std::string out = usage_text();
  out += fmt::format("\n{}\n\noptions:\n", kDescription);
  auto add = [&out](const std::string& invocation, std::string_view help) {
    std::string line = "  " + invocation;
    std::vector<std::string> help_lines = wrap(split_words(help), kHelpColumn, kHelpColumn);
    // At least two spaces must separate the option from its help. "--lang LANG" is padded to
    // column 24, while "--batch_size BATCH_SIZE" takes 25 characters with its indent and sends the
    // help to the next line.
    if (line.size() + 2 <= kHelpColumn) {
      line.resize(kHelpColumn, ' ');
    } else {
      line += "\n" + std::string(kHelpColumn, ' ');
    }
    for (std::size_t i = 0; i < help_lines.size(); ++i) {
      if (i) line += "\n" + std::string(kHelpColumn, ' ');
      line += help_lines[i];
    }
    out += line + "\n";
  };
  add("-h, --help", "show this help message and exit");
  for (const Option& o : option_table()) {
    std::string invocation = "--" + std::string(o.name);
    if (o.kind != Kind::Flag) invocation += " " + metavar(o);
    add(invocation, o.help);
  }
  return out;
}

ParseOutcome parse_options(const std::vector<std::string>& args) {
  CliOptions out;
  bool action_seen = false;
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      Reading r = read_argument(arg);
      if (r.kind == Reading::Kind::Ambiguous) throw UsageError("ambiguous option: " + r.candidates);
      // A plain value in this place is refused as well: there are no positional arguments, and
      // values are used up together with their option below.
      if (r.kind != Reading::Kind::Known) throw UsageError(fmt::format("unrecognized arguments: {}", arg));
      const Entry* entry = r.entry;
      const std::optional<std::string>& explicit_value = r.explicit_value;
      if (!entry->option) {
        if (explicit_value) {
          throw UsageError(fmt::format("argument -h/--help: ignored explicit argument '{}'", *explicit_value));
        }
        // Help ends the parse at once, so a missing --action or a mistake further on is not
        // reported; a mistake before it already has been.
        return ParseExit{0, help_text(), false};
      }
      const Option& o = *entry->option;
      if (o.kind == Kind::Flag) {
        if (explicit_value) {
          throw UsageError(fmt::format("argument --{}: ignored explicit argument '{}'", o.name, *explicit_value));
        }
        // Repeating a flag changes nothing; a repeated option with a value overwrites the earlier
        // one.
        o.store(out, {});
        continue;
      }
      std::string value;
      // The next argument counts as the value only if it reads as a plain one: "--start -1" works,
      // "--text --json" is an error. A value that looks like an option has to be attached, as in
      // "--text=--json".
      if (explicit_value) {
        value = *explicit_value;
      } else if (i + 1 < args.size() && read_argument(args[i + 1]).kind == Reading::Kind::Value) {
        // Moves past the value so that the loop does not read it again as an argument.
        value = args[++i];
      } else {
        throw UsageError(fmt::format("argument --{}: expected one argument", o.name));
      }
      store_value(out, o, value);
      // One bool is enough while --action is the table's only required option; a second one would
      // need tracking and an error text of its own.
      if (o.required) action_seen = true;
    }
    if (!action_seen) throw UsageError("the following arguments are required: --action");
  } catch (const UsageError& e) {
    // The usage text comes before the message, and the code is 2, where help gives 0.
    return ParseExit{2, fmt::format("{}{}: error: {}\n", usage_text(), kProg, e.what()), true};
  }
  return out;
}

}  // namespace qvn::cli
