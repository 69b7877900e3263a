/*
 * Adds Bootstrap class names to the nodes the form encoder hands to its decorator. Inputs other
 * than checkboxes and radio buttons go through Control, those two through Invalid, and both
 * helpers mark the node when the field has ValidationErrors. The errors must therefore be in the
 * field before a hook runs.
 */
#include "libs/formulate/decorators/bootstrap.h"

namespace orvalo::formulate::decorators {

using htmlutil::AppendClass;

namespace {
void Control(Node* n, const StructField& f) {
  AppendClass(n, {"form-control"});
  if (!f.ValidationErrors.empty()) AppendClass(n, {"is-invalid"});
}
void Invalid(Node* n, const StructField& f) {
  if (!f.ValidationErrors.empty()) AppendClass(n, {"is-invalid"});
}
}  // namespace

// Without errors a checkbox gets no class attribute at all, since form-control is left to Control.
void BootstrapDecorator::CheckboxField(Node* n, const StructField& f) { Invalid(n, f); }
void BootstrapDecorator::FieldWrapper(Node* n, const StructField&) { AppendClass(n, {"col-md-8", "col-12"}); }
void BootstrapDecorator::Fieldset(Node*, const StructField&) {}
void BootstrapDecorator::HelpText(Node* n, const StructField&) {
  n->Data = "div";
  AppendClass(n, {"small", "mt-1"});
}
void BootstrapDecorator::Label(Node* n, const StructField&) { AppendClass(n, {"col-md-4", "col-12"}); }
void BootstrapDecorator::NumberField(Node* n, const StructField& f) { Control(n, f); }
void BootstrapDecorator::RadioButton(Node* n, const StructField& f) { Invalid(n, f); }
void BootstrapDecorator::RootNode(Node*) {}
void BootstrapDecorator::Row(Node* n, const StructField&) { AppendClass(n, {"row", "form-group"}); }
void BootstrapDecorator::SelectField(Node* n, const StructField& f) { Control(n, f); }
void BootstrapDecorator::TextField(Node* n, const StructField& f) { Control(n, f); }
void BootstrapDecorator::TextareaField(Node* n, const StructField& f) { Control(n, f); }
void BootstrapDecorator::TimeField(Node* n, const StructField& f) { Control(n, f); }
void BootstrapDecorator::ValidationText(Node* n, const StructField& f) {
  // The encoder calls this hook only when there are errors, so the check matters for other
  // callers.
  if (!f.ValidationErrors.empty()) AppendClass(n, {"invalid-feedback"});
}

}  // namespace orvalo::formulate::decorators
