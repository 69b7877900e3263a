#pragma once
// Images of rich-text descriptions: stored as files in the image folder and
// addressed under a URL prefix on the pages, carried inside the HTML as data
// URIs in export files. Only PNG, JPEG, GIF and WebP are ever written, each at
// most kMaxImageBytes; their bytes must show the type.

#include <cstddef>
#include <string>
#include <string_view>

#include "libs/core/expected.h"

namespace orvalo::summernote {

inline constexpr std::string_view kImageURLPrefix = "/manager/images";
inline constexpr size_t kMaxImageBytes = size_t{16} << 20;

extern const Error ErrBadDataURI;      // "base64 image did not have correct format"
extern const Error ErrNoMimeType;      // "no valid mime type found"
extern const Error ErrNotAnImage;      // "summernote: not a PNG, JPEG, GIF or WebP image"
extern const Error ErrImageTooLarge;   // "summernote: image is larger than 16 MiB"

// The image folder of a base installation: "<base>/_manager/images".
std::string ImageFolder(std::string_view base_install_path);

// Whether a media type is one of the four stored ones.
bool StoredImageType(std::string_view type);
// The type among the four that the bytes begin with the signature of, or empty.
std::string_view SniffImageType(std::string_view bytes);

struct ConvertedHTML {
  std::string html;  // the whole document
  int images = 0;    // how many were replaced
};

// Every img whose src begins with url_prefix becomes a data URI of the file of
// that name (the part after the last "/") in dir. An image that cannot be read
// keeps its address, with a plain log line. Fails only when the HTML cannot be
// parsed or rendered.
Expected<ConvertedHTML> InlineImages(std::string_view html, std::string_view url_prefix, const std::string& dir);
// Every img whose src is a "data:image/" URI is written to a new file in dir
// and pointed at url_prefix + "/" + its name. An image that cannot be written
// keeps its data, with a plain log line.
Expected<ConvertedHTML> DeInlineImages(std::string_view html, std::string_view url_prefix, const std::string& dir);

// "data:<type of the extension>;base64,<the file's bytes>".
Expected<std::string> MigrateDiskImageToBase64(const std::string& path);
// Writes the data URI's bytes to a new "<uuid><ext>" file (0644) in dir (made
// 0755 when missing) and answers the file's name.
Expected<std::string> MigrateBase64ImageToDisk(const std::string& dir, std::string_view data_uri);

}  // namespace orvalo::summernote
