#pragma once
// A line modifier that puts the local date and time in front of each line:
// "[2024-03-09 07:05:01] line". Empty lines stay empty.

#include "libs/logview/logview.h"

namespace orvalo::logview {

class TimePrefixLogModifier : public LineModifier {
 public:
  std::string ModifyLine(const std::string& line) override;
};

}  // namespace orvalo::logview
