/*
 * Wraps two build-time macros, which must expand to string literals.
 */
#include "platform/package_info.h"

PackageInfo PackageInfo::installed()
{
    return PackageInfo { QStringLiteral(PALIMO_PACKAGE_VERSION), QStringLiteral(PALIMO_BUILD_NUMBER) };
}
