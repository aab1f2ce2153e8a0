// Function objects of the frame (internal to the frame).
#pragma once

#include "frame.hpp"

namespace lf {

// Build the function object for entry `index` of the module's function table.
ref make_function(Module& m, size_t index, const ref& code, const ref& defaults,
                  const std::string& entry);

}  // namespace lf
