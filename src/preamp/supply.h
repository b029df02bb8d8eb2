#pragma once
// The seven capsule supplies: a voltage behind 50 ohms, then a feed resistor.

#include <cstddef>
#include <cstdint>

namespace solka {

inline constexpr size_t SUPPLY_COUNT = 7;
inline constexpr double SUPPLY_INTERNAL_R = 50.0;  // ohms

struct SupplySpec {
    const char* id;
    const char* name;
    double voltage;  // V
    double r_feed;   // ohms, between the supply node and the capsule
    double r_total() const { return r_feed + SUPPLY_INTERNAL_R; }
};
// The row of a supply; an index out of range reads as 0. Never allocates.
const SupplySpec& supply_spec(uint8_t feed);

}  // namespace solka
