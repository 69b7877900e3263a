/*
 * Turns a multipart/form-data request body into named values and uploaded files.
 * ParseMultipartForm takes the boundary from the Content-Type header, then feeds the body, from
 * memory or from the request's body file, to a push parser that accepts it cut at arbitrary
 * points. Step moves from boundary to headers to data and back, erasing from a shared buffer what
 * it has consumed. File parts stay in memory until they outgrow a limit, then move to a temporary
 * file that lives as long as its FormFile. Finish must follow the last Feed, since it alone
 * detects a body without a closing boundary.
 */
#include "libs/httpd/multipart.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace orvalo::httpd {

const Error ErrNotMultipart = Error::New("httpd: not a multipart form");
const Error ErrMultipartMalformed = Error::New("httpd: malformed multipart form");
const Error ErrMultipartTooLarge = Error::New("httpd: multipart part too large");

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The parameter of a header value ("form-data; name=\"a\""), quoted or not; absent is nullopt.
std::optional<std::string> Param(std::string_view value, std::string_view key) {
  size_t i = value.find(';');
  while (i != std::string_view::npos) {
    // Trim returns a view into value, so the pointer differences below give offsets in value.
    std::string_view rest = Trim(value.substr(i + 1));
    size_t eq = rest.find('=');
    size_t semi = rest.find(';');
    // An equals sign after the next semicolon belongs to a later parameter, so this segment has no
    // value and is skipped.
    if (eq != std::string_view::npos && (semi == std::string_view::npos || eq < semi)) {
      std::string k = Lower(Trim(rest.substr(0, eq)));
      std::string_view v = rest.substr(eq + 1);
      std::string out;
      size_t used = 0;
      if (!v.empty() && v.front() == '"') {
        size_t j = 1;
        for (; j < v.size() && v[j] != '"'; ++j) {
          // A backslash makes the next character literal, so an escaped quote does not end the
          // value.
          if (v[j] == '\\' && j + 1 < v.size()) ++j;
          out.push_back(v[j]);
        }
        // Counts both quotes, so a semicolon inside the quoted text is not taken for a separator.
        // An unterminated quote runs to the end of value.
        used = std::min(j + 1, v.size());
      } else {
        used = std::min(v.find(';'), v.size());
        out = std::string(Trim(v.substr(0, used)));
      }
      if (k == key) return out;
      size_t next = rest.substr(eq + 1 + used).find(';');
      if (next == std::string_view::npos) return std::nullopt;
      i = static_cast<size_t>(rest.data() - value.data()) + eq + 1 + used + next;
      continue;
    }
    if (semi == std::string_view::npos) return std::nullopt;
    i = static_cast<size_t>(rest.data() - value.data()) + semi;
  }
  return std::nullopt;
}

Status WriteAll(int fd, std::string_view bytes) {
  // write may take only part of the bytes, so the loop goes on with the rest and retries after a
  // signal.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Unexpected(Error::Format("httpd: upload spill write: {}", std::strerror(errno)));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

FormFile::~FormFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!path_.empty()) ::unlink(path_.c_str());
}

// Once spilled, a file stays on disk. With memory_bytes at 10 and 8 bytes held, 5 more make 13:
// the 8 are written to a new temporary file first, then the 5.
Status FormFile::Append(std::string_view bytes, const MultipartLimits& limits) {
  size += bytes.size();
  if (fd_ < 0 && data_.size() + bytes.size() <= limits.memory_bytes) {
    data_.append(bytes);
    return Ok();
  }
  if (fd_ < 0) {
    std::string dir = limits.temp_dir.empty() ? std::filesystem::temp_directory_path().string() : limits.temp_dir;
    std::string tmpl = dir + "/orvalo-upload-XXXXXX";
    // mkostemp replaces the X characters in place, so tmpl holds the real path afterwards.
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // 0600
    if (fd < 0) return Unexpected(Error::Format("httpd: upload spill file: {}", std::strerror(errno)));
    fd_ = fd;
    // Set before anything is written, so that the destructor removes the file even when a write
    // fails.
    path_ = tmpl;
    std::string pending = std::move(data_);
    data_.clear();
    ORVALO_TRY(WriteAll(fd_, pending));
  }
  return WriteAll(fd_, bytes);
}

// Nothing may be appended after this to a spilled file: with fd_ at -1 small pieces would collect
// in data_, which ReadAll ignores once path_ is set.
Status FormFile::Finish() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return Ok();
}

