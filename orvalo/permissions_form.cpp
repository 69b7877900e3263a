/*
 * Shows a group's permissions as checkboxes in a generated form and reads the posted boxes back
 * into the group. RegisterGroupPermissionsElement gives the form engine two hooks for the
 * GroupPermissions type; each points the thread's element at the value at hand and returns it. The
 * engine then calls BuildFormElement or DecodeFormValue on that element.
 */
#include "orvalo/permissions_form.h"

#include <mutex>

#include "libs/formulate/encoder.h"
#include "libs/formulate/field.h"
#include "libs/permissions/group.h"
#include "orvalo/permissions_app.h"

namespace orvalo {

namespace {

using formulate::Node;
using permissions::GroupPermissions;

// A set without a registry of its own falls back to the process-wide one.
const permissions::App& AppOf(const GroupPermissions& set) { return set.app ? *set.app : PermissionsApp(); }

// The permission library knows nothing of forms, so the key set cannot be an
// element type itself; the engine asks for the element of a value and uses it
// at once, so one element per thread pointed at that value serves.
struct GroupPermissionsElement final : formulate::CustomEncoder, formulate::CustomDecoder {
  // Borrowed, not owned, and null until a hook sets it; both methods use it unchecked, so they
  // must be reached through the hooks.
  GroupPermissions* set = nullptr;

  Status BuildFormElement(std::string_view, Node* parent, const formulate::StructField&,
                          formulate::Decorator&) override {
    for (const auto& block : AppOf(*set).EditorBlocks(*set)) {
      Node* div = parent->NewElement("div", {{"", "class", "mb-4"}});
      Node* title = parent->NewElement("span", {{"", "class", "d-block mb-2 font-weight-bold"}});
      title->AppendChild(parent->NewText(block.title));
      div->AppendChild(title);
      Node* row = parent->NewElement("div", {{"", "class", "row"}});
      for (const auto& box : block.boxes) {
        Node* left = parent->NewElement("div", {{"", "class", "col-2"}});
        // The key is both name and id: the name comes back in the posted form, and the id ties the
        // label's "for" to the box.
        std::vector<htmlutil::Attribute> attrs = {{"", "type", "checkbox"}, {"", "name", box.key}, {"", "id", box.key}};
        // HTML ticks a box as soon as the attribute exists, whatever its value, so it is left out
        // for keys not granted.
        if (box.checked) attrs.push_back({"", "checked", "checked"});
        left->AppendChild(parent->NewElement("input", std::move(attrs)));
        Node* right = parent->NewElement("div", {{"", "class", "col-10"}});
        Node* label = parent->NewElement("label", {{"", "for", box.key}, {"", "class", "ml-2"}});
        label->AppendChild(parent->NewText(box.label));
        right->AppendChild(label);
        row->AppendChild(left);
        row->AppendChild(right);
      }
      div->AppendChild(row);
      parent->AppendChild(div);
    }
    return Ok();
  }

  Expected<bool> DecodeFormValue(formulate::FormValues& form, std::string_view,
                                 const std::vector<std::string>&) override {
    *set = AppOf(*set).DecodeGrantedKeys(*set, [&](std::string_view name) -> const std::string* {
      // Browsers do not post unticked boxes, so those give null here. The pointer leads into the
      // form, which outlives the call.
      auto it = form.find(std::string(name));
      return it == form.end() || it->second.empty() ? nullptr : &it->second.front();
    });
    return true;
  }
};

// One per thread, so forms handled in parallel cannot redirect each other's pointer. Within a
// thread the next hook call does, so a returned element must not be kept.
thread_local GroupPermissionsElement element;

}  // namespace

void RegisterGroupPermissionsElement() {
  static std::once_flag once;
  // Repeated calls, even from several threads, register the hooks once.
  std::call_once(once, [] {
    formulate::ElementHooks hooks;
    hooks.encoder = [](void* p) -> formulate::CustomEncoder* {
      element.set = static_cast<GroupPermissions*>(p);
      return &element;
    };
    hooks.decoder = [](void* p) -> formulate::CustomDecoder* {
      element.set = static_cast<GroupPermissions*>(p);
      return &element;
    };
    formulate::RegisterHooks(record::TypeOf<GroupPermissions>(), hooks);
  });
}

}  // namespace orvalo
