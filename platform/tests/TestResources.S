/* Resources of the platform's system test. */
#include "platform/Resources.inc"

    orbit_resource_id BIN, 101, ORBIT_TEST_IMAGE
    orbit_resource_named ICO, APPICON, ORBIT_TEST_ICON
