// Where releases come from and who signs their catalog, as the build was
// configured. Nothing else lives in this file, and it compiles outside the
// unity batches: the loopback test executable (tests/loopbackrelease)
// links the program with its own definitions of these two functions in
// place of this object, which the linker then never takes from the archive.
#include "selfupdate/installation.h"
#include "selfupdate/selfupdate_build_values.h"

namespace velmor::selfupdate {

std::string_view DefaultDownloadsURL() { return build::kDefaultDownloadsURL; }
std::string_view ReleaseCatalogKey() { return build::kReleaseCatalogKey; }

}  // namespace velmor::selfupdate
