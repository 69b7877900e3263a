#include "orvalo/game.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace orvalo {
namespace {

Status MakeDirs(const std::filesystem::path& dir) {
  if (dir.empty()) return Ok();
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0777) != 0 && errno != EEXIST) {
      return Unexpected(Error::Format("mkdir {}: {}", at.string(), std::strerror(errno)));
    }
  }
  return Ok();
}

std::mutex g_games_mu;
std::map<std::string, std::shared_ptr<GameDetails>>& Games() {
  static std::map<std::string, std::shared_ptr<GameDetails>> games;
  return games;
}

}  // namespace

Status ConfigFile::Write(const std::string& folder) const {
  std::filesystem::path path = std::filesystem::path(folder) / Location;
  ORVALO_TRY(MakeDirs(path.parent_path()));
  // The files hold the server's passwords: the owner's alone, existing ones too.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(Error::Format("open {}: {}", path.string(), std::strerror(errno)));
  if (::fchmod(fd, 0600) != 0) {
    Status st = Unexpected(Error::Format("chmod {}: {}", path.string(), std::strerror(errno)));
    ::close(fd);
    return st;
  }
  std::string out;
  Status result = Ok();
  if (!Encoder || !Data) {
    result = Unexpected(Error::Format("orvalo: {} has no encoder or data", path.string()));
  } else {
    result = Encoder(*Data, out);
  }
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (result) result = Unexpected(Error::Format("write {}: {}", path.string(), std::strerror(errno)));
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return result;
}

void RegisterGame(std::shared_ptr<GameDetails> game) {
  std::string name = game->Name();
  std::lock_guard lock(g_games_mu);
  Games()[name] = std::move(game);
}

std::shared_ptr<GameDetails> GameByName(const std::string& name) {
  std::lock_guard lock(g_games_mu);
  auto it = Games().find(name);
  return it == Games().end() ? nullptr : it->second;
}

}  // namespace orvalo