// Reopens a spilled file by its path and returns the whole content in memory, however large the
// file is.
Expected<std::string> FormFile::ReadAll() const {
  if (path_.empty()) return data_;
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Unexpected(Error::Format("httpd: read upload: {}", std::strerror(errno)));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return Unexpected(Error::Format("httpd: read upload: {}", std::strerror(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Gives the first file sent under the field name. The form keeps ownership, so the pointer must
// not outlive it.
const FormFile* MultipartForm::File(std::string_view field) const {
  for (const auto& f : files) {
    if (f->field == field) return f.get();
  }
  return nullptr;
}

Expected<std::string> MultipartBoundary(std::string_view content_type) {
  std::string_view type = Trim(content_type.substr(0, content_type.find(';')));
  if (Lower(type) != "multipart/form-data") return Unexpected(ErrNotMultipart);
  auto b = Param(content_type, "boundary");
  // RFC 2046: 1 to 70 characters.
  if (!b || b->empty() || b->size() > 70) return Unexpected(ErrMultipartMalformed.Wrap("boundary"));
  return *b;
}

MultipartParser::MultipartParser(std::string boundary, MultipartLimits limits, MultipartForm& form)
    : delimiter_("\r\n--" + boundary), limits_(std::move(limits)), form_(form) {
  // The first boundary may open the body: read as if a line ended before it.
  buf_ = "\r\n";
}

Status MultipartParser::Feed(std::string_view bytes) {
  // The first error is kept and returned from then on, and later bytes are not parsed.
  if (!error_) return error_;
  buf_.append(bytes);
  error_ = Step();
  return error_;
}

Status MultipartParser::Finish() {
  if (!error_) return error_;
  if (state_ != State::kDone) error_ = Unexpected(ErrMultipartMalformed.Wrap("no closing boundary"));
  return error_;
}

// Runs until the buffer holds too little to decide the next step. Returning Ok then means that
// more input is needed, with state_ and buf_ kept for the next Feed.
Status MultipartParser::Step() {
  for (;;) {
    switch (state_) {
      case State::kPreamble: {
        size_t at = buf_.find(delimiter_);
        if (at == std::string::npos) {
          // Only a possible start of the delimiter needs keeping.
          if (buf_.size() > delimiter_.size()) buf_.erase(0, buf_.size() - delimiter_.size());
          return Ok();
        }
        buf_.erase(0, at + delimiter_.size());
        state_ = State::kAfterBoundary;
        break;
      }
      case State::kAfterBoundary: {
        // Two bytes are needed to tell the closing "--" from a line end.
        if (buf_.size() < 2) return Ok();
        if (buf_.compare(0, 2, "--") == 0) {
          state_ = State::kDone;
          buf_.clear();
          return Ok();
        }
        // Transport padding may follow a boundary before its line end.
        size_t end = buf_.find("\r\n");
        if (end == std::string::npos) {
          if (buf_.size() > 256) return Unexpected(ErrMultipartMalformed.Wrap("boundary line"));
          return Ok();
        }
        // With nothing but padding the first other character is the CR at end itself, so a smaller
        // index means stray text, such as a longer boundary that merely starts with this one.
        if (buf_.find_first_not_of(" \t") < end) return Unexpected(ErrMultipartMalformed.Wrap("boundary line"));
        buf_.erase(0, end + 2);
        if (form_.values.size() + form_.files.size() >= limits_.max_parts) {
          return Unexpected(ErrMultipartTooLarge.Wrap("too many parts"));
        }
        state_ = State::kHeaders;
        break;
      }
      case State::kHeaders: {
        size_t end = buf_.find("\r\n\r\n");
        if (end == std::string::npos) {
          if (buf_.size() > limits_.max_header_bytes) return Unexpected(ErrMultipartTooLarge.Wrap("part headers"));
          return Ok();
        }
        // Checked again because headers that arrive complete in one piece never pass through the
        // check above.
        if (end > limits_.max_header_bytes) return Unexpected(ErrMultipartTooLarge.Wrap("part headers"));
        ORVALO_TRY(StartPart(std::string_view(buf_).substr(0, end)));
        buf_.erase(0, end + 4);
        state_ = State::kData;
        break;
      }
      case State::kData: {
        size_t at = buf_.find(delimiter_);
        if (at == std::string::npos) {
          // The tail may be the start of a delimiter. For boundary "b" the delimiter is 5 bytes,
          // so 4 are held back: of "hello" CR LF "-" the part gets "hell" and the rest waits.
          size_t keep = std::min(buf_.size(), delimiter_.size() - 1);
          ORVALO_TRY(PartData(std::string_view(buf_).substr(0, buf_.size() - keep)));
          buf_.erase(0, buf_.size() - keep);
          return Ok();
        }
        ORVALO_TRY(PartData(std::string_view(buf_).substr(0, at)));
        ORVALO_TRY(EndPart());
        buf_.erase(0, at + delimiter_.size());
        state_ = State::kAfterBoundary;
        break;
      }
      case State::kDone:
        buf_.clear();  // the epilogue is ignored
        return Ok();
    }
  }
}

Status MultipartParser::StartPart(std::string_view headers) {
  std::optional<std::string> disposition;
  std::string content_type;
  size_t pos = 0;
  while (pos <= headers.size()) {
    size_t eol = headers.find("\r\n", pos);
    std::string_view line = headers.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    // One past the end stops the loop after the last line, which has no CRLF of its own here.
    pos = eol == std::string_view::npos ? headers.size() + 1 : eol + 2;
    if (line.empty()) continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Unexpected(ErrMultipartMalformed.Wrap("part header"));
    std::string key = Lower(Trim(line.substr(0, colon)));
    std::string_view value = Trim(line.substr(colon + 1));
    // A repeated header overwrites the earlier one.
    if (key == "content-disposition") disposition = std::string(value);
    if (key == "content-type") content_type = std::string(value);
  }
  if (!disposition || Lower(Trim(disposition->substr(0, disposition->find(';')))) != "form-data") {
    return Unexpected(ErrMultipartMalformed.Wrap("part without form-data disposition"));
  }
  auto name = Param(*disposition, "name");
  if (!name) return Unexpected(ErrMultipartMalformed.Wrap("part without a name"));
  name_ = *name;
  value_.clear();
  part_bytes_ = 0;
  file_ = nullptr;
  // The mere presence of a filename makes the part a file, even when it is empty.
  if (auto filename = Param(*disposition, "filename")) {
    auto f = std::make_unique<FormFile>();
    f->field = name_;
    // Only the last path segment: a browser may send a full local path.
    std::string base = *filename;
    if (size_t slash = base.find_last_of("/\\"); slash != std::string::npos) base = base.substr(slash + 1);
    f->filename = std::move(base);
    f->content_type = content_type;
    // The FormFile is on the heap, so this pointer stays valid when the files vector grows.
    file_ = f.get();
    form_.files.push_back(std::move(f));
  }
  return Ok();
}

Status MultipartParser::PartData(std::string_view bytes) {
  if (bytes.empty()) return Ok();
  // Counted across calls, because one part can arrive in many pieces.
  part_bytes_ += bytes.size();
  if (part_bytes_ > limits_.max_part_bytes) return Unexpected(ErrMultipartTooLarge.Wrapf("part {:?}", name_));
  if (file_) return file_->Append(bytes, limits_);
  // Plain values stay in memory, so they are held to the in-memory limit too.
  if (value_.size() + bytes.size() > limits_.memory_bytes) {
    return Unexpected(ErrMultipartTooLarge.Wrapf("value {:?}", name_));
  }
  value_.append(bytes);
  return Ok();
}

Status MultipartParser::EndPart() {
  if (file_) {
    FormFile* f = file_;
    file_ = nullptr;
    return f->Finish();
  }
  // Values append under their name, so a repeated field keeps all its values in order.
  form_.values[name_].push_back(std::move(value_));
  value_.clear();
  return Ok();
}

Expected<MultipartForm> ParseMultipartForm(const Request& r, const MultipartLimits& limits) {
  auto boundary = MultipartBoundary(r.headers.Get("Content-Type"));
  if (!boundary) return Unexpected(boundary.error());
  MultipartForm form;
  // The parser writes into form by reference, so form is declared first and outlives it.
  MultipartParser p(*boundary, limits, form);
  if (r.body_file.empty()) {
    ORVALO_TRY(p.Feed(r.body));
  } else {
    int fd = ::open(r.body_file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Unexpected(Error::Format("httpd: read body: {}", std::strerror(errno)));
    char buf[65536];
    Status st;
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        st = Unexpected(Error::Format("httpd: read body: {}", std::strerror(errno)));
        break;
      }
      if (n == 0) break;
      st = p.Feed(std::string_view(buf, static_cast<size_t>(n)));
      if (!st) break;
    }
    ::close(fd);
    // Returning here destroys form, and its files remove their temporary files with it.
    if (!st) return Unexpected(st.error());
  }
  ORVALO_TRY(p.Finish());
  return form;
}

}  // namespace orvalo::httpd
