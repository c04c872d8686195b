// The build's version text: product name, version label and build date,
// separated by blanks. Message 1 of the catalogue must hold the product name
// and the same label, each followed by a blank, or start-up complains.
#pragma once

constexpr const char* kProductName = "Zantorium";
constexpr const char* kVersionLabel = "V5X";
constexpr const char* kBuildDate = "Jul 19 2008";
