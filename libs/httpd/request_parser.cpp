/*
 * Turns Beast's parsing callbacks into fields of a Request and calls to the body sink. A callback
 * that refuses input stores a status in refusal_ and sets an error code, which stops the parse;
 * the caller then passes that error to Refusal to learn what to answer.
 */
#include "libs/httpd/request_parser.h"

namespace orvalo::httpd {

namespace http = boost::beast::http;

RequestParser::RequestParser(Request& req, const ParserLimits& limits, BodySink sink)
    : req_(req), limits_(limits), sink_(std::move(sink)) {
  header_limit(limits.header_bytes);
  body_limit(boost::none);  // counted by the connection, chunk framing included
}

int RequestParser::Refusal(boost::beast::error_code ec) const {
  // Comes first because the sink's refusals all share the code body_limit, whatever their status.
  if (refusal_) return refusal_;
  if (ec == http::error::header_limit) return 431;
  // These belong to Beast's HTTP category too, so they must be sorted out before the category test
  // below turns the rest into 400.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::need_more) return 0;
  if (ec.category() == make_error_code(http::error::bad_target).category()) return 400;
  return 0;
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version,
                                    error_code&) {
  req_.method.assign(method.data(), method.size());
  req_.target.assign(target.data(), target.size());
  version_ = static_cast<unsigned>(version);
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = http::error::bad_method; }

void RequestParser::on_field_impl(http::field, string_view name, string_view value, error_code& ec) {
  // Checked before the strings are copied into the request.
  if (name.size() + value.size() > limits_.field_bytes) {
    refusal_ = 431;
    ec = http::error::header_limit;
    return;
  }
  req_.headers.Add(std::string(name), std::string(value));
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) { return Take(body, ec); }

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view extensions, error_code& ec) {
  if (extensions.size() > limits_.chunk_extension_bytes) {
    refusal_ = 400;
    ec = http::error::bad_chunk_extension;
  }
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return Take(body, ec);
}

std::size_t RequestParser::Take(string_view body, error_code& ec) {
  // The sink takes a piece whole or refuses it; there is no partial consumption.
  if (int status = sink_(std::string_view(body.data(), body.size())); status != 0) {
    refusal_ = status;
    ec = http::error::body_limit;
    return 0;
  }
  return body.size();
}

}  // namespace orvalo::httpd
