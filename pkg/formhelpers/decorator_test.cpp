/*
 * Runs small records through the HTML encoder with the custom decorator and compares pieces of the
 * markup it writes. The first test covers the handling of sections and the order of the side-bar
 * links, the second password inputs, labels, help texts and text areas. Because whole stretches of
 * markup are compared, the order of attributes and of neighbouring elements is checked along with
 * their values.
 */
#include "pkg/formhelpers/decorator.h"

#include <gtest/gtest.h>

namespace orvalo::formhelpers {
namespace {

struct Network {
  int32_t TCPPort = 0;
};
ORVALO_RECORD(Network, ORVALO_FIELD(TCPPort));
struct Inner {
  bool On = false;
};
ORVALO_RECORD(Inner, ORVALO_FIELD(On));
struct Outer {
  Inner Deep;
  std::string Text;
};
ORVALO_RECORD(Outer, ORVALO_FIELD(Deep).Tag(R"(name:"Deep Part")"), ORVALO_FIELD(Text));
// Puts the section cases side by side: a named section, a named one with another nested in it, one
// tagged no-card and one whose name tag is a dash.
struct Page {
  Network NetworkSettings;
  Outer Server;
  Network Plain;
  Network Unnamed;
};
ORVALO_RECORD(Page, ORVALO_FIELD(NetworkSettings).Tag(R"(name:"Network Settings")"),
              ORVALO_FIELD(Server).Tag(R"(name:"Server Details")"), ORVALO_FIELD(Plain).Tag(R"(show:"no-card")"),
              ORVALO_FIELD(Unnamed).Tag(R"(name:"-")"));

struct Encoded {
  std::string html;
  std::vector<ScrollspyLink> links;
};

// Encodes a value with a decorator of its own and returns the markup with the links collected on
// the way. Keep one decorator per call, as links from an earlier form would stay in the list.
template <typename T>
Encoded Encode(T& v, std::shared_ptr<formulate::ValidationStore> store = nullptr) {
  // Held here as well as by the encoder, so the links can be read after encoding.
  auto d = std::make_shared<CustomDecorator>();
  Encoded e;
  formulate::HTMLEncoder enc(e.html, nullptr, d);
  enc.SetValidationStore(store);
  auto st = enc.Encode(v);
  // The message is built only on failure, because a successful result has no error to ask for.
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().Message());
  e.links = d->ScrollspyLinks;
  return e;
}

TEST(CustomDecorator, SectionsBecomeCardsWithSidebarLinks) {
  Page p;
  Encoded e = Encode(p);
  // One unbroken string from the anchor to the first label proves that the anchor precedes the
  // card, the header precedes the body and no legend is left between them.
  EXPECT_NE(e.html.find("<a id=\"network-settings\" class=\"page-link\"></a>"
                        "<div class=\"card mt-2 mb-4 section-network-settings\">"
                        "<div class=\"card-header\"><strong>Network Settings</strong></div>"
                        "<div class=\"card-body\"><div class=\"row form-group\"><label for=\"NetworkSettings.TCPPort\""),
            std::string::npos)
      << e.html;
  // no-card and unnamed sections stay plain fieldsets; only the no-card one keeps a legend.
  EXPECT_NE(e.html.find("<fieldset><legend>Plain</legend>"), std::string::npos) << e.html;
  EXPECT_EQ(e.html.find("<legend>Network Settings</legend>"), std::string::npos);
  // The label follows the fieldset tag directly, which shows that the dash leaves neither a legend
  // nor a card.
  EXPECT_NE(e.html.find("<fieldset><div class=\"row form-group\"><label for=\"Unnamed.TCPPort\""), std::string::npos);
  // A nested section's link comes before its holder's; then the order of the fields.
  ASSERT_EQ(e.links.size(), 3u);
  EXPECT_EQ(e.links[0].ID, "network-settings");
  EXPECT_EQ(e.links[0].Name, "Network Settings");
  EXPECT_FALSE(e.links[0].Hidden);
  EXPECT_EQ(e.links[1].ID, "deep-part");
  EXPECT_EQ(e.links[2].ID, "server-details");
  EXPECT_EQ(e.links[2].Name, "Server Details");
}

// Two passwords are needed so that one can fail validation while the other shows the plain group.
// Blob and the passwords have no help tag.
struct Login {
  formulate::Password Secret;
  formulate::Password Other;
  std::string Notes;
  formulate::Raw Blob;
};
ORVALO_RECORD(Login, ORVALO_FIELD(Secret), ORVALO_FIELD(Other),
              ORVALO_FIELD(Notes).Tag(R"(elem:"textarea" help:"See <a href='/x'>this</a> and <span class='timezone'></span>")"),
              ORVALO_FIELD(Blob));

TEST(CustomDecorator, PasswordGroupsLabelsHelpAndTextAreas) {
  Login l;
  auto store = std::make_shared<formulate::MemoryValidationStore>();
  // Only Secret gets an error, so is-invalid must appear on its input and its group but not on
  // those of Other.
  ASSERT_TRUE(store->AddValidationError("Secret", {"too short", {}}));
  Encoded e = Encode(l, store);
  // Ends with two closing divs, for the append part and the whole input group. In the first check
  // the error text follows them, so it stands beside the group and not inside it.
  const std::string eye =
      "<div class=\"input-group-append\"><a class=\"input-group-text show-hide-password\">"
      "<i class=\"fa fa-eye-slash hidden\" aria-hidden=\"true\"></i>"
      "<i class=\"fa fa-eye shown\" aria-hidden=\"true\" style=\"display: none; margin-right: 0.01rem;\"></i>"
      "</a></div></div>";
  EXPECT_NE(e.html.find("<label for=\"Secret\" class=\"col-md-3 col-12 col-form-label\">Secret</label>"
                        "<div class=\"col-md-9 col-12\"><div class=\"input-group is-invalid\">"
                        "<input type=\"password\" name=\"Secret\" id=\"Secret\" value=\"\" "
                        "class=\"form-control is-invalid\" autocomplete=\"new-password\"/>" +
                            eye + "<div class=\"invalid-feedback\">too short</div>"),
            std::string::npos)
      << e.html;
  EXPECT_NE(e.html.find("<div class=\"input-group\"><input type=\"password\" name=\"Other\" id=\"Other\" value=\"\" "
                        "class=\"form-control\" autocomplete=\"new-password\"/>" +
                            eye),
            std::string::npos)
      << e.html;
  EXPECT_NE(e.html.find("<textarea name=\"Notes\" id=\"Notes\" class=\"form-control\" rows=\"10\">"), std::string::npos)
      << e.html;
  // The tag writes its attributes in single quotes and the page shows double ones: the help text
  // was parsed into nodes and rendered again, not pasted in or escaped.
  EXPECT_NE(e.html.find("<div class=\"small mt-1\">See <a href=\"/x\">this</a> and <span class=\"timezone\"></span>"
                        "</div>"),
            std::string::npos)
      << e.html;
  // No help tag: an empty help div.
  EXPECT_NE(e.html.find("<div class=\"small mt-1\"></div>"), std::string::npos);
}

}  // namespace
}  // namespace orvalo::formhelpers
