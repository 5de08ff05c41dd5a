#pragma once

// The one instrument this program updates, as its texts name it.
inline constexpr char kProductName[] = "Kelo Orbit 3";
