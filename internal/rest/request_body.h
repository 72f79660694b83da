// A Beast body type for requests: the body is read whole, to find the next
// request on the connection, and kept only for a route that asked for it
// (up to its limit); any other body is dropped as it arrives, so none is
// too large.
#pragma once

#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>
#include <string>

namespace riskd::rest {

struct RequestBody {
  struct value_type {
    // Set once the header is routed, before the body is read: 0 drops it;
    // otherwise it is kept, and one byte more fails the read with
    // http::error::body_limit.
    std::size_t keep_limit = 0;
    std::string kept;
  };

  static std::uint64_t size(const value_type& body) { return body.kept.size(); }

  class reader {
   public:
    // Beast makes the reader as soon as the header is parsed, before the
    // route sets keep_limit: the limit is looked at as bytes come.
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      const std::size_t n = boost::beast::buffer_bytes(buffers);
      if (body_.keep_limit == 0) return n;
      if (n > body_.keep_limit - body_.kept.size()) {
        ec = boost::beast::http::error::body_limit;
        return 0;
      }
      for (const auto buffer : boost::beast::buffers_range_ref(buffers)) {
        body_.kept.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      return n;
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace riskd::rest
