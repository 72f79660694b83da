/*
 * Builds responses and turns them into HTTP/1.1 bytes. FromReply and PlainTextError fill a
 * Response; AppendWireForm then writes it out, adding Date, Content-Length and Connection itself,
 * so the framing always matches the body held. WireForm does the same into a fresh string.
 */
#include "internal/rest/response.h"

#include <charconv>
#include <cstdint>
#include <iterator>

#include "internal/rest/http_date.h"

namespace riskd::rest {
namespace {

// A status not listed gets an empty phrase; the status line then ends in the space after the
// number, which HTTP allows.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

void AppendDecimal(std::string& out, std::uint64_t value) {
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so to_chars cannot run out of
  // room and its error code needs no look.
  char digits[20];
  const auto end = std::to_chars(std::begin(digits), std::end(digits), value).ptr;
  out.append(digits, end);
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

void AppendWireForm(std::string& out, const Response& response, const WireOptions& options) {
  // Room for the body plus an estimate for the status line and headers; longer headers only cost
  // another allocation. The current size counts too, since out may already hold bytes.
  out.reserve(out.size() + 160 + response.body.size());
  out += "HTTP/1.1 ";
  AppendDecimal(out, response.status);
  out += ' ';
  out += ReasonPhrase(response.status);
  out += "\r\n";
  for (const Header& header : response.headers) AppendHeader(out, header.name, header.value);
  AppendHeader(out, "Date", CurrentHttpDate());
  out += "Content-Length: ";
  // Taken from the body even for HEAD, which leaves out only the body itself further down.
  AppendDecimal(out, response.body.size());
  out += "\r\n";
  if (!options.connection.empty()) AppendHeader(out, "Connection", options.connection);
  out += "\r\n";
  if (!options.head) out += response.body;
}

std::string WireForm(const Response& response, const WireOptions& options) {
  std::string out;
  AppendWireForm(out, response, options);
  return out;
}

// Takes the reply by value so its strings can be moved out. An empty content type, retry time or
// allow list yields no header at all, rather than one with an empty value.
Response FromReply(api::Reply reply) {
  Response response;
  response.status = reply.status;
  if (!reply.content_type.empty()) {
    response.headers.push_back({"Content-Type", std::move(reply.content_type)});
  }
  if (!reply.retry_after.empty()) {
    response.headers.push_back({"Retry-After", std::move(reply.retry_after)});
  }
  if (!reply.allow.empty()) response.headers.push_back({"Allow", std::move(reply.allow)});
  response.body = std::move(reply.body);
  return response;
}

Response PlainTextError(int status) {
  Response response;
  response.status = status;
  response.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  response.body = std::to_string(status) + " " + std::string(ReasonPhrase(status));
  return response;
}

}  // namespace riskd::rest
