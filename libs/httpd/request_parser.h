#pragma once
// Reads one request straight into a Request: the start line, the header fields
// (trailer fields of a chunked body join them) and the body, handed piece by
// piece to a sink. Every limit is an answer, never an exception: Beast's own
// message type throws on a field above 64 KiB, so it is not used here.

#include <boost/beast/http/basic_parser.hpp>

#include <cstdint>
#include <functional>
#include <string_view>

#include "libs/httpd/http.h"

namespace orvalo::httpd {

struct ParserLimits {
  uint32_t header_bytes = 1 << 20;  // the request line and all fields
  size_t field_bytes = 64 << 10;    // one field's name and value
  size_t chunk_extension_bytes = 400;
};

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  // Takes body bytes; gives 0, or the status that refuses the request.
  using BodySink = std::function<int(std::string_view)>;

  RequestParser(Request& req, const ParserLimits& limits, BodySink sink);

  // The status that answers the last parse error (431, 400, or the sink's), or 0
  // when the error only ends the connection.
  int Refusal(boost::beast::error_code ec) const;
  unsigned Version() const { return version_; }

 private:
  using error_code = boost::beast::error_code;
  using string_view = boost::beast::string_view;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int, string_view, int, error_code& ec) override;
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override;
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  std::size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code&) override {}

  std::size_t Take(string_view body, error_code& ec);

  Request& req_;
  ParserLimits limits_;
  BodySink sink_;
  unsigned version_ = 11;
  int refusal_ = 0;  // set with the error that refuses the request
};

}  // namespace orvalo::httpd
