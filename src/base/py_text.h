// Python's repr() of texts, for messages and texts that must read exactly
// as the Python services write them (json::py_str builds on it).
#pragma once

#include <string>
#include <string_view>

namespace qvn::text {

// Python's str.isprintable for one code point, with the character data of
// the Python release the services run (Unicode 14.0): a character assigned
// later counts as unassigned, so it is escaped.
bool py_isprintable(char32_t cp);
// Whether that Python release knows the code point as assigned (a digit of
// a later Unicode version is no digit to its int() and float()).
bool py_assigned(char32_t cp);

// repr() of a text given as code points (lone surrogates included): single
// quotes unless only double quotes avoid escaping, everything that is not
// printable escaped as \xhh, \uhhhh or \Uhhhhhhhh.
void append_py_repr(std::string& out, std::u32string_view cps);
std::string py_repr(std::u32string_view cps);

}  // namespace qvn::text
