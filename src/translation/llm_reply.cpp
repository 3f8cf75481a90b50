#include "translation/llm_reply.h"

#include <algorithm>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "translation/reply_reader.h"
#include "translation/wtf8.h"
#include "translation/entity_scan.h"

namespace qvn::translation {

namespace {

std::size_t ci_find(const std::u32string& s, std::u32string_view lit, std::size_t from) {
  for (std::size_t p = from; p + lit.size() <= s.size(); ++p) {
    if (ci_at(s, p, lit)) return p;
  }
  return std::u32string::npos;
}

// Every block from an opening tag to the first closing tag after it.
std::u32string remove_blocks(const std::u32string& s, std::u32string_view open,
                             std::u32string_view close) {
  std::u32string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t o = ci_find(s, open, pos);
    if (o == std::u32string::npos) break;
    const std::size_t c = ci_find(s, close, o + open.size());
    if (c == std::u32string::npos) break;
    out.append(s, pos, o - pos);
    pos = c + close.size();
  }
  out.append(s, pos, std::u32string::npos);
  return out;
}

// Replaces every "," + white space + tail + white space + "]" by "]"; tail
// is empty or one double quote.
std::u32string drop_dangling(const std::u32string& s, bool with_quote) {
  std::u32string out;
  std::size_t copied = 0;  // s[copied, i) is still to be copied
  for (std::size_t i = s.find(U','); i != std::u32string::npos; i = s.find(U',', i + 1)) {
    std::size_t j = i + 1;
    while (j < s.size() && py_isspace(s[j])) ++j;
    if (with_quote) {
      if (j >= s.size() || s[j] != U'"') continue;
      ++j;
      while (j < s.size() && py_isspace(s[j])) ++j;
    }
    if (j < s.size() && s[j] == U']') {
      out.append(s, copied, i - copied);
      out += U']';
      copied = j + 1;
      i = j;
    }
  }
  if (copied == 0) return s;
  out.append(s, copied, std::u32string::npos);
  return out;
}

std::string repair(std::string_view raw) {
  std::u32string r = py_strip(wtf8_decode(raw));
  r = drop_dangling(r, false);
  r = drop_dangling(r, true);
  if (std::count(r.begin(), r.end(), U'"') % 2 == 1 && !r.empty() && r.back() == U']') {
    // a stray quote right before the closing bracket at the very end
    std::size_t j = r.size() - 1;
    while (j > 0 && py_isspace(r[j - 1])) --j;
    if (j > 0 && r[j - 1] == U'"') {
      r.resize(j - 1);
      r.push_back(U']');
    }
  }
  return wtf8_encode(r);
}

// The quoted runs of a text that decode as JSON strings, in order.
std::vector<ReplyValue> quoted_strings(std::string_view s) {
  std::vector<ReplyValue> out;
  std::size_t i = 0;
  while (true) {
    const std::size_t open = s.find('"', i);
    if (open == std::string_view::npos) break;
    std::size_t j = open + 1;
    bool closed = false;
    while (j < s.size()) {
      if (s[j] == '\\') {
        if (j + 1 >= s.size()) break;
        j += 2;
      } else if (s[j] == '"') {
        closed = true;
        break;
      } else {
        ++j;
      }
    }
    // Without a closing quote from here, no later quote can close either.
    if (!closed) break;
    try {
      ReplyValue v = read_reply_json(s.substr(open, j + 1 - open));
      if (v.is_str()) out.push_back(std::move(v));
    } catch (const ReplySyntaxError&) {
      // raw control character or an escape JSON does not define
    }
    i = j + 1;
  }
  return out;
}

// Every tag above begins with "<" or "[", an optional "/" and a "t" that
// matches only "t" or "T": a text without that has no tag to remove.
bool may_hold_tag(const std::u32string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != U'<' && s[i] != U'[') continue;
    std::size_t j = i + 1;
    if (j < s.size() && s[j] == U'/') ++j;
    if (j < s.size() && (s[j] == U't' || s[j] == U'T')) return true;
  }
  return false;
}

