#pragma once

#include <re2/re2.h>

namespace WebLoader {

// "font-size:\s*([\d\.]+\w+%?);?": its one group is the size an inline
// style declares. Shared read-only by every loader and thread.
const re2::RE2& FontSizePattern();

}  // namespace WebLoader
