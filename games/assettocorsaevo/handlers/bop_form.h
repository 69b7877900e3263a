#pragma once
// The balance-of-performance preset's form: its name, and one row per car with
// the car, its ballast and its restrictor.

#include <string>
#include <vector>

#include "games/assettocorsaevo/data/balance_of_performance.h"
#include "games/assettocorsaevo/forms/forms.h"
#include "libs/formulate/encoder.h"
#include "libs/formulate/field.h"
#include "libs/record/record.h"
#include "libs/views/repeatable/repeatable.h"

namespace orvalo::assettocorsaevo {

// A number input within bounds. Posted text that is not such a number is kept
// and shown again with its message, and the form is not saved.
struct BoundedNumber : formulate::CustomEncoder, formulate::CustomDecoder {
  double value = 0;
  std::string rejected;  // the posted text, when it was refused
  std::string message;   // why

  bool Valid() const { return message.empty(); }
  Status BuildFormElement(std::string_view key, formulate::Node* parent, const formulate::StructField& field,
                          formulate::Decorator& decorator) override;
  Expected<bool> DecodeFormValue(formulate::FormValues& form, std::string_view key,
                                 const std::vector<std::string>& values) override;

 protected:
  virtual double Min() const = 0;
  virtual double Max() const = 0;
  virtual bool Whole() const = 0;
  virtual std::string Describe() const = 0;  // for the message
};

struct BallastInput : BoundedNumber {
  BallastInput(int kg = 0) { value = kg; }
  int Kilograms() const { return static_cast<int>(value); }

 protected:
  double Min() const override { return -100; }
  double Max() const override { return 100; }
  bool Whole() const override { return true; }
  std::string Describe() const override { return "Ballast must be a whole number from -100 to 100."; }
};
Status OrvaloToJson(const BallastInput& v, record::JsonWriter& w);
Status OrvaloFromJson(BallastInput& v, const record::Json& j);
ORVALO_FORM_ELEMENT(BallastInput);

struct RestrictorInput : BoundedNumber {
  RestrictorInput(double r = 0) { value = r; }

 protected:
  double Min() const override { return 0; }
  double Max() const override { return 0.2; }
  bool Whole() const override { return false; }
  std::string Describe() const override { return "Restrictor must be a number from 0 to 0.2."; }
};
Status OrvaloToJson(const RestrictorInput& v, record::JsonWriter& w);
Status OrvaloFromJson(RestrictorInput& v, const record::Json& j);
ORVALO_FORM_ELEMENT(RestrictorInput);

struct BalanceOfPerformanceRepeatable {
  forms::SingleCarSelect Car;
  BallastInput Ballast;
  RestrictorInput Restrictor;

  std::string BootstrapClassName() const { return "primary"; }
  std::string RepeatableName() const { return "Car"; }
  std::string IconName() const { return "fa-plus"; }
};
ORVALO_RECORD_EXTERN(
    BalanceOfPerformanceRepeatable,
    ORVALO_FIELD(Car).Tag(R"(help:"The chosen car will have ballast/restrictor applied if it is selected.")"),
    ORVALO_FIELD(Ballast).Tag(
        R"(min:"-100" max:"100" help:"Weight to add or remove to the car. Values are in kilograms (kg), in the range -100 to 100.")"),
    ORVALO_FIELD(Restrictor)
        .Tag(R"(min:"0" max:"0.2" step:"any" help:"Restrictor to add to the car. Values in the range 0 to 0.2.")"));

struct BalanceOfPerformanceDetails {
  std::string Name;
};
ORVALO_RECORD_EXTERN(
    BalanceOfPerformanceDetails,
    ORVALO_FIELD(Name).Tag(
        R"(placeholder:"Preset Name" help:"The name used to identify this Balance of Performance Preset in an event setup.")"));

struct BalanceOfPerformanceCars {
  views::Repeatable<BalanceOfPerformanceRepeatable> Cars;
};
ORVALO_RECORD_EXTERN(BalanceOfPerformanceCars, ORVALO_FIELD(Cars));

struct BalanceOfPerformanceForm {
  BalanceOfPerformanceDetails Details;
  BalanceOfPerformanceCars Cars;

  // Every number of every row was accepted.
  bool Valid() const;
};
ORVALO_RECORD_EXTERN(BalanceOfPerformanceForm, ORVALO_FIELD(Details).Tag(R"(show:"fieldset" name:"Details")"),
              ORVALO_FIELD(Cars).Tag(R"(show:"fieldset" name:"Cars")"));

BalanceOfPerformanceForm ToForm(const data::BalanceOfPerformancePreset& p);
// The name, and the cars replaced by one per row in row order.
void FromForm(data::BalanceOfPerformancePreset& p, const BalanceOfPerformanceForm& form);

}  // namespace orvalo::assettocorsaevo