// _clean_response on code points.
std::u32string clean(std::u32string s) {
  if (may_hold_tag(s)) {
    s = remove_blocks(s, U"<think>", U"</think>");
    s = remove_blocks(s, U"<thinking>", U"</thinking>");
    s = remove_blocks(s, U"[think]", U"[/think]");
    // a closing tag whose opening tag is missing: keep what follows it
    for (std::size_t p = ci_find(s, U"</think", 0); p != std::u32string::npos;
         p = ci_find(s, U"</think", p + 1)) {
      const std::size_t after = p + 7;
      if (after < s.size() && s[after] == U'>') {
        s.erase(0, after + 1);
        break;
      }
      if (ci_at(s, after, U"ing>")) {
        s.erase(0, after + 4);
        break;
      }
    }
  }
  s = py_strip(s);
  if (s.size() >= 2 && s.front() == U'"' && s.back() == U'"') s = s.substr(1, s.size() - 2);
  return py_strip(s);
}

// Strict JSON, then a Python literal; nullopt when neither reads the text.
std::optional<ReplyValue> read_either(std::string_view text) {
  try {
    return read_reply_json(text);
  } catch (const ReplySyntaxError&) {
    return read_python_literal(text);
  }
}

}  // namespace

bool truthy(const ReplyValue& v) {
  using K = ReplyValue::Kind;
  switch (v.kind()) {
    case K::None: return false;
    case K::Bool:
    case K::Int: return v.is_big_integer() || v.as_int() != 0;
    case K::Float: return v.as_float() != 0.0;
    case K::Str: return !v.str().empty();
    case K::List:
    case K::Tuple:
    case K::Set: return !v.items().empty();
    case K::Dict: return !v.pairs().empty();
  }
  return false;
}

std::string render_reply(const ReplyValue& reply) {
  if (auto j = reply.to_json()) return json::dumps(*j);
  return reply.py_repr();
}

ReplyValue read_reply_body(std::string_view body) {
  std::string text = text::decode_lossy(body);
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) text.erase(0, 3);
  return read_reply_json(text);
}

std::string _clean_response(std::string_view text) { return wtf8_encode(clean(wtf8_decode(text))); }

std::optional<ReplyValue> _parse_translation_array(std::string_view raw_content) {
  // Most replies read as they are: the repaired copy is built only when
  // they do not.
  if (auto v = read_either(raw_content)) return v;
  const std::string repaired = repair(raw_content);
  if (repaired != raw_content) {
    if (auto v = read_either(repaired)) return v;
  }
  auto strings = quoted_strings(repaired);
  if (strings.empty()) return std::nullopt;
  return ReplyValue::list(std::move(strings));
}

std::string array_reply_text(std::string_view content) {
  std::u32string s = clean(py_strip(wtf8_decode(content)));
  if (s.compare(0, 3, U"```") == 0) {
    std::size_t b = 3;
    if (s.compare(3, 4, U"json") == 0) b = 7;
    while (b < s.size() && py_isspace(s[b])) ++b;
    s.erase(0, b);
    if (s.size() >= 3 && s.compare(s.size() - 3, 3, U"```") == 0) {
      std::size_t e = s.size() - 3;
      while (e > 0 && py_isspace(s[e - 1])) --e;
      s.erase(e);
    }
  }
  const std::size_t first = s.find(U'[');
  const std::size_t last = s.rfind(U']');
  if (first != std::u32string::npos && last != std::u32string::npos && last > first) {
    s = s.substr(first, last - first + 1);
  }
  return wtf8_encode(s);
}

std::optional<ReplyValue> _extract_array_content(std::string_view response_body) {
  return _extract_array_content(read_reply_body(response_body));
}

std::optional<ReplyValue> _extract_array_content(const ReplyValue& reply) {
  const ReplyValue* choices = reply.find("choices");
  if (choices == nullptr || !truthy(*choices)) {
    throw std::runtime_error("Gateway route failure: expected LLM choices but got " +
                             text::cut(text::decode_lossy(render_reply(reply)), 300));
  }
  return _parse_translation_array(array_reply_text(reply_content(reply)->str()));
}

const ReplyValue* reply_content(const ReplyValue& reply) {
  const ReplyValue* choices = reply.find("choices");
  if (choices == nullptr || !truthy(*choices)) return nullptr;
  if (choices->kind() != ReplyValue::Kind::List) throw ReplyShapeError("LLM reply choices is not a list");
  const ReplyValue* message = choices->items().front().find("message");
  if (message == nullptr) throw ReplyShapeError("LLM reply choice has no message");
  const ReplyValue* content = message->find("content");
  if (content == nullptr) throw ReplyShapeError("LLM reply message has no content");
  if (!content->is_str()) throw ReplyShapeError("LLM reply content is not text");
  return content;
}

}  // namespace qvn::translation
