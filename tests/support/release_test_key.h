// The release catalog key of the loopback test executable
// (tests/loopbackrelease), whose private half is public right here: a
// stand-in that signs its catalog with it (standin::UseCatalogKey) serves
// releases that executable installs. The program itself never trusts it.
#pragma once

namespace velmor::testing {

inline constexpr char kTestReleaseKeyPEM[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIMkXBwy2pDNYYBR81fVQidnngL89tsr171iZlZPmEblA\n"
    "-----END PRIVATE KEY-----\n";
// Standard base64 of the raw 32-byte public half.
inline constexpr char kTestReleaseKey[] = "AYgMs+juA4+xCy3xjSCKrJs6V+/cB8sgOvX+qKEFrFA=";

}  // namespace velmor::testing
