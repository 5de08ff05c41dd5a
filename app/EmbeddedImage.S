/* The program's resources: the stand-in update container (type "BIN", id 101) and the icon
 * (name "APPICON", a whole .ico file of type "ICO"), linked read-only into the executable. */
#include "platform/Resources.inc"

    orbit_resource_id BIN, 101, ORBIT_IMAGE_PATH
    orbit_resource_named ICO, APPICON, ORBIT_ICON_PATH
