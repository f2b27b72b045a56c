// What the batch takes for an image by its name, shared by the planning of
// the inputs and the wording of their failures.
#pragma once

#include <string>

namespace vesk::detail {

// The name's extension after its last dot, lower-cased; empty when it has none.
std::string lowercaseExtension(const std::string& name);
// True for the extensions of the formats the imaging library decodes.
bool hasImageExtension(const std::string& name);

}  // namespace vesk::detail
