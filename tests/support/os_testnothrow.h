// Failing nothrow allocations on request. A test program linked with
// zvstestnothrow gets its own nothrow allocation operator, which fails as
// the test asks; everything else goes to the ordinary allocator.
// ThreadSanitizer brings its own allocation operators, which cannot be
// replaced beside it: there the operator is not replaced and nothing fails.
#pragma once

#include <cstdint>

// True where this program's nothrow allocations can be made to fail.
bool OsTestNothrowAvailable();

// The next a_lSucceed nothrow allocations succeed and the one after fails.
void OsTestNothrowFailAfter(int32_t a_lSucceed);

// While set, every nothrow allocation fails, as with the memory gone.
void OsTestNothrowFailAll(bool a_blFail);

// Ends both; answers whether a failure asked for with
// OsTestNothrowFailAfter never came.
bool OsTestNothrowReset();
