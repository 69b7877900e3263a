#pragma once
// Hides a Steam account's name and password in the tool's output before it is
// shown. Masking works on whole lines, so a secret that reaches the writer split
// across two writes is still found; Flush hands on a last line without a line end.

#include <functional>
#include <string>
#include <string_view>

namespace orvalo::steamcmd {

using Writer = std::function<void(std::string_view)>;

// Each occurrence of the password, then of the user name, replaced by as many
// "*" as it has bytes. Empty secrets are left alone.
std::string Mask(std::string_view text, std::string_view username, std::string_view password);

class SteamLogOmitter {
 public:
  // A line longer than this is masked and passed on in parts; the part kept back
  // is long enough to still hold a secret that straddles the cut.
  static constexpr size_t kMaxPending = 64 * 1024;

  SteamLogOmitter(Writer out, std::string username, std::string password);

  // Passes on every completed line ("\n" or "\r" ends one), masked.
  void Write(std::string_view chunk);
  // Masks and passes on what is left of an unfinished line.
  void Flush();

 private:
  Writer out_;
  std::string username_;
  std::string password_;
  std::string pending_;
};

}  // namespace orvalo::steamcmd
