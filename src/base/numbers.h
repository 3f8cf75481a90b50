// Number parsing and formatting that never depends on the process locale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qvn::num {

// Python int(text): surrounding white space, sign, underscores between
// digits. nullopt when the text is no integer or does not fit 64 bits.
std::optional<std::int64_t> parse_int(std::string_view text);
// The same, with integers beyond 64 bits clamped to the nearest bound.
std::optional<std::int64_t> parse_int_saturating(std::string_view text);
// Python float(text): also "inf", "infinity", "nan" in any case; no hex.
std::optional<double> parse_float(std::string_view text);

// Python repr(float): shortest round-trip digits, "1e+16", "1e-05", "1.0",
// "inf", "nan".
std::string repr(double v);
// The same appended to out.
void append_repr(std::string& out, double v);
// Python's "%.*f": printf's digits in the C locale, any NaN as "nan".
std::string fixed(double v, int decimals);
// Round half to even to an integer value.
double round_half_even(double v);
// Python round(x, n): the value printed with n decimals, read back. A
// negative n rounds to tens, hundreds, ...; std::overflow_error when that
// result is too large for a double.
double py_round(double v, int ndigits);

}  // namespace qvn::num
