#pragma once
// A championship's points scheme: points per finishing place, bonus points,
// the race-time rule, the inverse-grid multiplier and the class settings. The
// places list and the class type are form elements of their own.

#include <cstdint>
#include <string>
#include <vector>

#include "libs/formulate/encoder.h"
#include "libs/formulate/field.h"
#include "libs/record/json.h"
#include "libs/record/record.h"

namespace orvalo::championships {

// Points per place: element i holds the points of place i + 1. Edited as rows of
// number inputs; every posted value must read as a finite number.
struct ChampionshipPlaces : std::vector<double>, formulate::CustomEncoder, formulate::CustomDecoder {
  using std::vector<double>::vector;
  ChampionshipPlaces() = default;
  ChampionshipPlaces(std::vector<double> v) : std::vector<double>(std::move(v)) {}
  bool operator==(const ChampionshipPlaces& o) const {
    return static_cast<const std::vector<double>&>(*this) == static_cast<const std::vector<double>&>(o);
  }

  Status BuildFormElement(std::string_view key, formulate::Node* parent, const formulate::StructField& field,
                          formulate::Decorator& decorator) override;
  Expected<bool> DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                 const std::vector<std::string>& values) override;
};
Status OrvaloToJson(const ChampionshipPlaces& v, record::JsonWriter& w);
Status OrvaloFromJson(ChampionshipPlaces& v, const record::Json& j);

// How cars are split into classes, offered from the process-wide registry.
struct ClassType : formulate::Select {
  int64_t Value = 0;

  ClassType() = default;
  ClassType(int64_t v) : Value(v) {}
  bool operator==(const ClassType& o) const { return Value == o.Value; }

  bool SelectMultiple() const override { return false; }
  // The registry's entries by value ascending; none is marked chosen here.
  std::vector<formulate::Option> SelectOptions() const override;
  std::vector<std::string> SelectedValues() const override { return {std::to_string(Value)}; }
};
Status OrvaloToJson(const ClassType& v, record::JsonWriter& w);
Status OrvaloFromJson(ClassType& v, const record::Json& j);

// Adds a class type to the registry; no game registers any in this build.
void RegisterClassType(int64_t value, std::string label);
// Whether any class type is registered: the "championships.can-multiclass" condition.
bool CanMultiClass();

struct ChampionshipPoints {
  bool MultiClass = false;
  championships::ClassType ClassType;
  double RequiredRaceTimePercentage = 0;
  double BestLap = 0;
  double PolePosition = 0;
  double InverseGridPointsMultiplier = 1;
  ChampionshipPlaces Places;
};
ORVALO_RECORD_EXTERN(
    ChampionshipPoints,
    ORVALO_FIELD(MultiClass).Tag(R"(show:"championships.can-multiclass" help:"If enabled, then the Championship points will be applied separately to each class detected in the Championship. Changing this setting will trigger a re-import of all existing events.")"),
    ORVALO_FIELD(ClassType).Tag(R"(show:"championships.can-multiclass" help:"This determines how cars are split into the classes for a multiclass event. Changing this setting will trigger ar re-import of all existing events.")"),
    ORVALO_FIELD(RequiredRaceTimePercentage).Tag(R"(help:"The percentage of the leader's race time that a driver must complete to be eligible for points in the race. Set to 0 to give points to all eligible drivers, even if they did not finish.")"),
    ORVALO_FIELD(BestLap).Tag(R"(help:"The driver with the fastest lap will be given these points (if any). If a car has multiple drivers, all drivers in the car are awarded these points.")"),
    ORVALO_FIELD(PolePosition).Tag(R"(help:"The driver with the best qualifying lap will be given these points (if any). If a car has multiple drivers, all drivers in the car are awarded these points.")"),
    ORVALO_FIELD(InverseGridPointsMultiplier).Tag(R"(show:"inverseGridSupported" help:"This points multiplier will be applied to any inverse grid race.")"),
    ORVALO_FIELD(Places));

// The scheme every new championship starts from.
extern const ChampionshipPoints DefaultChampionshipPoints;

// The ten colours classes are given, in order.
extern const std::vector<std::string> ClassColors;

}  // namespace orvalo::championships
