// How a scalar of the configuration file becomes the text settingText
// answers: YAML 1.1 resolution of plain scalars, on top of yaml-cpp, which
// only tells whether a scalar was written plain or not.
//
//   ScalarText("?", "0123")  == "83"     plain: read as an octal integer
//   ScalarText("!", "0123")  == "0123"   quoted or block: as written
#pragma once

#include <string>
#include <string_view>

namespace riskd::config {

// yaml-cpp's tag of a scalar node: "?" for a plain scalar, "!" for a quoted
// or block scalar, otherwise the explicit tag written in the file.
std::string ScalarText(std::string_view tag, std::string_view text);

// The text of a plain scalar by the YAML 1.1 rules:
//   null (empty, ~, null, Null, NULL)  -> ""
//   booleans (y, yes, on, true, ... n, no, off, false in their three
//   spellings)                        -> "true" / "false"
//   integers (sign; decimal, 0x hex, 0b binary, leading-0 octal; underscores
//   ignored)                          -> the value in decimal, any size
//   floats (sign, digits with a point and/or an exponent; .inf, .nan)
//                                     -> shortest round-trip decimal, no
//                                        exponent ("+Inf", "-Inf", "NaN")
//   anything else, time-stamps included, or a float out of range
//                                     -> the text as written
std::string ResolvePlainScalar(std::string_view text);

}  // namespace riskd::config
