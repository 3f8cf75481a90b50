#include "base/dotenv.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "base/text.h"

namespace qvn::dotenv {

namespace {

struct Entry {
  std::string key;
  std::optional<std::string> value;  // none: a key without "="
};

// A port of python-dotenv's reader: the same patterns, matched the way
// Python's re matches them, on UTF-8 bytes stepped by code point so that
// white space is Python's (str.isspace) and other bytes pass unchanged.
class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  std::vector<Entry> entries() {
    std::vector<Entry> out;
    while (pos_ < t_.size()) binding(out);
    return out;
  }

 private:
  std::string_view t_;
  std::size_t pos_ = 0;

  // Size of the white-space code point at p, or 0.
  std::size_t space_at(std::size_t p) const {
    if (p >= t_.size()) return 0;
    const auto c = static_cast<unsigned char>(t_[p]);
    if (c < 0x80) return text::is_space(c) ? 1 : 0;
    const text::CodePoint cp = text::decode_one(t_, p);
    return cp.valid && text::is_space(cp.cp) ? cp.size : 0;
  }
  // [^\S\r\n]
  std::size_t blank_at(std::size_t p) const {
    return p < t_.size() && t_[p] != '\r' && t_[p] != '\n' ? space_at(p) : 0;
  }
  std::size_t skip_blanks(std::size_t p) const {
    while (std::size_t n = blank_at(p)) p += n;
    return p;
  }
  // Size of the code point at p (one byte of an invalid sequence).
  std::size_t step(std::size_t p) const {
    return static_cast<unsigned char>(t_[p]) < 0x80 ? 1 : text::decode_one(t_, p).size;
  }
  std::size_t line_end(std::size_t p) const {
    while (p < t_.size() && t_[p] != '\r' && t_[p] != '\n') ++p;
    return p;
  }
  char at(std::size_t p) const { return p < t_.size() ? t_[p] : '\0'; }

  // What follows a failed read: the rest of that line and one line break.
  void skip_rest_of_line() {
    pos_ = line_end(pos_);
    if (pos_ < t_.size()) ++pos_;
  }

  void binding(std::vector<Entry>& out) {
    while (std::size_t n = space_at(pos_)) pos_ += n;
    if (pos_ >= t_.size()) return;
    if (t_.substr(pos_, 6) == "export") {
      const std::size_t p = skip_blanks(pos_ + 6);
      if (p > pos_ + 6) pos_ = p;
    }
    std::optional<std::string> key;
    if (at(pos_) == '\'') {
      const std::size_t end = t_.find('\'', pos_ + 1);
      if (end == std::string_view::npos || end == pos_ + 1) return skip_rest_of_line();
      key = std::string(t_.substr(pos_ + 1, end - pos_ - 1));
      pos_ = end + 1;
    } else if (at(pos_) != '#') {
      std::size_t p = pos_;
      while (p < t_.size() && t_[p] != '=' && t_[p] != '#' && !space_at(p)) {
        p += step(p);
      }
      if (p == pos_) return skip_rest_of_line();
      key = std::string(t_.substr(pos_, p - pos_));
      pos_ = p;
    }
    pos_ = skip_blanks(pos_);
    std::optional<std::string> value;
    if (at(pos_) == '=') {
      pos_ = skip_blanks(pos_ + 1);
      value = this->value();
      if (!value) return skip_rest_of_line();
    }
    if (std::size_t p = skip_blanks(pos_); at(p) == '#') pos_ = line_end(p);
    const std::size_t p = skip_blanks(pos_);
    if (p >= t_.size()) {
      pos_ = p;
    } else if (t_[p] == '\r') {
      pos_ = p + 1;
      if (at(pos_) == '\n') ++pos_;
    } else if (t_[p] == '\n') {
      pos_ = p + 1;
    } else {
      return skip_rest_of_line();
    }
    if (key) out.push_back({std::move(*key), std::move(value)});
  }

  std::optional<std::string> value() {
    const char c = at(pos_);
    if (c == '\'' || c == '"') {
      auto raw = quoted(c);
      if (!raw) return std::nullopt;
      return unescape(*raw, c == '\'' ? "\\'" : "\\'\"abfnrtv");
    }
    if (pos_ >= t_.size() || c == '\n' || c == '\r') return std::string();
    const std::size_t from = pos_;
    std::size_t end = line_end(from);
    pos_ = end;
    // A comment starts at the first white-space run that ends in "#".
    for (std::size_t k = from; k < end;) {
      std::size_t run = k;
      while (std::size_t n = space_at(run)) run += n;
      if (run > k && run < end && t_[run] == '#') {
        end = k;
        break;
      }
      k = run > k ? run : k + 1;
    }
    // Python's rstrip.
    std::size_t keep = from;
    for (std::size_t k = from; k < end;) {
      const std::size_t n = space_at(k);
      if (n) {
        k += n;
      } else {
        k += step(k);
        keep = k;
      }
    }
    return std::string(t_.substr(from, keep - from));
  }

