#pragma once
// multipart/form-data bodies: a streaming parser that takes the body in pieces
// of any size, and the form it fills. Every part is capped; a file part beyond
// the in-memory limit goes on into a 0600 temporary file that is removed with
// the form, whichever way the request ends.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "libs/core/expected.h"
#include "libs/httpd/http.h"

namespace orvalo::httpd {

extern const Error ErrNotMultipart;       // "httpd: not a multipart form"
extern const Error ErrMultipartMalformed;  // "httpd: malformed multipart form"
extern const Error ErrMultipartTooLarge;   // "httpd: multipart part too large"

struct MultipartLimits {
  size_t max_part_bytes = 10 << 20;   // the content of one part
  size_t max_header_bytes = 8 << 10;  // the headers of one part
  size_t max_parts = 100;
  size_t memory_bytes = 64 << 10;  // a file part beyond this goes to a temporary file
  std::string temp_dir;            // empty: the system's
};

// One uploaded file. Its temporary file, if any, goes with it.
class FormFile {
 public:
  FormFile() = default;
  FormFile(const FormFile&) = delete;
  FormFile& operator=(const FormFile&) = delete;
  ~FormFile();

  std::string field;
  std::string filename;
  std::string content_type;
  size_t size = 0;

  // The whole content.
  Expected<std::string> ReadAll() const;
  // The temporary file, empty while the content is in memory.
  const std::string& path() const { return path_; }

 private:
  friend class MultipartParser;
  Status Append(std::string_view bytes, const MultipartLimits& limits);
  Status Finish();

  std::string data_;
  std::string path_;
  int fd_ = -1;
};

struct MultipartForm {
  std::map<std::string, std::vector<std::string>> values;
  std::vector<std::unique_ptr<FormFile>> files;

  // The first file of the field, or null.
  const FormFile* File(std::string_view field) const;
};

// The boundary of a multipart/form-data content type, or ErrNotMultipart.
Expected<std::string> MultipartBoundary(std::string_view content_type);

class MultipartParser {
 public:
  MultipartParser(std::string boundary, MultipartLimits limits, MultipartForm& form);

  // Takes the next bytes of the body; the first error sticks.
  Status Feed(std::string_view bytes);
  // The body ended: fails unless the closing boundary was seen.
  Status Finish();

 private:
  enum class State { kPreamble, kAfterBoundary, kHeaders, kData, kDone };
  Status Step();
  Status StartPart(std::string_view headers);
  Status PartData(std::string_view bytes);
  Status EndPart();

  std::string delimiter_;  // "\r\n--" boundary
  MultipartLimits limits_;
  MultipartForm& form_;
  State state_ = State::kPreamble;
  std::string buf_;
  Status error_;
  // The part being read.
  std::string name_;
  std::string value_;
  FormFile* file_ = nullptr;
  size_t part_bytes_ = 0;
};

// The request's whole body (in memory or in its body file) as a multipart form.
Expected<MultipartForm> ParseMultipartForm(const Request& r, const MultipartLimits& limits = {});

}  // namespace orvalo::httpd
