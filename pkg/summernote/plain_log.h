#pragma once
// The process's plain logger: one line on standard error with the local date
// and time in front ("2006/01/02 15:04:05 text"), beside the levelled logger.

#include <string_view>

namespace orvalo::summernote {

void PlainLog(std::string_view text);

}  // namespace orvalo::summernote
