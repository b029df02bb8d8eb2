/*
 * Keeps the supply rows in a constant table of static lifetime, so the references handed out stay
 * valid for the whole run.
 */
#include "preamp/supply.h"

#include <array>

namespace solka {

namespace {
// Row 1 stores 463 ohms, so r_total() gives 513.
constexpr std::array<SupplySpec, SUPPLY_COUNT> SUPPLIES = {{
    {"v5", "5.1 V / 560 Ω", 5.1, 560.0},
    {"v20", "20.5 V / 513 Ω", 20.5, 463.0},
    {"i25", "25 mA constant current", 20.5, 680.0},
    {"v50", "50 V / 30 mA", 50.0, 4250.0 / 3.0},
    {"v60", "60 V / 40 mA", 60.0, 1370.0},
    {"v2", "2.8 V / 56 mA", 60.0, 6800.0 / 7.0},
    {"v12", "12 V / 17.5 mA", 12.0, 950.0 / 7.0},
}};
}  // namespace

const SupplySpec& supply_spec(uint8_t feed) { return SUPPLIES[feed < SUPPLY_COUNT ? feed : 0]; }

}  // namespace solka
