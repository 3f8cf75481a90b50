// Patterns written in Python's notation, compiled once for ICU.
//
// ICU's \w, \s, \b and its case-insensitive mode differ from what these
// patterns mean, so the source is rewritten before compiling: \w is
// [\p{L}\p{N}_], \s is Python's str.isspace set, \b sits between a \w and a
// non-\w (or an end), and (?i) matches a letter by its simple lower-case
// form ("muss" never matches "muß").
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace qvn::translation {

// The ICU source of a Python pattern; a leading "(?i)" or ignore_case makes
// it case-insensitive. Throws std::invalid_argument on constructs it does
// not know.
std::string to_icu_pattern(std::string_view python_pattern, bool ignore_case = false);

class PyRegex {
 public:
  explicit PyRegex(std::string_view python_pattern, bool ignore_case = false);

  // Every non-overlapping match, left to right.
  std::vector<icu::UnicodeString> find_all(const icu::UnicodeString& text) const;
  bool search(const icu::UnicodeString& text) const;

 private:
  std::unique_ptr<icu::RegexPattern> pattern_;
};

}  // namespace qvn::translation
