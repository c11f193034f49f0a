#pragma once

#include <cstddef>
#include <string>

namespace test_support {

// {"type":"x","a":[item,item,...]} with `count` copies of `item`: an event whose values are the
// object, its "type", the array and those of every item.
std::string ArrayEvent(const std::string& item, std::size_t count);
// The longest ArrayEvent of `item` that is at most `bytes` long.
std::string ArrayEventWithin(const std::string& item, std::size_t bytes);

}  // namespace test_support
