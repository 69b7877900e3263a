#pragma once
// The Bootstrap 4 look: rows on the grid (label a third, field two thirds from
// medium screens up), form controls, invalid states and help texts.

#include "libs/formulate/encoder.h"

namespace orvalo::formulate::decorators {

class BootstrapDecorator : public Decorator {
 public:
  void CheckboxField(Node* n, const StructField& f) override;
  void FieldWrapper(Node* n, const StructField& f) override;
  void Fieldset(Node* n, const StructField& f) override;
  void HelpText(Node* n, const StructField& f) override;
  void Label(Node* n, const StructField& f) override;
  void NumberField(Node* n, const StructField& f) override;
  void RadioButton(Node* n, const StructField& f) override;
  void RootNode(Node* n) override;
  void Row(Node* n, const StructField& f) override;
  void SelectField(Node* n, const StructField& f) override;
  void TextField(Node* n, const StructField& f) override;
  void TextareaField(Node* n, const StructField& f) override;
  void TimeField(Node* n, const StructField& f) override;
  void ValidationText(Node* n, const StructField& f) override;
};

}  // namespace orvalo::formulate::decorators
