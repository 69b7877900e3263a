/*
 * Checks record values end to end: described structs are filled, wrapped with RecordValue, and
 * read either through templates run by Exec or directly through the value's object interface. One
 * filled Car serves most tests, so a single table of templates can cover base records, embedded
 * members, containers, optionals, raw JSON and Any. Values point into their record, so the tests
 * keep it in scope, except where a shared pointer is dropped to show that the values hold the data
 * themselves. Methods are registered per type and not per value, so a registration stays in force
 * after the test that made it.
 */
#include "libs/views/record_object.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "libs/views/template.h"

namespace rotest {

using namespace orvalo;

struct Driver {
  std::string Name;
  int Number = 0;
};
ORVALO_RECORD(Driver, ORVALO_FIELD(Name), ORVALO_FIELD(Number));

struct Owned {
  Uuid ID;
  std::string Owner;
};
ORVALO_RECORD(Owned, ORVALO_FIELD(ID), ORVALO_FIELD(Owner));

struct Stats {
  int Wins = 0;
  std::string Model;  // hidden by Car's own Model
};
ORVALO_RECORD(Stats, ORVALO_FIELD(Wins), ORVALO_FIELD(Model));

struct Car : Owned {
  std::string Model;
  std::vector<Driver> Drivers;
  std::map<std::string, int> Laps;
  std::map<int, std::string> ByNumber;
  std::set<std::string> Tags;
  std::optional<Driver> Reserve;
  // MakeCar leaves this one unset, which gives the template table an empty optional next to the
  // filled Reserve.
  std::optional<int> Missing;
  Time When;
  Duration Best;
  GroupID Group;
  record::Json Extra;
  record::Any Payload;
  double Weight = 0;
  uint16_t Power = 0;
  bool Active = false;
  Stats Record;
};
// Owned comes in as a C++ base and Record as a member marked Embedded, so the names of both can be
// reached straight from Car: .Owner and .Wins need no step in between. Model exists in Car and in
// Stats; the outer one wins, and the inner one needs the full path .Record.Model.
ORVALO_RECORD(Car, ORVALO_BASE(Owned), ORVALO_FIELD(Model), ORVALO_FIELD(Drivers), ORVALO_FIELD(Laps),
              ORVALO_FIELD(ByNumber), ORVALO_FIELD(Tags), ORVALO_FIELD(Reserve), ORVALO_FIELD(Missing),
              ORVALO_FIELD(When), ORVALO_FIELD(Best), ORVALO_FIELD(Group), ORVALO_FIELD(Extra), ORVALO_FIELD(Payload),
              ORVALO_FIELD(Weight), ORVALO_FIELD(Power), ORVALO_FIELD(Active), ORVALO_FIELD(Record).Embedded());

}  // namespace rotest

