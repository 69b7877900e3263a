#pragma once
// What the preset pages and the preset manager need of the scheduler: a preset's
// schedule entries follow its record.

#include <string>

#include "libs/core/context.h"
#include "libs/core/expected.h"
#include "orvalo/presets_record.h"

namespace orvalo {

class PresetScheduler {
 public:
  virtual ~PresetScheduler() = default;
  // Replaces the preset's entries by entries made from its schedules.
  virtual Status AddToSchedule(const Context& ctx, const Preset& preset) = 0;
  // Removes the preset's entry for one server, or for every server when server_id is -1.
  virtual void RemoveFromSchedule(const Context& ctx, const std::string& preset_id, int server_id) = 0;
};

// Keeps nothing: no preset is started on a schedule.
class NullScheduler : public PresetScheduler {
 public:
  Status AddToSchedule(const Context&, const Preset&) override { return Ok(); }
  void RemoveFromSchedule(const Context&, const std::string&, int) override {}
};

}  // namespace orvalo
