// The one place of the simulated scanner built with exceptions: it raises
// a C++ exception out of an entry point, as a faulty driver would.
#include "sim_throw.h"

#include <stdexcept>

void SimThrow(const char *a_pszWhat)
{
    throw std::runtime_error(a_pszWhat);
}
