/*
 * Builds, converts, prints and compares the tree of decoded values. Each factory sets kind_ and
 * the storage that kind uses, and the other methods choose by kind_ which storage to read. An Int
 * has two forms: the number is in int_ while text_ is empty, and otherwise in text_ as digits, so
 * code that reads an Int has to test text_ first. Conversion, printing and comparison recurse
 * through items_ and pairs_, so their stack use grows with the nesting of the value.
 */
#include "translation/reply_value.h"

#include <charconv>
#include <cmath>

#include "base/numbers.h"
#include "base/py_text.h"
#include "base/text.h"
#include "translation/wtf8.h"

namespace qvn::translation {

ReplyValue ReplyValue::boolean(bool v) {
  ReplyValue r;
  r.kind_ = Kind::Bool;
  r.bool_ = v;
  // int_ mirrors the flag because operator== reads int_ for a Bool too; without it True would not
  // equal 1.
  r.int_ = v ? 1 : 0;
  return r;
}

ReplyValue ReplyValue::integer(std::int64_t v) {
  ReplyValue r;
  r.kind_ = Kind::Int;
  r.int_ = v;
  return r;
}

// A non-empty text_ is what marks the big form, so the digits must not be empty. int_ stays 0 here
// and says nothing about the value.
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

// Items are stored as given, with no search for duplicates; the caller passes distinct ones, which
// the set comparison in operator== counts on.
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
      // Values that fit go into int_, so the same number has one form whether the JSON type was
      // signed or unsigned. 9223372036854775807 is the last to fit; the next one is kept as
      // digits.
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

// Scans in stored order and returns the first match. Keys of other kinds are skipped, so "1" does
// not find the integer key 1. The pointer refers into pairs_ and lasts no longer than this value
// and its pairs stay unchanged.
const ReplyValue* ReplyValue::find(std::string_view key) const {
  if (kind_ != Kind::Dict) return nullptr;
  for (const auto& [k, v] : pairs_) {
    if (k.is_str() && k.str() == key) return &v;
  }
  return nullptr;
}

namespace {

std::string float_key(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return num::repr(v);
}

std::string repr_str(const std::string& s) { return text::py_repr(wtf8_decode(s)); }

bool is_number(const ReplyValue& v) {
  return v.kind() == ReplyValue::Kind::Bool || v.kind() == ReplyValue::Kind::Int ||
         v.kind() == ReplyValue::Kind::Float;
}

}  // namespace

// Works from the leaves up, and one part without a JSON form makes the whole result nullopt, so no
// partial array or object gets out.
std::optional<json::Json> ReplyValue::to_json() const {
  switch (kind_) {
    case Kind::None: return json::Json(nullptr);
    case Kind::Bool: return json::Json(bool_);
    case Kind::Int: {
      if (text_.empty()) return json::Json(int_);
      std::uint64_t u = 0;
      const char* b = text_.data();
      const char* e = b + text_.size();
      // Digits that fit 64 unsigned bits become an ordinary JSON number: 18446744073709551615
      // does, while 18446744073709551616 overflows and goes on as a big integer. A leading minus
      // is not accepted for an unsigned target, so negative digits take that path as well.
      if (auto [p, ec] = std::from_chars(b, e, u); ec == std::errc() && p == e) return json::Json(u);
      return json::big_integer(text_);
    }
    case Kind::Float: return json::Json(float_);
    case Kind::Str: return json::Json(text::decode_lossy_text(text_));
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
        // JSON keys are text, so scalar keys are spelled out, with true, false and null in JSON
        // style rather than Python's. A list, tuple, set or map as key ends the conversion.
        switch (k.kind_) {
          case Kind::Str: key = text::decode_lossy_text(k.text_); break;
          case Kind::Int: key = k.text_.empty() ? std::to_string(k.int_) : k.text_; break;
          case Kind::Float: key = float_key(k.float_); break;
          case Kind::Bool: key = k.bool_ ? "true" : "false"; break;
          case Kind::None: key = "null"; break;
          default: return std::nullopt;
        }
        auto j = v.to_json();
        if (!j) return std::nullopt;
        // Different keys can meet in one text, as 1 and '1' do; the assignment then leaves the
        // value of the later pair.
        obj[key] = std::move(*j);
      }
      return obj;
    }
  }
  return std::nullopt;
}

// Only a string at the top loses its quotes; strings inside a container are printed through
// py_repr and keep them.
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
      // A tuple of one item needs the trailing comma, since ('a') would read back as a plain
      // string.
      return items_.size() == 1 ? "(" + items_[0].py_repr() + ",)" : "(" + join(items_) + ")";
    // Empty braces mean an empty map in Python, so the empty set needs its own spelling.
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
  // Numbers are handled before the kinds are compared, because Bool, Int and Float may be equal to
  // one another.
  if (is_number(a) && is_number(b)) {
    // A big integer has 0 in int_, so it must not reach the comparisons below, where it would pass
    // for zero.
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
    // Order does not matter. With equal sizes and distinct items, finding each item of a in b is
    // enough, and no second pass from b to a is needed.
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
            // The first equal key settles the pair, since keys are taken as distinct: found
            // becomes the result of comparing the values, and a mismatch ends in false.
            found = v == v2;
            break;
          }
        }
        if (!found) return false;
      }
      return true;
    }
    // Reached by no number, as two numbers of the same kind have already returned above.
    default: return false;
  }
}

}  // namespace qvn::translation
