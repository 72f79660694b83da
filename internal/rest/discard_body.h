// A Beast body type that reads a request body and keeps none of it: the
// handler never looks at bodies, but they must be consumed to find the next
// request on the connection. No size limit applies, as nothing is stored.
#pragma once

#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/optional.hpp>
#include <cstdint>

namespace riskd::rest {

struct DiscardBody {
  struct value_type {};

  static std::uint64_t size(value_type) { return 0; }

  struct reader {
    template <bool isRequest, class Fields>
    reader(boost::beast::http::header<isRequest, Fields>&, value_type&) {}

    void init(const boost::optional<std::uint64_t>&, boost::beast::error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, boost::beast::error_code& ec) {
      ec = {};
      return boost::beast::buffer_bytes(buffers);
    }

    void finish(boost::beast::error_code& ec) { ec = {}; }
  };
};

}  // namespace riskd::rest
