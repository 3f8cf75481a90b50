#include "translation/reply_value.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "base/numbers.h"
#include "translation/wtf8.h"

namespace qvn::translation {

ReplyValue ReplyValue::boolean(bool v) {
  ReplyValue r;
  r.kind_ = Kind::Bool;
  r.bool_ = v;
  r.int_ = v ? 1 : 0;
  return r;
}

ReplyValue ReplyValue::integer(std::int64_t v) {
  ReplyValue r;
  r.kind_ = Kind::Int;
  r.int_ = v;
  return r;
}

ReplyValue ReplyValue::big_integer(std::string digits) {
  ReplyValue r;
  r.kind_ = Kind::Int;
  r.text_ = std::move(digits);
  return r;
}

ReplyValue ReplyValue::floating(double v) {
  ReplyValue r;
  r.kind_ = Kind::Float;
  r.float_ = v;
  return r;
}

ReplyValue ReplyValue::string(std::string v) {
  ReplyValue r;
  r.kind_ = Kind::Str;
  r.text_ = std::move(v);
  return r;
}

ReplyValue ReplyValue::list(Items items) {
  ReplyValue r;
  r.kind_ = Kind::List;
  r.items_ = std::move(items);
  return r;
}

ReplyValue ReplyValue::tuple(Items items) {
  ReplyValue r = list(std::move(items));
  r.kind_ = Kind::Tuple;
  return r;
}

ReplyValue ReplyValue::set(Items items) {
  ReplyValue r = list(std::move(items));
  r.kind_ = Kind::Set;
  return r;
}

ReplyValue ReplyValue::dict(Pairs pairs) {
  ReplyValue r;
  r.kind_ = Kind::Dict;
  r.pairs_ = std::move(pairs);
  return r;
}

ReplyValue ReplyValue::from_json(const json::Json& j) {
  switch (j.type()) {
    case json::Json::value_t::null: return ReplyValue();
    case json::Json::value_t::boolean: return boolean(j.get<bool>());
    case json::Json::value_t::number_integer: return integer(j.get<std::int64_t>());
    case json::Json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return integer(static_cast<std::int64_t>(u));
      return big_integer(std::to_string(u));
    }
    case json::Json::value_t::number_float: return floating(j.get<double>());
    case json::Json::value_t::string: return string(j.get<std::string>());
    case json::Json::value_t::array: {
      Items items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(from_json(e));
      return list(std::move(items));
    }
    case json::Json::value_t::object: {
      Pairs pairs;
      for (const auto& [k, v] : j.items()) pairs.emplace_back(string(k), from_json(v));
      return dict(std::move(pairs));
    }
    default: return ReplyValue();
  }
}

const ReplyValue* ReplyValue::find(std::string_view key) const {
  if (kind_ != Kind::Dict) return nullptr;
  for (const auto& [k, v] : pairs_) {
    if (k.is_str() && k.str() == key) return &v;
  }
  return nullptr;
}

namespace {

std::string valid_utf8(const std::string& s) {
  std::u32string cps = wtf8_decode(s);
  for (char32_t& c : cps) {
    if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
  }
  return wtf8_encode(cps);
}

std::string float_key(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return num::repr(v);
}

bool is_printable(char32_t c) {
  if (c == ' ') return true;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR: case U_FORMAT_CHAR: case U_SURROGATE: case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED: case U_LINE_SEPARATOR: case U_PARAGRAPH_SEPARATOR: case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

std::string repr_str(const std::string& s) {
  const std::u32string cps = wtf8_decode(s);
  const bool has_single = cps.find(U'\'') != std::u32string::npos;
  const bool has_double = cps.find(U'"') != std::u32string::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out(1, quote);
  for (char32_t c : cps) {
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c < 0x7F || is_printable(c)) {
      wtf8_append(out, c);
    } else if (c <= 0xFF) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else if (c <= 0xFFFF) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
    } else {
      out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
    }
  }
  out += quote;
  return out;
}

bool is_number(const ReplyValue& v) {
  return v.kind() == ReplyValue::Kind::Bool || v.kind() == ReplyValue::Kind::Int ||
         v.kind() == ReplyValue::Kind::Float;
}

}  // namespace

