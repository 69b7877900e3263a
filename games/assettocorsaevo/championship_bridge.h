#pragma once
// The game's side of championships: what a championship imposes on an event's
// preset, the looping practice before an event, and the results operations of
// the results bridge over the results database.

#include <memory>
#include <string>
#include <vector>

#include "orvalo/presets.h"
#include "pkg/championships/bridge.h"
#include "pkg/championships/results_bridge.h"
#include "pkg/results/database.h"

namespace orvalo::assettocorsaevo {

class ChampionshipBridge : public championships::PresetBridge {
 public:
  ChampionshipBridge(std::shared_ptr<orvalo::results::Database> db, std::shared_ptr<PresetManager> presets);

  // A race weekend that does not loop, the championship's password override and
  // its entry list. ErrPresetIncompatible, nothing changed, for another payload.
  Status ApplyChampionshipEventOverrides(championships::Championship& c, championships::ChampionshipEvent& e) override;
  Status BeforeStart(const Context& ctx, int server_id, const championships::Championship& c,
                     const championships::ChampionshipEvent& e) override {
    return results_.BeforeStart(ctx, server_id, c, e);
  }
  bool CanEntryList() const override { return true; }
  bool CanInverseGrid() const override { return false; }
  bool CanRegisterEntrants() const override { return true; }
  Expected<std::string> ChampionshipHTML(const httpd::Request&, const championships::Championship&) override {
    return std::string();
  }
  std::vector<NavigationItem> ChampionshipManagementLinks(const championships::Championship&) override { return {}; }
  orvalo::results::Leaderboard EnhanceLeaderboard(orvalo::results::Leaderboard l,
                                                  const championships::Championship& c) override {
    return results_.EnhanceLeaderboard(std::move(l), c);
  }
  // A copy of the event's preset (same ID, not stored) that loops its practice
  // alone for the championship's minutes.
  Expected<Preset> GeneratePreChampionshipPractice(const championships::Championship& c,
                                                   const championships::ChampionshipEvent& e) override;
  Expected<orvalo::results::SessionResult> ImportResultsFileByDateAndSessionType(
      const Context& ctx, int server_id, const championships::Championship& c, const Time& date,
      orvalo::results::SessionType type) override {
    return results_.ImportResultsFileByDateAndSessionType(ctx, server_id, c, date, type);
  }
  Expected<std::vector<orvalo::results::File>> ListAllResultFiles(const Context& ctx) override {
    return results_.ListAllResultFiles(ctx);
  }
  record::Any NewEntryList() override;
  record::Any RegistrationFormOptions() override;
  Expected<std::vector<orvalo::results::SessionResult>> Results(const Context& ctx, int server_id,
                                                              const championships::Championship& c,
                                                              const championships::ChampionshipEvent& e) override {
    return results_.Results(ctx, server_id, c, e);
  }

 private:
  championships::ResultsBridge results_;
  std::shared_ptr<PresetManager> presets_;
};

}  // namespace orvalo::assettocorsaevo