namespace orvalo::views {
namespace {

using rotest::Car;
using rotest::Driver;
using rotest::Owned;

Car MakeCar() {
  Car c;
  c.ID = *Uuid::Parse("0b6c4a3e-2f1d-4c8e-9a7b-5d3e2f1a0c9b");
  c.Owner = "Ann";
  // The angle brackets show the difference between the sets: the text set prints them as they are,
  // the HTML set must escape them.
  c.Model = "GT3 <Evo>";
  c.Drivers = {{"Max", 33}, {"Lena", 7}};
  // The map orders its keys, so a range over Laps gives monza before spa whatever the order
  // written here.
  c.Laps = {{"spa", 12}, {"monza", 9}};
  c.ByNumber = {{7, "Lena"}, {33, "Max"}};
  c.Tags = {"gt3", "pro"};
  c.Reserve = Driver{"Kim", 99};
  c.When = *ParseRFC3339("2024-05-01T18:30:00Z");
  // 101 s plus 250 ms is 101.25 s, which the template prints as 1m41.25s.
  c.Best = Duration::Seconds(101) + Duration::Milliseconds(250);
  c.Extra = record::Json::parse(R"({"rain": true, "grid": [1, 2]})");
  c.Payload = record::Any::Of(Driver{"Sam", 5});
  c.Weight = 1285.5;
  c.Power = 550;
  c.Active = true;
  c.Record.Wins = 4;
  // Differs from Car's own Model, so a lookup that picks the wrong one of the two shows up in the
  // output.
  c.Record.Model = "stats model";
  return c;
}

// Uses a fresh set for each call, so templates of different cases cannot affect one another. A
// parse error returns early, and callers see it the same way as an execution error.
Expected<std::string> Exec(std::string_view text, const Value& data) {
  Set s = Set::Text();
  ORVALO_TRY(s.Parse("t", text));
  return s.Execute("t", data);
}

TEST(RecordObject, FieldsMapToTemplateValues) {
  const Car car = MakeCar();
  // data refers to car instead of copying it, so car has to stay in scope until the last case has
  // run.
  const Value data = RecordValue(car);
  // List indexes start at 0, so index 1 of Drivers is Lena. A set reads as a map of its members:
  // pro is found and counts as true, am is no member and counts as false, so only pro is printed
  // before the length 2.
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"{{.Model}}", "GT3 <Evo>"},
      {"{{.Owner}} {{.ID}}", "Ann 0b6c4a3e-2f1d-4c8e-9a7b-5d3e2f1a0c9b"},  // through the embedded base
      {"{{.Wins}}", "4"},                                                  // through an embedded member
      {"{{.Record.Model}}", "stats model"},                                // the outer field hides it
      {"{{range .Drivers}}{{.Name}}#{{.Number}} {{end}}", "Max#33 Lena#7 "},
      {"{{len .Drivers}} {{(index .Drivers 1).Name}}", "2 Lena"},
      {"{{range $k, $v := .Laps}}{{$k}}={{$v}} {{end}}", "monza=9 spa=12 "},
      {"{{index .Laps \"spa\"}}", "12"},
      {"{{index .ByNumber 33}}", "Max"},
      {"{{if index .Tags \"pro\"}}pro{{end}}{{if index .Tags \"am\"}}am{{end}} {{len .Tags}}", "pro 2"},
      {"{{.Reserve.Name}}", "Kim"},
      {"{{if .Missing}}set{{else}}nil{{end}}", "nil"},
      {"{{.When}}", "2024-05-01T18:30:00Z"},
      {"{{.Best}}", "1m41.25s"},
      {"{{.Group}}", "00000000-0000-0000-0000-000000000000"},
      {"{{.Extra.rain}} {{index .Extra.grid 1}}", "true 2"},
      {"{{.Payload.Name}}", "Sam"},
      {"{{.Weight}} {{.Power}} {{.Active}}", "1285.5 550 true"},
  };
  for (const auto& c : cases) {
    auto got = Exec(c.tmpl, data);
    // A failed result has no text to compare, so the assertion ends the test here; a mere mismatch
    // below lets the remaining cases run.
    ASSERT_TRUE(got) << c.tmpl << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.tmpl;
  }
}

TEST(RecordObject, EmptyValuesAreNil) {
  Car car;
  const Value data = RecordValue(car);
  // The default-made Extra has to read as nil just like the two empty optionals and the empty Any.
  // The fields still exist, so Field succeeds and only its value is nil.
  for (const char* name : {"Reserve", "Missing", "Payload", "Extra"}) {
    auto v = data.AsObject().Field(name);
    ASSERT_TRUE(v) << name;
    EXPECT_TRUE(v->IsNil()) << name;
  }
  // Empty containers still have a length: len gives 0 for the list and 0 for the map, printed side
  // by side as 00.
  EXPECT_EQ(*Exec("{{len .Drivers}}{{len .Laps}}", data), "00");
}

TEST(RecordObject, TextIsSharedNotCopied) {
  const Car car = MakeCar();
  const Value data = RecordValue(car);
  auto model = data.AsObject().Field("Model");
  ASSERT_TRUE(model);
  // Compares addresses, not contents, since a copy with equal text would pass a plain comparison.
  EXPECT_EQ(&model->AsString(), &car.Model);
  auto first = data.AsObject().Field("Drivers");
  ASSERT_TRUE(first);
  // The same has to hold for a record inside a list. The values made along this chain are
  // temporaries, but the address taken is that of the string in car, which outlives them.
  EXPECT_EQ(&first->AsList()[0].AsObject().Field("Name")->AsString(), &car.Drivers[0].Name);
}

TEST(RecordObject, OwnedRecordOutlivesItsPointer) {
  auto car = std::make_shared<Car>(MakeCar());
  Value data = RecordValue(car);
  auto drivers = data.AsObject().Field("Drivers");
  auto model = data.AsObject().Field("Model");
  // Both the pointer and the root value go away, leaving only the two field values taken before.
  // Each must keep the whole record alive, or the reads below would touch freed memory.
  car.reset();
  data = Value();
  ASSERT_TRUE(drivers && model);
  EXPECT_EQ(model->AsString(), "GT3 <Evo>");
  EXPECT_EQ(drivers->AsList()[1].AsObject().Field("Name")->AsString(), "Lena");
}

