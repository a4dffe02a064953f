// flashplay --version: the versions of the pieces flashplay would use.
#pragma once

#include <string>

namespace flashplay {

// Lines like "flashhost.dll 0.1.0.0", one for flashplay and each binary beside it, and one for
// the control registered under the Flash class id (or why there is none).
std::string VersionReport();

// Why no control could be created, as far as the registration tells, and how to register the
// stand-in (from the source tree, from an installed folder, on Windows) in a 32-bit prefix.
std::string NoControlMessage();

}  // namespace flashplay
