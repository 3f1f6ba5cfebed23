// The repeated elements of the documents the manager reads: the plugins of a
// plugin list ("allPlugins.xml", "talvern.xml") and the features of
// "features.xml". Every reader walks them here, so that they all match the
// element names alike.
#pragma once

#include "common/xml.h"

namespace talvern {

// Calls `visit` with each child of `parent` named `name`, ignoring case (see
// xml::IsElement), in document order. `Tree` is a property tree, const or
// not; `visit` gets the child as `Tree&`.
template <typename Tree, typename Visit>
void ForEachElement(Tree& parent, const char* name, Visit&& visit) {
    for (auto& [key, child] : parent) {
        if (xml::IsElement(key, name)) visit(child);
    }
}

// The "plugin" children of "settings.plugins" in a plugin list. A document
// without "settings.plugins" throws the tree's own "No such node" error.
template <typename Tree, typename Visit>
void ForEachPlugin(Tree& document, Visit&& visit) {
    ForEachElement(document.get_child("settings.plugins"), "plugin", visit);
}

}  // namespace talvern