TEST(RecordObject, UnknownFieldsAreErrors) {
  const Car car = MakeCar();
  const Value data = RecordValue(car);
  auto v = data.AsObject().Field("Nope");
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().Is(ErrNoField));
  auto out = Exec("{{.Reserve.Nope}}", data);
  ASSERT_FALSE(out);
  // Reserve is found in Car and the miss happens one level down, so the message has to name
  // Driver, the type that lacks the field.
  EXPECT_NE(out.error().Message().find("Driver"), std::string::npos) << out.error().Message();
  EXPECT_EQ(data.TypeName(), "Car");
}

TEST(RecordObject, RegisteredMethods) {
  // The std::function type selects the overload for methods without arguments, which itself
  // rejects a call that passes some.
  RegisterMethod<Driver>("Label", std::function<Value(const Driver&)>(
                                      [](const Driver& d) { return Value(d.Name + "#" + std::to_string(d.Number)); }));
  RegisterMethod<Driver>("Is", std::function<Expected<Value>(const Driver&, std::span<const Value>)>(
                                   [](const Driver& d, std::span<const Value> args) -> Expected<Value> {
                                     // Looks for one match among however many names are given.
                                     // Arguments that are not text are passed over, and an empty
                                     // list gives false.
                                     for (const auto& a : args) {
                                       if (a.IsText() && a.AsString() == d.Name) return Value(true);
                                     }
                                     return Value(false);
                                   }));
  // The base's method is promoted to the record that embeds it, called on the base.
  RegisterMethod<Owned>("OwnedBy", std::function<Expected<Value>(const Owned&, std::span<const Value>)>(
                                       [](const Owned& o, std::span<const Value> args) -> Expected<Value> {
                                         // The size is tested first because args[0] must not be
                                         // read from an empty span. The call with the number 1
                                         // passes that test and fails on IsText.
                                         if (args.size() != 1 || !args[0].IsText()) {
                                           return Unexpected(Error::New("want one name"));
                                         }
                                         return Value(o.Owner == args[0].AsString());
                                       }));

  const Car car = MakeCar();
  const Value data = RecordValue(car);
  // In the range case Max equals neither Lena nor Kim and gives false, then Lena equals the first
  // argument and gives true.
  struct Case {
    const char* tmpl;
    const char* want;
  } cases[] = {
      {"{{.Reserve.Label}}", "Kim#99"},
      {"{{range .Drivers}}{{.Is \"Lena\" \"Kim\"}} {{end}}", "false true "},
      {"{{.OwnedBy \"Ann\"}} {{.OwnedBy \"Bob\"}}", "true false"},
      {"{{with .Reserve}}{{if .Is \"Kim\"}}reserve{{end}}{{end}}", "reserve"},
  };
  for (const auto& c : cases) {
    auto got = Exec(c.tmpl, data);
    ASSERT_TRUE(got) << c.tmpl << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.tmpl;
  }
  // A Car reports the method registered for its base Owned, while a plain field such as Model does
  // not count as a method.
  EXPECT_TRUE(data.AsObject().HasMethod("OwnedBy"));
  EXPECT_FALSE(data.AsObject().HasMethod("Model"));

  // Method errors and misuse surface as template errors.
  for (const char* bad : {"{{.OwnedBy}}", "{{.OwnedBy 1}}", "{{.Reserve.Label \"x\"}}", "{{.Model \"x\"}}"}) {
    // The four cases are a missing argument, an argument of the wrong type, an argument to a
    // method that takes none, and an argument to a field.
    EXPECT_FALSE(Exec(bad, data)) << bad;
  }

  // A later registration replaces the method.
  RegisterMethod<Driver>("Label", std::function<Value(const Driver&)>([](const Driver& d) { return Value(d.Name); }));
  // data was made before the second registration, yet rendering it now gives Kim where it gave
  // Kim#99 above.
  EXPECT_EQ(*Exec("{{.Reserve.Label}}", data), "Kim");
}

TEST(RecordObject, HTMLEscapesRecordTextAndEncodesJSON) {
  const Car car = MakeCar();
  const Value data = RecordValue(car);
  Set s = Set::HTML();
  // Puts record data into three contexts: in the attribute and in the element text the brackets
  // become entities, while in the script the whole Driver is written as a JSON object keyed by
  // field name.
  ASSERT_TRUE(s.Parse("p", R"(<b title="{{.Model}}">{{.Model}}</b><script>var d = {{.Reserve}};</script>)"));
  auto out = s.Execute("p", data);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, R"(<b title="GT3 &lt;Evo&gt;">GT3 &lt;Evo&gt;</b><script>var d = {"Name":"Kim","Number":99};</script>)");
}

}  // namespace
}  // namespace orvalo::views
