#include "platform/app_links.h"

AppLinks &AppLinks::instance()
{
    static DesktopAppLinks links;
    return links;
}
