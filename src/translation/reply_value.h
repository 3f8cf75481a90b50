// What a model reply decodes to. JSON gives its usual kinds; the lenient
// Python-literal reading adds tuples, sets and maps with non-text keys, and
// strings may hold lone surrogates (generalized UTF-8, see wtf8.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"

namespace qvn::translation {

class ReplyValue {
 public:
  enum class Kind { None, Bool, Int, Float, Str, List, Tuple, Set, Dict };
  using Items = std::vector<ReplyValue>;
  using Pairs = std::vector<std::pair<ReplyValue, ReplyValue>>;

  ReplyValue() = default;  // None
  static ReplyValue boolean(bool v);
  static ReplyValue integer(std::int64_t v);
  // An integer beyond 64 bits, kept as its decimal digits (with sign).
  static ReplyValue big_integer(std::string digits);
  static ReplyValue floating(double v);
  static ReplyValue string(std::string v);
  static ReplyValue list(Items items);
  static ReplyValue tuple(Items items);
  static ReplyValue set(Items items);
  static ReplyValue dict(Pairs pairs);
  static ReplyValue from_json(const json::Json& j);

  Kind kind() const { return kind_; }
  bool is_none() const { return kind_ == Kind::None; }
  bool is_str() const { return kind_ == Kind::Str; }
  bool is_list() const { return kind_ == Kind::List; }
  bool is_dict() const { return kind_ == Kind::Dict; }
  bool is_big_integer() const { return kind_ == Kind::Int && !text_.empty(); }

  bool as_bool() const { return bool_; }
  std::int64_t as_int() const { return int_; }
  double as_float() const { return float_; }
  const std::string& str() const { return text_; }  // Str (or a big integer's digits)
  const Items& items() const { return items_; }     // List, Tuple, Set
  const Pairs& pairs() const { return pairs_; }     // Dict
  // The value of a text key of a map, or nullptr.
  const ReplyValue* find(std::string_view key) const;

  // The JSON form json.dumps would give (tuples become arrays, lone
  // surrogates U+FFFD); nullopt when a set or an unsupported key is inside.
  std::optional<json::Json> to_json() const;
  // Python's str() and repr().
  std::string py_str() const;
  std::string py_repr() const;

  // Python's ==, numbers compared by value (1 == 1.0 == True).
  friend bool operator==(const ReplyValue& a, const ReplyValue& b);

 private:
  Kind kind_ = Kind::None;
  bool bool_ = false;
  std::int64_t int_ = 0;
  double float_ = 0.0;
  std::string text_;
  Items items_;
  Pairs pairs_;
};

}  // namespace qvn::translation
