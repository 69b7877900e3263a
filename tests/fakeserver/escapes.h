#pragma once
// Decodes the escapes the test doubles accept in texts given by environment
// variables and control commands: \n \r \t \e \\ and \xHH (any byte, so tests
// can ask for invalid UTF-8).

#include <cctype>
#include <string>
#include <string_view>

namespace orvalo::testdoubles {

inline std::string DecodeEscapes(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\' || i + 1 == in.size()) {
      out.push_back(in[i]);
      continue;
    }
    char c = in[++i];
    switch (c) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'e': out.push_back('\x1b'); break;
      case '\\': out.push_back('\\'); break;
      case 'x':
        if (i + 2 < in.size() && std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
          out.push_back(static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16)));
          i += 2;
        } else {
          out += "\\x";
        }
        break;
      default: out.push_back('\\'); out.push_back(c); break;
    }
  }
  return out;
}

}  // namespace orvalo::testdoubles
