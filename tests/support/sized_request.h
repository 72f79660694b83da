// Requests of an exact header size, for tests of the header limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace riskd::testing {

// A GET of `target` whose header (request line, fields and the blank line
// that ends them) takes exactly `size` bytes, in fields of at most 100
// bytes. REQUIRES: `size` leaves room for the request line, Host and five
// bytes more.
inline std::string GetWithHeaderSize(std::string_view target, size_t size) {
  std::string header = "GET " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n";
  while (header.size() + 2 < size) {
    const size_t room = size - 2 - header.size();
    // "X: " and CRLF take 5 bytes; a shorter rest goes into the last field.
    const size_t value = room >= 105 ? 95 : room - 5;
    header += "X: " + std::string(value, 'a') + "\r\n";
  }
  return header + "\r\n";
}

}  // namespace riskd::testing