std::optional<json::Json> ReplyValue::to_json() const {
  switch (kind_) {
    case Kind::None: return json::Json(nullptr);
    case Kind::Bool: return json::Json(bool_);
    case Kind::Int: {
      if (text_.empty()) return json::Json(int_);
      std::uint64_t u = 0;
      const char* b = text_.data();
      const char* e = b + text_.size();
      if (auto [p, ec] = std::from_chars(b, e, u); ec == std::errc() && p == e) return json::Json(u);
      return json::Json(num::parse_float(text_).value_or(0.0));
    }
    case Kind::Float: return json::Json(float_);
    case Kind::Str: return json::Json(valid_utf8(text_));
    case Kind::List:
    case Kind::Tuple: {
      json::Json arr = json::Json::array();
      for (const auto& e : items_) {
        auto j = e.to_json();
        if (!j) return std::nullopt;
        arr.push_back(std::move(*j));
      }
      return arr;
    }
    case Kind::Set: return std::nullopt;
    case Kind::Dict: {
      json::Json obj = json::Json::object();
      for (const auto& [k, v] : pairs_) {
        std::string key;
        switch (k.kind_) {
          case Kind::Str: key = valid_utf8(k.text_); break;
          case Kind::Int: key = k.text_.empty() ? std::to_string(k.int_) : k.text_; break;
          case Kind::Float: key = float_key(k.float_); break;
          case Kind::Bool: key = k.bool_ ? "true" : "false"; break;
          case Kind::None: key = "null"; break;
          default: return std::nullopt;
        }
        auto j = v.to_json();
        if (!j) return std::nullopt;
        obj[key] = std::move(*j);
      }
      return obj;
    }
  }
  return std::nullopt;
}

std::string ReplyValue::py_str() const { return kind_ == Kind::Str ? text_ : py_repr(); }

std::string ReplyValue::py_repr() const {
  auto join = [](const Items& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (i) out += ", ";
      out += items[i].py_repr();
    }
    return out;
  };
  switch (kind_) {
    case Kind::None: return "None";
    case Kind::Bool: return bool_ ? "True" : "False";
    case Kind::Int: return text_.empty() ? std::to_string(int_) : text_;
    case Kind::Float: return num::repr(float_);
    case Kind::Str: return repr_str(text_);
    case Kind::List: return "[" + join(items_) + "]";
    case Kind::Tuple:
      return items_.size() == 1 ? "(" + items_[0].py_repr() + ",)" : "(" + join(items_) + ")";
    case Kind::Set: return items_.empty() ? "set()" : "{" + join(items_) + "}";
    case Kind::Dict: {
      std::string out = "{";
      for (std::size_t i = 0; i < pairs_.size(); ++i) {
        if (i) out += ", ";
        out += pairs_[i].first.py_repr() + ": " + pairs_[i].second.py_repr();
      }
      return out + "}";
    }
  }
  return "None";
}

bool operator==(const ReplyValue& a, const ReplyValue& b) {
  using K = ReplyValue::Kind;
  if (is_number(a) && is_number(b)) {
    if (a.is_big_integer() || b.is_big_integer()) {
      return a.is_big_integer() && b.is_big_integer() && a.text_ == b.text_;
    }
    if (a.kind_ == K::Float || b.kind_ == K::Float) {
      const double x = a.kind_ == K::Float ? a.float_ : static_cast<double>(a.int_);
      const double y = b.kind_ == K::Float ? b.float_ : static_cast<double>(b.int_);
      return x == y;
    }
    return a.int_ == b.int_;
  }
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case K::None: return true;
    case K::Str: return a.text_ == b.text_;
    case K::List:
    case K::Tuple: return a.items_ == b.items_;
    case K::Set: {
      if (a.items_.size() != b.items_.size()) return false;
      for (const auto& x : a.items_) {
        bool found = false;
        for (const auto& y : b.items_) found = found || x == y;
        if (!found) return false;
      }
      return true;
    }
    case K::Dict: {
      if (a.pairs_.size() != b.pairs_.size()) return false;
      for (const auto& [k, v] : a.pairs_) {
        bool found = false;
        for (const auto& [k2, v2] : b.pairs_) {
          if (k == k2) {
            found = v == v2;
            break;
          }
        }
        if (!found) return false;
      }
      return true;
    }
    default: return false;
  }
}

}  // namespace qvn::translation
