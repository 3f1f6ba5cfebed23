// Where a plugin library named in the active list actually lies.
#pragma once

#include <string>

// Cuts the first occurrence of the default installation prefix out of `dll`
// (anywhere in the text) and puts `rootText` in front of the rest, by plain
// concatenation.
std::string RelocatePluginPath(std::string dll, const std::string& rootText);
