#pragma once
// The HTML form encoder: one row per shown field (label, wrapper with the element,
// messages and help), fieldsets for nested records; a Decorator adds the look.

#include <functional>
#include <memory>
#include <string>

#include "libs/formulate/decoder.h"
#include "libs/formulate/field.h"
#include "libs/formulate/store.h"
#include "libs/httpd/http.h"

namespace orvalo::formulate {

// Presentation hooks. Each receives the node just built and the field concerned.
// The base class does nothing (the empty decorator).
class Decorator {
 public:
  virtual ~Decorator() = default;
  virtual void CheckboxField(Node*, const StructField&) {}
  virtual void FieldWrapper(Node*, const StructField&) {}
  virtual void Fieldset(Node*, const StructField&) {}
  virtual void HelpText(Node*, const StructField&) {}
  virtual void Label(Node*, const StructField&) {}
  virtual void NumberField(Node*, const StructField&) {}
  virtual void RadioButton(Node*, const StructField&) {}
  virtual void RootNode(Node*) {}
  virtual void Row(Node*, const StructField&) {}
  virtual void SelectField(Node*, const StructField&) {}
  virtual void TextField(Node*, const StructField&) {}
  virtual void TextareaField(Node*, const StructField&) {}
  virtual void TimeField(Node*, const StructField&) {}
  virtual void ValidationText(Node*, const StructField&) {}
};

class HTMLEncoder : public ShowConditions {
 public:
  // Writes into out; r may be null; an absent decorator is the empty one.
  HTMLEncoder(std::string& out, httpd::Request* r, std::shared_ptr<Decorator> decorator = nullptr);

  void SetFormat(bool on) { format_ = on; }
  void SetElementNamePrefix(std::string prefix) { prefix_ = std::move(prefix); }
  void SetValidationStore(std::shared_ptr<ValidationStore> s) {
    if (s) store_ = std::move(s);
  }
  std::shared_ptr<ValidationStore> GetValidationStore() const { return store_; }
  Decorator& decorator() { return *decorator_; }
  httpd::Request* request() const { return r_; }

  // Builds and writes the form of a record. One encoder serves one Encode.
  Status Encode(record::Ref v);
  template <typename T>
  Status Encode(T& v) {
    return Encode(record::Ref::Of(v));
  }

 private:
  Status Build(record::Ref v, const std::string& path, Node* parent, const StructField& field);
  Status BuildField(record::Ref v, const std::string& name, Node* parent, const StructField& field);
  Status BuildElement(record::Ref v, const std::string& name, Node* parent, const StructField& field);

  htmlutil::Arena arena_;
  Node* n_;
  std::string& w_;
  httpd::Request* r_;
  std::shared_ptr<Decorator> decorator_;
  bool format_ = false;
  std::shared_ptr<ValidationStore> store_;
  std::string prefix_;
};

using EncoderBuilder = std::function<std::unique_ptr<HTMLEncoder>(httpd::Request& r, std::string& out)>;
using DecoderBuilder = std::function<std::unique_ptr<HTTPDecoder>(httpd::Request& r, FormValues& form)>;

struct FormulateResult {
  std::string html;
  bool passed = false;
  Status status;
};

// Decodes a POST into value (kept in the record even when rejected), then encodes
// value again, so a rejected form comes back with its values and messages.
FormulateResult Formulate(httpd::Request& r, record::Ref value, const EncoderBuilder& enc, const DecoderBuilder& dec);

// The request's form: body values (application/x-www-form-urlencoded) first, then
// the URL query's.
Expected<FormValues> ParseRequestForm(const httpd::Request& r);
// A posted form body beyond 10 MiB: "formulate: posted form too large".
extern const Error ErrFormTooLarge;
// The body's values alone (a POST, PUT or PATCH, urlencoded or untyped), appended
// to form. A malformed pair is skipped and reported; the others are kept.
Status ParseBodyInto(const httpd::Request& r, FormValues& form);
// Parses "a=1&b=x+y" into values, appended to form in order.
Status ParseQueryInto(std::string_view text, FormValues& form);

}  // namespace orvalo::formulate
