#include "native/korvaine_pt/bsdf.h"

namespace korvaine::pt {

const float sheen_energy_lut[256] = {
#include "native/korvaine_pt/sheen_energy_lut.inc"
};

}  // namespace korvaine::pt
