/*
 * Tests each JSON type for its zero or empty form by Python's truth rules, and counts a type
 * without a case of its own as not empty.
 */
#include "runtime/json_truth.h"

#include <cstdint>
#include <string>

namespace qvn::runtime {

bool json_is_empty(const json::Json& value) {
  switch (value.type()) {
    case json::Json::value_t::null:
      return true;
    case json::Json::value_t::boolean:
      return !value.get<bool>();
    case json::Json::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    // Read in its own unsigned type, so values above the signed range are not converted.
    case json::Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case json::Json::value_t::number_float:
      // Negative zero compares equal and counts as empty; NaN does not.
      return value.get<double>() == 0.0;
    case json::Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case json::Json::value_t::binary:
      return value.get_binary().empty();
    case json::Json::value_t::array:
    case json::Json::value_t::object:
      return value.empty();
    default:
      return false;
  }
}

}  // namespace qvn::runtime
