/*
 * Blots out a user name and a password in text that arrives in arbitrary chunks. Write gathers
 * chunks in pending_, masks and passes on the part that ends in a line break, and holds the rest
 * for the next call. Flush has to follow the last Write, or an unfinished line stays behind.
 */
#include "libs/steamcmd/omitter.h"

#include <algorithm>

namespace orvalo::steamcmd {
namespace {

void Replace(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + secret.size())) {
    std::fill_n(text.begin() + static_cast<std::ptrdiff_t>(at), secret.size(), '*');
  }
}

}  // namespace

std::string Mask(std::string_view text, std::string_view username, std::string_view password) {
  std::string out(text);
  // Password first: with name racer and password racer99, masking the name first would turn
  // racer99 into *****99.
  Replace(out, password);
  Replace(out, username);
  return out;
}

SteamLogOmitter::SteamLogOmitter(Writer out, std::string username, std::string password)
    : out_(std::move(out)), username_(std::move(username)), password_(std::move(password)) {}

void SteamLogOmitter::Write(std::string_view chunk) {
  pending_.append(chunk);
  size_t end = pending_.find_last_of("\r\n");
  if (end != std::string::npos) {
    // Lines are masked one by one: a secret never spans a line end.
    std::string done;
    size_t start = 0;
    while (start <= end) {
      size_t stop = pending_.find_first_of("\r\n", start);
      done += Mask(std::string_view(pending_).substr(start, stop + 1 - start), username_, password_);
      start = stop + 1;
    }
    pending_.erase(0, end + 1);
    if (out_) out_(done);
  }
  if (pending_.size() > kMaxPending) {
    std::string masked = Mask(pending_, username_, password_);
    // Masking keeps the length, so with a longest secret of 7 bytes the last 6 stay: xxxhun can
    // still grow into xxxhunter2 and be found.
    size_t keep = std::max(username_.size(), password_.size());
    keep = keep > 0 ? keep - 1 : 0;
    size_t cut = masked.size() - keep;
    if (out_) out_(std::string_view(masked).substr(0, cut));
    pending_ = masked.substr(cut);
  }
}

void SteamLogOmitter::Flush() {
  if (pending_.empty()) return;
  std::string masked = Mask(pending_, username_, password_);
  pending_.clear();
  if (out_) out_(masked);
}

}  // namespace orvalo::steamcmd
