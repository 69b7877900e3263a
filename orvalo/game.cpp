/*
 * Writes a game's configuration files to disk and keeps the process-wide registry of game objects.
 * A write makes the folders, opens and restricts the file, and only then encodes, so a failing
 * encoder still leaves a file behind. The registry is one map, and its mutex is held for each
 * insert and lookup.
 */
#include "orvalo/game.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "libs/core/files.h"

namespace orvalo {
namespace {

std::mutex g_games_mu;
std::map<std::string, std::shared_ptr<GameDetails>>& Games() {
  static std::map<std::string, std::shared_ptr<GameDetails>> games;
  return games;
}

}  // namespace

Status ConfigFile::Write(const std::string& folder) const {
  std::filesystem::path path = std::filesystem::path(folder) / Location;
  ORVALO_TRY(MakeFolders(path.parent_path().string(), 0777));
  // The files hold the server's passwords: the owner's alone, existing ones too.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Unexpected(Error::Format("open {}: {}", path.string(), std::strerror(errno)));
  // The mode given to open counts only for a file it creates, so an existing 0666 file needs this
  // to become 0600.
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
  // A write error is kept only when encoding succeeded, so the encoder's error wins.
  if (auto w = WriteAll(fd, out, path.string()); !w && result) result = w;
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
