// The test switch of the VARIANT/BSTR stand-in, for tests only (production code never includes
// this): BSTR allocations made to fail as if memory had run out. Process-wide; tests that use it
// must not run allocations in parallel.
#pragma once

namespace win {

// The next `count` BSTR allocations after `skip` successful ones fail; (0, 0) turns it off.
void failBstrAllocations(int skip, int count);

}  // namespace win
