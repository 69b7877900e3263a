/*
 * Supplies literal image bytes and a fixture with a temporary folder for each test. SetUp only
 * names images_ without making it, so a test can see whether the code under test creates the
 * folder; Write makes it on demand. TearDown removes the whole tree.
 */
#pragma once
// Small images and a scratch folder for this package's tests.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvalo::summernote::testing {

// A whole 1x1 PNG.
inline const std::string kPNG = std::string(
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01"
    "\x08\x06\x00\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\x9c\x63\xf8\xcf\xc0\xf0"
    "\x1f\x00\x05\x00\x01\xff\x89\x99\x3d\x1d\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82",
    70);
// The length is explicit because the zero bytes would otherwise end the string early.
inline const std::string kGIF = std::string("GIF89a\x01\x00\x01\x00\x00\x00\x00;", 14);
inline const std::string kSVG = "<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"alert(1)\"/>";

class ScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvalo-summernote-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer of its own.
    dir_ = ::mkdtemp(tmpl.data());
    images_ = dir_ + "/images";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The names of the files in the image folder.
  std::vector<std::string> Stored() const {
    std::vector<std::string> names;
    // With an error code a missing folder gives an empty listing instead of an exception.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(images_, ec)) names.push_back(e.path().filename().string());
    return names;
  }
  static std::string Read(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  void Write(const std::string& name, const std::string& content) {
    std::filesystem::create_directories(images_);
    std::ofstream(images_ + "/" + name, std::ios::binary) << content;
  }

  std::string dir_;
  std::string images_;
};

}  // namespace orvalo::summernote::testing
