#include "base/dotenv.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

namespace qvn::dotenv {

namespace {

struct Entry {
  std::string key;
  std::optional<std::string> value;
  bool expand = true;
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

class Parser {
 public:
  explicit Parser(std::string_view t) : t_(t) {}

  std::vector<Entry> entries() {
    std::vector<Entry> out;
    while (!at_end()) {
      std::size_t line_start = pos_;
      skip_blanks();
      if (at_end()) break;
      if (peek() == '\n' || peek() == '\r' || peek() == '#') {
        rest_of_line();
        continue;
      }
      pos_ = line_start;
      if (auto e = entry()) {
        out.push_back(std::move(*e));
      } else {
        // Unparsable line: skipped, as python-dotenv does.
        pos_ = line_start;
        skip_to_eol();
      }
    }
    return out;
  }

 private:
  std::string_view t_;
  std::size_t pos_ = 0;

  bool at_end() const { return pos_ >= t_.size(); }
  char peek() const { return at_end() ? '\0' : t_[pos_]; }
  void skip_blanks() {
    while (!at_end() && (is_blank(t_[pos_]) || t_[pos_] == '\v' || t_[pos_] == '\f')) ++pos_;
  }
  void skip_to_eol() {
    while (!at_end() && t_[pos_] != '\n' && t_[pos_] != '\r') ++pos_;
    eol();
  }
  bool eol() {
    if (at_end()) return true;
    if (t_[pos_] == '\r') {
      ++pos_;
      if (peek() == '\n') ++pos_;
      return true;
    }
    if (t_[pos_] == '\n') {
      ++pos_;
      return true;
    }
    return false;
  }
  // Trailing blanks, an optional comment, then the line end.
  bool rest_of_line() {
    skip_blanks();
    if (peek() == '#') {
      while (!at_end() && t_[pos_] != '\n' && t_[pos_] != '\r') ++pos_;
    }
    return eol();
  }

  std::optional<Entry> entry() {
    skip_blanks();
    if (t_.substr(pos_, 7) == "export " || t_.substr(pos_, 7) == "export\t") {
      pos_ += 7;
      skip_blanks();
    }
    Entry e;
    if (peek() == '\'') {
      ++pos_;
      std::size_t end = t_.find('\'', pos_);
      if (end == std::string_view::npos) return std::nullopt;
      e.key = std::string(t_.substr(pos_, end - pos_));
      pos_ = end + 1;
    } else {
      std::size_t start = pos_;
      while (!at_end() && t_[pos_] != '=' && t_[pos_] != '#' && !is_blank(t_[pos_]) && t_[pos_] != '\n' &&
             t_[pos_] != '\r')
        ++pos_;
      e.key = std::string(t_.substr(start, pos_ - start));
    }
    if (e.key.empty()) return std::nullopt;
    skip_blanks();
    if (peek() != '=') {
      if (!rest_of_line()) return std::nullopt;
      return e;  // a key without a value: nothing is set
    }
    ++pos_;
    skip_blanks();
    if (peek() == '\'') {
      auto v = quoted('\'');
      if (!v) return std::nullopt;
      e.value = *v;
      e.expand = false;
    } else if (peek() == '"') {
      auto v = quoted('"');
      if (!v) return std::nullopt;
      e.value = *v;
    } else {
      std::size_t start = pos_;
      while (!at_end() && t_[pos_] != '\n' && t_[pos_] != '\r') ++pos_;
      std::string raw(t_.substr(start, pos_ - start));
      // An unquoted value ends at a comment that follows white space.
      for (std::size_t k = 0; k < raw.size(); ++k) {
        if (raw[k] == '#' && (k == 0 || is_blank(raw[k - 1]))) {
          raw.resize(k);
          break;
        }
      }
      while (!raw.empty() && (is_blank(raw.back()) || raw.back() == '\v' || raw.back() == '\f')) raw.pop_back();
      e.value = raw;
      eol();
      return e;
    }
    if (!rest_of_line()) return std::nullopt;
    return e;
  }

  std::optional<std::string> quoted(char q) {
    ++pos_;
    std::string out;
    while (!at_end()) {
      char c = t_[pos_++];
      if (c == q) return out;
      if (c == '\\' && !at_end()) {
        char n = t_[pos_];
        if (q == '\'') {
          if (n == '\'' || n == '\\') {
            out += n;
            ++pos_;
            continue;
          }
        } else {
          const char* from = "\\'\"abfnrtv";
          const char* to = "\\'\"\a\b\f\n\r\t\v";
          bool done = false;
          for (int k = 0; from[k]; ++k) {
            if (n == from[k]) {
              out += to[k];
              ++pos_;
              done = true;
              break;
            }
          }
          if (done) continue;
        }
      }
      out += c;
    }
    return std::nullopt;
  }
};

std::optional<std::string> env_value(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

// ${NAME} and ${NAME:-default}; the environment wins over earlier entries
// unless overriding. One pass: the next "}" is found once for every "${"
// that shares it, and a name is read only up to its first bad character,
// which no later "${" can lie before.
std::string expand(const std::string& value, const std::map<std::string, std::string>& earlier, bool override_env) {
  std::string out;
  std::size_t close = 0;  // the first "}" at or after the last search start
  bool close_known = false;
  std::size_t i = 0;
  while (i < value.size()) {
    if (value[i] == '$' && i + 1 < value.size() && value[i + 1] == '{') {
      if (!close_known || (close != std::string::npos && close < i + 2)) {
        close = value.find('}', i + 2);
        close_known = true;
      }
      if (close != std::string::npos) {
        // The name runs to the first ":-" inside the braces, the default after it.
        std::size_t name_end = close;
        bool valid = true;
        for (std::size_t k = i + 2; k < close; ++k) {
          const char c = value[k];
          if (c == ':' && k + 1 < close && value[k + 1] == '-') {
            name_end = k;
            break;
          }
          if (c == '{' || c == '$' || c == '\'' || c == '"') {
            valid = false;
            break;
          }
        }
        valid = valid && name_end > i + 2;
        if (valid) {
          const std::string name = value.substr(i + 2, name_end - i - 2);
          std::optional<std::string> found;
          auto from_env = env_value(name);
          auto it = earlier.find(name);
          if (override_env) {
            found = it != earlier.end() ? std::optional<std::string>(it->second) : from_env;
          } else {
            found = from_env ? from_env : (it != earlier.end() ? std::optional<std::string>(it->second) : std::nullopt);
          }
          if (found) {
            out += *found;
          } else if (name_end < close) {
            out.append(value, name_end + 2, close - name_end - 2);
          }
          i = close + 1;
          continue;
        }
      }
    }
    out += value[i++];
  }
  return out;
}

std::map<std::string, std::string> resolve(std::string_view text, bool override_env) {
  std::map<std::string, std::string> values;
  for (auto& e : Parser(text).entries()) {
    if (!e.value) continue;
    values[e.key] = e.expand ? expand(*e.value, values, override_env) : *e.value;
  }
  return values;
}

}  // namespace

std::map<std::string, std::string> parse(std::string_view text) { return resolve(text, false); }

bool load(const std::filesystem::path& file, bool override_existing) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  for (const auto& [k, v] : resolve(ss.str(), override_existing)) {
    if (!override_existing && std::getenv(k.c_str())) continue;
    ::setenv(k.c_str(), v.c_str(), 1);
  }
  return true;
}

}  // namespace qvn::dotenv
