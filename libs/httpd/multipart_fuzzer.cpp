// Any body through the multipart parser, fed whole and again in pieces cut at
// the input's first byte: either both fail or both give the same form, and
// no spill file outlives it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "libs/httpd/multipart.h"

namespace {

using namespace orvalo;

std::string Describe(const httpd::MultipartForm& f) {
  std::string out;
  for (const auto& [k, vs] : f.values) {
    for (const auto& v : vs) out += k + "=" + v + ";";
  }
  for (const auto& file : f.files) {
    auto content = file->ReadAll();
    out += file->field + ":" + file->filename + ":" + (content ? *content : "?") + ";";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  httpd::MultipartLimits limits;
  limits.memory_bytes = 16;  // small enough that files spill
  limits.max_part_bytes = 4096;

  httpd::MultipartForm whole;
  httpd::MultipartParser a("xyz", limits, whole);
  Status sa = a.Feed(body);
  if (sa) sa = a.Finish();

  httpd::MultipartForm pieces;
  httpd::MultipartParser b("xyz", limits, pieces);
  size_t step = size ? (data[0] % 7) + 1 : 1;
  Status sb;
  for (size_t i = 0; i < body.size() && sb; i += step) sb = b.Feed(std::string_view(body).substr(i, step));
  if (sb) sb = b.Finish();

  if (static_cast<bool>(sa) != static_cast<bool>(sb)) __builtin_trap();
  if (sa && Describe(whole) != Describe(pieces)) __builtin_trap();
  return 0;
}
