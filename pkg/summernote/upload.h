#pragma once
// The rich-text editor's image upload, and the image folder served back.

#include <string>
#include <string_view>

#include "libs/httpd/http.h"
#include "libs/httprouter/router.h"

namespace orvalo::summernote {

class ImageUploadHandler {
 public:
  // url_prefix without a closing "/".
  ImageUploadHandler(std::string upload_directory, std::string url_prefix)
      : upload_directory_(std::move(upload_directory)), url_prefix_(std::move(url_prefix)) {}

  // A multipart post with the file field "image": a PNG, JPEG, GIF or WebP of at
  // most 16 MiB, by its part's type, its name's extension and its bytes. Stored
  // as "<uuid><extension as sent>"; the answer is its address, in plain text.
  // Any failure: a plain log line naming the step, 500 "Internal Server Error".
  void Upload(httpd::ResponseWriter& w, httpd::Request& r);

 private:
  std::string upload_directory_;
  std::string url_prefix_;
};

// Serves the image folder dir at prefix with its files' image types. Whatever a
// file holds, browsers must not sniff it into a document or run anything in it.
void ServeImages(httprouter::Router& r, std::string_view prefix, std::string dir);

}  // namespace orvalo::summernote
