// Calling-convention and export helpers shared by the declarations of the three libraries.
#pragma once

// Each library defines its *_BUILD macro while it is being built so that its own functions are
// exported. Users see plain declarations: MinGW resolves them through the import library's
// thunks, and a test can link a stand-in implementation of the same declarations instead.
#define PLATFORM_CALL __cdecl
