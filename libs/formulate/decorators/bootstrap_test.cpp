/*
 * Encodes a small record with the Bootstrap decorator and compares the whole output, so a change
 * in attribute or class order fails it too. One field carries a stored error and a help text, the
 * other neither.
 */
#include "libs/formulate/decorators/bootstrap.h"

#include <gtest/gtest.h>

namespace orvalo::formulate::decorators {
namespace {

struct One {
  std::string Name;
  bool On = false;
};
ORVALO_RECORD(One, ORVALO_FIELD(Name).Tag(R"(help:"Help")"), ORVALO_FIELD(On));

TEST(BootstrapDecorator, TextFieldWithMessageAndPlainCheckbox) {
  One o;
  auto store = std::make_shared<MemoryValidationStore>();
  // The key is the element name "Name", not the path "form.One.Name"; under another key the error
  // would not be found and is-invalid would be missing.
  ASSERT_TRUE(store->AddValidationError("Name", {"bad", {}}));
  std::string out;
  HTMLEncoder e(out, nullptr, std::make_shared<BootstrapDecorator>());
  e.SetValidationStore(store);
  ASSERT_TRUE(e.Encode(o));
  EXPECT_EQ(out,
            "<div><fieldset>"
            "<div class=\"row form-group\"><label for=\"Name\" class=\"col-md-4 col-12\">Name</label>"
            "<div class=\"col-md-8 col-12\">"
            "<input type=\"text\" name=\"Name\" id=\"Name\" value=\"\" class=\"form-control is-invalid\"/>"
            "<div class=\"invalid-feedback\">bad</div><div class=\"small mt-1\">Help</div></div></div>"
            "<div class=\"row form-group\"><label for=\"On\" class=\"col-md-4 col-12\">On</label>"
            "<div class=\"col-md-8 col-12\"><input type=\"checkbox\" name=\"On\" id=\"On\"/>"
            "<div class=\"small mt-1\"></div></div></div>"
            "</fieldset></div>");
}

}  // namespace
}  // namespace orvalo::formulate::decorators
