#include "internal/rest/response.h"

#include "internal/rest/http_date.h"

namespace riskd::rest {
namespace {

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 431:
      return "Request Header Fields Too Large";
    case 503:
      return "Service Unavailable";
    default:
      return "";
  }
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  out += name;
  out += ": ";
  out += value;
  out += "\r\n";
}

}  // namespace

std::string WireForm(const Response& response, const WireOptions& options) {
  std::string out;
  out.reserve(160 + response.body.size());
  out += "HTTP/1.1 ";
  out += std::to_string(response.status);
  out += ' ';
  out += ReasonPhrase(response.status);
  out += "\r\n";
  for (const Header& header : response.headers) AppendHeader(out, header.name, header.value);
  AppendHeader(out, "Date", CurrentHttpDate());
  AppendHeader(out, "Content-Length", std::to_string(response.body.size()));
  if (!options.connection.empty()) AppendHeader(out, "Connection", options.connection);
  out += "\r\n";
  if (!options.head) out += response.body;
  return out;
}

Response PlainTextError(int status) {
  Response response;
  response.status = status;
  response.headers.push_back({"Content-Type", "text/plain; charset=utf-8"});
  response.body = std::to_string(status) + " " + std::string(ReasonPhrase(status));
  return response;
}

}  // namespace riskd::rest
