// The C library's description of an errno value in the lower case in which
// file errors show it: tests check the form of such a message, not the
// library's wording of the reason.
#pragma once

#include <cstring>
#include <string>

namespace zarquel::testutil {

inline std::string systemReason(int code) {
  std::string text = std::strerror(code);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace zarquel::testutil
