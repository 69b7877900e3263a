#pragma once
// The game's sign-up form for championships and its part of a championship's
// sign-up options.

#include <string>
#include <utility>
#include <vector>

#include "libs/record/record.h"
#include "pkg/championships/bridge.h"
#include "pkg/championships/championship.h"

namespace orvalo::assettocorsaevo::data {

struct ChampionshipRegistrationFormOptions : championships::GameRegistrationFormOptions {
  bool AskForTeam = false;
  bool OverwriteNameInResultsFiles = false;

  // "championships.AskForTeam", holding while AskForTeam is on.
  ExtraShowConditions ShowConditions() const override;
};
ORVALO_RECORD_EXTERN(
    ChampionshipRegistrationFormOptions,
    ORVALO_FIELD(AskForTeam).Tag(R"(help:"If ON, drivers will be asked for their team name. This will be used to generate Team Standings in the Championship.")"),
    ORVALO_FIELD(OverwriteNameInResultsFiles).Tag(R"(name:"Overwrite Name in Results Files" help:"If ON, drivers will be added to the Entry List with the 'Overwrite Name in Results Files' setting enabled, meaning the driver's name from the registration form will be used in Results files and Championships instead of the name that the driver chose in-game.")"));

// One driver's sign-up request.
struct ChampionshipRegistrationForm : championships::RegistrationForm {
  std::string Name;
  std::string Team;
  championships::BaseRegistrationForm Base;

  championships::BaseRegistrationForm& BaseRegistration() override { return Base; }
  std::vector<std::string> FieldHeadings() const override { return {"Name", "Team"}; }
  std::vector<std::string> Fields() const override { return {Name, Team}; }
  std::pair<std::string, std::string> NameAndTeam() const override { return {Name, Team}; }
};
ORVALO_RECORD_EXTERN(ChampionshipRegistrationForm, ORVALO_FIELD(Name).Tag(R"(required:"true")"),
              ORVALO_FIELD(Team).Tag(R"(show:"championships.AskForTeam")"), ORVALO_FIELD(Base).Embedded());

// Registers the game's championship parts (entry list, sign-up form and
// options) with championships; once, however often it is called.
void RegisterChampionshipParts();

}  // namespace orvalo::assettocorsaevo::data