  // '((?:\\'|[^'])*)' (and the same with "): the first quote that no
  // backslash escapes closes; with none, the last escaped one does, as the
  // pattern's backtracking finds it.
  std::optional<std::string> quoted(char q) {
    const std::size_t start = pos_ + 1;
    std::size_t last_escaped = std::string_view::npos;
    for (std::size_t i = start; i < t_.size();) {
      if (t_[i] == '\\' && i + 1 < t_.size() && t_[i + 1] == q) {
        last_escaped = i + 1;
        i += 2;
      } else if (t_[i] == q) {
        pos_ = i + 1;
        return std::string(t_.substr(start, i - start));
      } else {
        ++i;
      }
    }
    if (last_escaped == std::string_view::npos) return std::nullopt;
    pos_ = last_escaped + 1;
    return std::string(t_.substr(start, last_escaped - start));
  }

  // Backslash escapes of the given letters, left to right.
  static std::string unescape(std::string_view raw, std::string_view letters) {
    std::string out;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\\' && i + 1 < raw.size() && letters.find(raw[i + 1]) != std::string_view::npos) {
        static constexpr std::string_view from = "\\'\"abfnrtv";
        static constexpr std::string_view to = "\\'\"\a\b\f\n\r\t\v";
        out += to[from.find(raw[++i])];
      } else {
        out += raw[i];
      }
    }
    return out;
  }
};

std::optional<std::string> env_value(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// ${NAME} and ${NAME:-default}, as python-dotenv's pattern
// \$\{(?P<name>[^}:]*)(?::-(?P<default>[^}]*))?\} finds them, in every value
// (quoted ones too). The environment wins over earlier entries unless
// overriding; an earlier key without a value gives "". One pass: the next
// "}" or ":" (and the next "}") is searched once for all "${" before it.
using Values = std::map<std::string, std::optional<std::string>>;

// The first of some characters at or after p, for p that never decreases:
// a search runs again only once p has passed what it found.
struct NextOf {
  std::string_view text, chars;
  std::size_t found = 0;
  bool searched = false;
  std::size_t from(std::size_t p) {
    if (!searched || (found != std::string_view::npos && found < p)) {
      found = text.find_first_of(chars, p);
      searched = true;
    }
    return found;
  }
};

std::string expand(const std::string& value, const Values& earlier, bool override_env) {
  const std::size_t n = value.size();
  std::string out;
  NextOf stop{value, "}:"};
  NextOf close{value, "}"};
  std::size_t i = 0;
  while (i < n) {
    if (value[i] == '$' && i + 1 < n && value[i + 1] == '{') {
      const std::size_t s = stop.from(i + 2);
      std::size_t end = std::string::npos;  // one past the match
      std::optional<std::string> fallback;
      if (s != std::string::npos && value[s] == '}') {
        end = s + 1;
      } else if (s != std::string::npos && s + 1 < n && value[s + 1] == '-') {
        const std::size_t c = close.from(s + 2);
        if (c != std::string::npos) {
          end = c + 1;
          fallback = value.substr(s + 2, c - s - 2);
        }
      }
      if (end != std::string::npos) {
        const std::string name = value.substr(i + 2, s - i - 2);
        const auto from_env = env_value(name);
        const auto it = earlier.find(name);
        if (from_env && !(override_env && it != earlier.end())) {
          out += *from_env;
        } else if (it != earlier.end()) {
          if (it->second) out += *it->second;
        } else if (fallback) {
          out += *fallback;
        }
        i = end;
        continue;
      }
    }
    out += value[i++];
  }
  return out;
}

Values resolve(std::string_view text, bool override_env) {
  Values values;
  for (auto& e : Parser(text).entries()) {
    // A later key without a value replaces an earlier value with none.
    values[e.key] = e.value ? std::optional<std::string>(expand(*e.value, values, override_env)) : std::nullopt;
  }
  return values;
}

}  // namespace

std::map<std::string, std::string> parse(std::string_view text) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : resolve(text, false)) {
    if (v) out.emplace(k, std::move(*v));
  }
  return out;
}

bool load(const std::filesystem::path& file, bool override_existing) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  for (const auto& [k, v] : resolve(ss.str(), override_existing)) {
    if (!v || (!override_existing && std::getenv(k.c_str()))) continue;
    ::setenv(k.c_str(), v->c_str(), 1);
  }
  return true;
}

}  // namespace qvn::dotenv
