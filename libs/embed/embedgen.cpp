// Build-time tool: turns a list of files into a C++ source defining one embed::FS.
//
//   orvalo_embedgen <manifest> <out.cpp> <out.h> <symbol>
//
// Each manifest line is "<embedded path>\t<source file>". The source gets one
// string literal per file (and per gzip copy) and a table sorted by path, so
// FS::Open can binary-search it. Output is deterministic: gzip headers carry no
// time stamp, and the files are only rewritten when their text changes.

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Entry {
  std::string path;
  std::string source;
  std::string data;
  std::string gzip;
  std::string sha256;
};

bool ReadFile(const std::string& name, std::string& out) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = std::move(s).str();
  return !in.bad();
}

// Types worth serving compressed; images, fonts and archives already are.
bool Compressible(std::string_view path) {
  static constexpr std::string_view kExtensions[] = {
      ".css", ".js", ".mjs", ".map", ".html", ".htm", ".svg", ".json", ".txt",
      ".xml", ".ico", ".ttf", ".otf", ".md", ".yml", ".yaml", ".csv", ".ics"};
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return std::find(std::begin(kExtensions), std::end(kExtensions), ext) != std::end(kExtensions);
}

bool Gzip(const std::string& in, std::string& out) {
  z_stream z{};
  // 15 window bits + 16: a gzip wrapper with an empty header (no name, no time).
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  out.resize(deflateBound(&z, in.size()) + 32);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END;
}

std::string Sha256Hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) {
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

// A string literal that survives any byte: printable ASCII stays, the rest become
// three-digit octal escapes (which never swallow a following digit).
void WriteLiteral(std::ostream& out, std::string_view bytes) {
  out << '"';
  size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= 120) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c == '"' || c == '\\') {
      out << '\\' << c;
      column += 2;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out << c;
      column += 1;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out << buf;
      column += 4;
    }
  }
  out << '"';
}

void WriteIfChanged(const std::string& name, const std::string& text) {
  std::string old;
  if (ReadFile(name, old) && old == text) return;
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) {
    std::cerr << "orvalo_embedgen: cannot write " << name << "\n";
    std::exit(1);
  }
}

bool ValidPath(std::string_view p) {
  if (p.empty() || p.front() == '/' || p.back() == '/') return false;
  size_t start = 0;
  while (start <= p.size()) {
    auto end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    auto part = p.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: orvalo_embedgen <manifest> <out.cpp> <out.h> <symbol>\n";
    return 2;
  }
  const std::string symbol = argv[4];
  std::string manifest;
  if (!ReadFile(argv[1], manifest)) {
    std::cerr << "orvalo_embedgen: cannot read manifest " << argv[1] << "\n";
    return 1;
  }
  std::vector<Entry> entries;
  std::istringstream lines(manifest);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    auto tab = line.find('\t');
    if (tab == std::string::npos) {
      std::cerr << "orvalo_embedgen: malformed manifest line: " << line << "\n";
      return 1;
    }
    Entry e;
    e.path = line.substr(0, tab);
    e.source = line.substr(tab + 1);
    if (!ValidPath(e.path)) {
      std::cerr << "orvalo_embedgen: invalid embedded path: " << e.path << "\n";
      return 1;
    }
    if (!ReadFile(e.source, e.data)) {
      std::cerr << "orvalo_embedgen: cannot read " << e.source << "\n";
      return 1;
    }
    if (Compressible(e.path)) {
      if (!Gzip(e.data, e.gzip)) {
        std::cerr << "orvalo_embedgen: cannot compress " << e.source << "\n";
        return 1;
      }
    }
    e.sha256 = Sha256Hex(e.data);
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  for (size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].path == entries[i - 1].path) {
      std::cerr << "orvalo_embedgen: duplicate embedded path: " << entries[i].path << "\n";
      return 1;
    }
  }

  std::ostringstream h;
  h << "#pragma once\n// Generated by orvalo_embedgen; do not edit.\n#include \"libs/embed/embed.h\"\n\n"
    << "namespace orvalo::embed {\nconst FS& " << symbol << "();\n}  // namespace orvalo::embed\n";

  std::ostringstream c;
  c << "// Generated by orvalo_embedgen; do not edit.\n#include \"libs/embed/embed.h\"\n\n"
    << "namespace orvalo::embed {\nnamespace {\n";
  for (size_t i = 0; i < entries.size(); ++i) {
    c << "\n// " << entries[i].path << "\nconstexpr char kData" << i << "[] =\n    ";
    WriteLiteral(c, entries[i].data);
    c << ";\n";
    if (!entries[i].gzip.empty()) {
      c << "constexpr char kGzip" << i << "[] =\n    ";
      WriteLiteral(c, entries[i].gzip);
      c << ";\n";
    }
  }
  if (!entries.empty()) {
    c << "\nconstexpr File kFiles[] = {\n";
    for (size_t i = 0; i < entries.size(); ++i) {
      const auto& e = entries[i];
      c << "    {";
      WriteLiteral(c, e.path);
      c << ", {kData" << i << ", " << e.data.size() << "}, ";
      if (e.gzip.empty()) {
        c << "{}";
      } else {
        c << "{kGzip" << i << ", " << e.gzip.size() << "}";
      }
      c << ", \"" << e.sha256 << "\"},\n";
    }
    c << "};\n";
  }
  c << "\n}  // namespace\n\nconst FS& " << symbol << "() {\n";
  if (entries.empty()) {
    c << "  static constexpr FS fs{std::span<const File>{}};\n";
  } else {
    c << "  static constexpr FS fs{kFiles};\n";
  }
  c << "  return fs;\n}\n\n}  // namespace orvalo::embed\n";

  WriteIfChanged(argv[2], c.str());
  WriteIfChanged(argv[3], h.str());
  return 0;
}
