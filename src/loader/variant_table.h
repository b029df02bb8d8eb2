#pragma once
// The engine builds this file carries, highest level first (4, 3, 2, 1). The
// table's source is generated at build time from the built images.

#include <span>

#include "loader/variant_loader.h"

namespace solka::loader {

std::span<const VariantRow> variant_table();

}  // namespace solka::loader
