// The one place a build learns which variant it is.
//
// CMake compiles the API units once per variant and sets TOLLRDR_VARIANT_CPC
// to 0 (M1 variant, tollrdr_m1) or 1 (CPC variant, tollrdr_cpc). Shared code
// asks kCpcVariant where the variants differ, so searching for it lists every
// difference between them.
#pragma once

#ifndef TOLLRDR_VARIANT_CPC
#error "TOLLRDR_VARIANT_CPC must be set by the build (0 = M1, 1 = CPC)"
#endif

inline constexpr bool kCpcVariant = TOLLRDR_VARIANT_CPC != 0;
