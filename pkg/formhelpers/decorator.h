#pragma once
// The manager's form look: the Bootstrap decorator with sections as cards (each
// with a side-bar link), a 3 : 9 label split, help texts with markup, taller text
// areas and a show/hide button on password inputs.

#include <string>
#include <vector>

#include "libs/formulate/decorators/bootstrap.h"

namespace orvalo::formhelpers {

using formulate::Node;
using formulate::StructField;

// One entry of a page's side-bar of sections.
struct ScrollspyLink {
  std::string ID;    // the anchor id of the section
  std::string Name;  // the section's caption
  bool Hidden = false;
};

// Serves one form encoding; read ScrollspyLinks afterwards for the side-bar.
class CustomDecorator : public formulate::decorators::BootstrapDecorator {
 public:
  void FieldWrapper(Node* n, const StructField& f) override;
  void Fieldset(Node* n, const StructField& f) override;
  void HelpText(Node* n, const StructField& f) override;
  void Label(Node* n, const StructField& f) override;
  void TextField(Node* n, const StructField& f) override;
  void TextareaField(Node* n, const StructField& f) override;

  // The named card sections in the order the encoder finished them.
  std::vector<ScrollspyLink> ScrollspyLinks;
};

}  // namespace orvalo::formhelpers
