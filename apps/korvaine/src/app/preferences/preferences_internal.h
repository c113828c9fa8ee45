// Pieces of the preferences text form that the tests reach directly.
#pragma once

#include <string>

namespace korvaine::app::preferences_internal {

// The shortest decimal text that reads back as the same 32-bit float; integral values keep
// one decimal place ("1.0", "400.0"), very large or small magnitudes use exponent form.
// Values that are not finite are written as the nearest finite value (NaN as 0.0), because
// the reader rejects anything that is not a number.
std::string format_float(float value);

}  // namespace korvaine::app::preferences_internal
