// The parts of the bar module.
#pragma once

#include "vx/vx.hpp"

namespace bar {

// Defines BarObject in the module (NAMES and NANDict must be there already).
void add_bar_object(vx::Module& m);

// Defines BarMap in the module.
void add_bar_map(vx::Module& m);

}  // namespace bar
