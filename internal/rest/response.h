// An HTTP answer as the router and the handler shape it, and its bytes on
// the wire. Every byte the server sends is written here.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"

namespace riskd::rest {

struct Header {
  std::string_view name;  // always a literal
  std::string value;
};

struct Response {
  int status = 200;
  std::vector<Header> headers;  // besides Date, Content-Length and Connection
  std::string body;
};

struct WireOptions {
  // HEAD: the status and headers of the same GET, Content-Length included,
  // and no body.
  bool head = false;
  // The value of a "Connection" header; empty: none is sent.
  std::string_view connection;
};

// "HTTP/1.1 <status> <reason>", the response's headers, then Date,
// Content-Length and Connection, a blank line and the body.
std::string WireForm(const Response& response, const WireOptions& options);
// The same, appended to `out`: a connection reuses one buffer for its
// answers.
void AppendWireForm(std::string& out, const Response& response, const WireOptions& options);

// A handler's reply as the response it becomes.
Response FromReply(api::Reply reply);

// The HTTP layer's own answer to a request it refuses (400, 431):
// the status line's words as a plain-text body.
Response PlainTextError(int status);

}  // namespace riskd::rest
